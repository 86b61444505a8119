// A list read page by page, newest first: the first page is a live read of the view, "Load older"
// appends the pages after it by the answer's cursor ("next" as `before`).
import { useEffect, useState } from "preact/hooks";
import { ApiError, getJson } from "./api";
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

// `listKey` names the answer's list ("traces", "logs", "mails"); `idOf` keeps a row once when a
// refresh of the first page and an older page both hold it.
export function usePaged<T>(path: string, listKey: string, q: string, idOf: (row: T) => string): Paged<T> {
  const first = useApi<Page>(path, { q });
  const [older, setOlder] = useState<{ q: string; rows: T[]; next: number | null } | null>(null);
  const [state, setState] = useState<{ busy: boolean; error: string | null }>({ busy: false, error: null });
  useEffect(() => {
    setOlder(null);
    setState({ busy: false, error: null });
  }, [q]);
  const own = older?.q === q ? older : null;
  const head = (first.data?.[listKey] as T[] | undefined) ?? null;
  let rows: T[] | null = head;
  if (head && own) {
    const seen = new Set(head.map(idOf));
    rows = [...head, ...own.rows.filter((r) => !seen.has(idOf(r)))];
  }
  const next = own ? own.next : ((first.data?.next as number | null | undefined) ?? null);
  const loadOlder = () => {
    if (next === null || state.busy) return;
    setState({ busy: true, error: null });
    getJson<Page>(path, { q, before: next }).then(
      (page) => {
        setOlder((o) => ({ q, rows: [...(o?.q === q ? o.rows : []), ...((page[listKey] as T[]) ?? [])], next: page.next ?? null }));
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
