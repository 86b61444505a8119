// "Load older": the next page of a paged list, with the failure of that read beside it.
import type { Paged } from "../paged";

export function LoadOlder({ paged, label }: { paged: Paged<unknown>; label: string }) {
  if (paged.next === null && !paged.older.error) return null;
  return (
    <div class="load-more-row">
      {paged.next !== null && (
        <button type="button" class="load-more" disabled={paged.older.busy} onClick={paged.loadOlder}>
          {paged.older.busy ? "Loading…" : label}
        </button>
      )}
      {paged.older.error && <p class="search-error" role="alert">{paged.older.error}</p>}
    </div>
  );
}
