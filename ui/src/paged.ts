// A list read page by page, newest first: the first page is a live read of the view, "Load older"
// appends the pages after it by the answer's cursor ("next" as `before`).
import { useEffect, useRef, useState } from "preact/hooks";
import { ApiError, getJson } from "./api";
import { currentEntryId, entryId } from "./history-entry";
import { navigate, useApi, type Loaded } from "./hooks";
import { withService } from "./query";
import { useShared } from "./state";

export interface Paged<T> extends Omit<Loaded<unknown>, "data"> {
  rows: T[] | null; // null until the first page arrives
  next: number | null;
  older: { busy: boolean; error: string | null };
  loadOlder: () => void;
  reload: () => void;
}

type Page = Record<string, unknown> & { next?: number | null };

// The rows a list has shown once it has loaded older pages, for the search `q`, and the cursor of
// the page after them.
interface LoadedPages<T> {
  q: string;
  entry: string; // the history entry it belongs to
  rows: T[];
  next: number | null;
}

// The loaded pages of the lists, with their history entries: coming back to an entry (Back, or
// Escape from a trace opened from it) shows the rows that were loaded, at once, so that the list's
// place can be restored; a new visit starts with the first page. The newest few entries are kept.
const kept = new Map<string, LoadedPages<unknown>>();
const KEPT = 20;
const keptKey = (entry: string, path: string, q: string) => `${entry}\n${path}\n${q}`;

function keep(path: string, loaded: LoadedPages<unknown>) {
  const key = keptKey(loaded.entry, path, loaded.q);
  kept.delete(key);
  kept.set(key, loaded);
  while (kept.size > KEPT) kept.delete(kept.keys().next().value as string);
}

function recall<T>(path: string, q: string): LoadedPages<T> | null {
  const entry = currentEntryId();
  return entry === null ? null : ((kept.get(keptKey(entry, path, q)) as LoadedPages<T> | undefined) ?? null);
}

// The first page's rows, then the loaded rows it does not hold: a refresh of the first page adds
// the new rows above, and the rows that its new ones pushed off stay with the older ones.
export function mergeRows<T>(head: T[] | null, loaded: T[] | null, idOf: (row: T) => string): T[] | null {
  if (!loaded) return head;
  if (!head) return loaded;
  const seen = new Set(head.map(idOf));
  return [...head, ...loaded.filter((r) => !seen.has(idOf(r)))];
}

// `listKey` names the answer's list ("traces", "logs", "mails"); `idOf` keeps a row once when a
// refresh of the first page and an older page both hold it.
export function usePaged<T>(path: string, listKey: string, q: string, idOf: (row: T) => string): Paged<T> {
  const first = useApi<Page>(path, { q });
  const [older, setOlder] = useState<LoadedPages<T> | null>(() => recall<T>(path, q));
  const [state, setState] = useState<{ busy: boolean; error: string | null }>({ busy: false, error: null });
  const mounted = useRef(false);
  useEffect(() => {
    if (!mounted.current) {
      mounted.current = true;
      return;
    }
    setOlder(recall<T>(path, q));
    setState({ busy: false, error: null });
  }, [q]);
  const own = older?.q === q ? older : null;
  const head = (first.data?.[listKey] as T[] | undefined) ?? null;
  const rows = mergeRows(head, own?.rows ?? null, idOf);
  const next = own ? own.next : ((first.data?.next as number | null | undefined) ?? null);
  const latest = useRef({ rows, q });
  latest.current = { rows, q };
  // What the list shows now is what coming back to its entry shows first.
  useEffect(() => {
    if (own && rows) keep(path, { ...own, rows });
  }, [rows]);
  const loadOlder = () => {
    if (next === null || state.busy) return;
    const entry = entryId();
    setState({ busy: true, error: null });
    getJson<Page>(path, { q, before: next }).then(
      (page) => {
        if (latest.current.q !== q) return;
        const loaded = { q, entry, rows: mergeRows(latest.current.rows ?? [], (page[listKey] as T[]) ?? [], idOf) ?? [],
                         next: page.next ?? null };
        keep(path, loaded);
        setOlder(loaded);
        setState({ busy: false, error: null });
      },
      (e: unknown) => setState({ busy: false, error: e instanceof ApiError ? e.message : String(e) }),
    );
  };
  return { rows, next, older: state, loadOlder, error: first.error, loading: first.loading, loadedKey: first.loadedKey,
           reload: first.reload };
}

// The paged list of a list section ("#/{section}") for its query under the app scope: its rows
// (none while the search is refused), the search error, and the setter of the section's query.
export function useSectionList<T>(section: string, path: string, listKey: string, query: string, idOf: (row: T) => string) {
  const { service } = useShared();
  const paged = usePaged<T>(path, listKey, withService(query, service), idOf);
  const searchError = paged.error?.kind === "search" ? paged.error.message : null;
  const setQuery = (q: string) => navigate({ name: "section", section, q: q || undefined }, true);
  return { paged, searchError, rows: searchError ? null : paged.rows, setQuery };
}
