// The refresh control: the auto-refresh period, and a refresh-now button that tells when data last
// arrived or why the last refresh failed.
import { useClock } from "../hooks";
import { refreshNow, setShared, useShared } from "../state";
import { REFRESH_PERIODS, storage } from "../storage";
import { Icon } from "./icons";

export function updatedText(updated: number | null, now: number): string {
  if (updated === null) return "Not loaded yet";
  const s = (now - updated) / 1000;
  if (s < 2) return "Updated just now";
  if (s < 60) return `Updated ${Math.floor(s)}s ago`;
  return `Updated ${Math.round(s / 60)}m ago`;
}

const PERIOD_LABELS: Record<number, string> = { 0: "Off", 2000: "2s", 5000: "5s", 15000: "15s", 60000: "1m" };

export function RefreshControl({ auto = true }: { auto?: boolean }) {
  const { updated, failure, refresh } = useShared();
  const now = useClock(1000);
  const status = failure ? `Couldn't refresh: ${failure} · click to retry` : updatedText(updated, now);
  return (
    <div class="refresh">
      {auto && (
        <label class="refresh-period">
          <span class="muted small">Auto-refresh</span>
          <select value={refresh} onChange={(e) => {
            const ms = Number((e.target as HTMLSelectElement).value);
            storage.setRefresh(ms);
            setShared({ refresh: ms });
          }}>
            {REFRESH_PERIODS.map((ms) => <option value={ms}>{PERIOD_LABELS[ms]}</option>)}
          </select>
        </label>
      )}
      <button type="button" class={`refresh-now ${failure ? "failed" : ""}`} onClick={refreshNow}
              title={failure ? status : `Refresh now · ${status}`} aria-label={failure ? status : `Refresh now · ${status}`}>
        <Icon name="refresh" />
        <span class="refresh-status" aria-live="polite">{status}</span>
      </button>
    </div>
  );
}
