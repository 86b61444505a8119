// The refresh control: the auto-refresh period, and a refresh-now button that tells how old the
// figures shown are, that a slow read is still under way, or why the last refresh failed.
import { useClock } from "../hooks";
import { useFreshness, type Freshness } from "../freshness";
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

// The button's text, and its title: a failure names its cause, and beside it (`age`, and in the
// title) how old the figures kept on screen are.
export function refreshTexts(f: Freshness, now: number): { status: string; age: string | null; title: string } {
  const age = updatedText(f.updated, now);
  if (f.failure) {
    const status = `Couldn't refresh: ${f.failure} · click to retry`;
    return f.updated === null ? { status, age: null, title: status } : { status, age, title: `${status} · ${age}` };
  }
  const status = f.updating ? `${age} · updating…` : age;
  return { status, age: null, title: `Refresh now · ${status}` };
}

const PERIOD_LABELS: Record<number, string> = { 0: "Off", 2000: "2s", 5000: "5s", 15000: "15s", 60000: "1m" };

export function RefreshControl({ auto = true }: { auto?: boolean }) {
  const { refresh } = useShared();
  const now = useClock(1000);
  const f = useFreshness(now);
  const { status, age, title } = refreshTexts(f, now);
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
      <button type="button" class={`refresh-now ${f.failure ? "failed" : ""} ${f.updating ? "updating" : ""}`} onClick={refreshNow}
              title={title} aria-label={title}>
        <Icon name="refresh" />
        <span class="refresh-status" aria-live="polite">{status}</span>
        {age && <span class="refresh-age">{age}</span>}
      </button>
    </div>
  );
}
