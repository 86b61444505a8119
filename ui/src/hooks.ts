// Data and navigation hooks of the views.
import { useEffect, useLayoutEffect, useRef, useState } from "preact/hooks";
import { ApiError, getJson, isAbort } from "./api";
import { formatRoute, parseRoute, type Route } from "./routes";
import { newReadId, readDropped, readFailed, readGone, readStarted, readSucceeded } from "./freshness";
import { useShared } from "./state";

export const inFrame = (() => {
  try {
    return window.self !== window.top;
  } catch {
    return true;
  }
})();

// Moving between views replaces the fragment and adds a history entry; inside a frame, and for a
// new search of the same view, it replaces the entry instead.
export function navigate(to: Route | string, replace = false) {
  const hash = typeof to === "string" ? to : formatRoute(to);
  if (location.hash === hash) return;
  if (inFrame || replace) location.replace(hash);
  else location.hash = hash;
}

// Opening or closing a row of a list in place: the list keeps its history entry, and with it what
// the entry holds (its loaded pages, scroll position, focused row); only the fragment changes.
export function openInPlace(to: Route) {
  const hash = formatRoute(to);
  if (location.hash === hash) return;
  const kept = history.state as unknown;
  location.replace(hash);
  if (kept !== null) history.replaceState(kept, "");
}

// The trace page last entered from the list that its `from` names, by a new history entry (a link
// or row of that list): leaving it goes back to that entry, which keeps the list's rows, place
// and focused row. Switching the trace's tabs replaces its entry and keeps this. Elsewhere (a
// trace opened from a link, or inside a frame, where every move replaces the entry) leaving it
// opens the list anew.
let enteredFrom: { id: string; from: string } | null = null;
// Two fragments of one view, however their parameters were written.
const sameView = (a: string, b: string) => formatRoute(parseRoute(a)) === formatRoute(parseRoute(b));

if (typeof window !== "undefined") {
  window.addEventListener("hashchange", (e) => {
    const route = parseRoute(location.hash);
    if (route.name !== "trace" || route.from === undefined) {
      enteredFrom = null;
    } else if (sameView(route.from, new URL(e.oldURL).hash)) {
      enteredFrom = { id: route.id, from: route.from };
    } else if (enteredFrom?.id !== route.id || enteredFrom.from !== route.from) {
      enteredFrom = null;
    }
  });
}

export function leaveTrace(id: string, from: string) {
  if (!inFrame && enteredFrom?.id === id && enteredFrom.from === from) history.back();
  else navigate(from);
}

export function useRoute(): [Route, string] {
  const [hash, setHash] = useState(location.hash);
  useEffect(() => {
    const onChange = () => setHash(location.hash);
    window.addEventListener("hashchange", onChange);
    return () => window.removeEventListener("hashchange", onChange);
  }, []);
  return [parseRoute(hash), hash];
}

export interface Loaded<T> {
  data: T | null;
  error: ApiError | null; // the last failure: a search error, "not found" or another failure
  loading: boolean;
  loadedKey: string | null; // the request whose answer `data` is
}

type Params = Record<string, string | number | undefined | null>;

// What names a read: `loadedKey` of its answer.
export const apiKey = (path: string, params: Params) => `${path}?${JSON.stringify(params)}`;

interface Flight {
  key: string;
  abort: AbortController;
  end: () => void; // once it has ended, however
}

// The views' reads under way: a list coming back into view waits for them to restore its scroll
// position.
let readsUnderWay = 0;
export const pendingReads = () => readsUnderWay;

// Reads one API path for a view. With `live`, it reads again at every refresh tick; the old data
// stays while it does. A new search aborts the read still running for the old one; a refresh tick
// that comes while a read of the same search is still under way is skipped, so that on a store
// slower than the refresh period reads still finish instead of each being cut off by the next.
export function useApi<T>(path: string | null, params: Params, live = true): Loaded<T> & { reload: () => void } {
  const { tick } = useShared();
  const key = path === null ? null : apiKey(path, params);
  const [state, setState] = useState<Loaded<T>>({ data: null, error: null, loading: path !== null, loadedKey: null });
  const [manual, setManual] = useState(0);
  const liveTick = live ? tick : 0;
  const paramsRef = useRef(params);
  paramsRef.current = params;
  const [id] = useState(() => newReadId(path ?? "read"));
  const flight = useRef<Flight | null>(null);
  // The request starts as soon as the view is in the page, not after the first paint as a plain
  // effect would: the first frame of a fresh page can take longer than the request itself.
  useLayoutEffect(() => {
    const running = flight.current;
    if (running && running.key === key) return;
    if (running) {
      running.abort.abort();
      running.end();
      readDropped(id);
    }
    if (path === null || key === null) {
      readGone(id);
      return;
    }
    const abort = new AbortController();
    readsUnderWay++;
    let counted = true;
    const me: Flight = {
      key, abort, end: () => {
        if (counted) readsUnderWay--;
        counted = false;
        if (flight.current === me) flight.current = null;
      },
    };
    flight.current = me;
    setState((s) => (s.loading ? s : { ...s, loading: true }));
    const began = readStarted(id, live);
    getJson<T>(path, paramsRef.current, abort.signal).finally(me.end).then(
      (data) => {
        if (abort.signal.aborted) return;
        setState({ data, error: null, loading: false, loadedKey: key });
        readSucceeded(id, live, began);
      },
      (e: unknown) => {
        if (abort.signal.aborted || isAbort(e)) return;
        const error = e instanceof ApiError ? e : new ApiError("http", String(e));
        // A 404 is nothing to show, a 400 a search error under the box: neither is a failed refresh.
        if (error.kind === "notfound" || error.kind === "search") {
          setState({ data: null, error, loading: false, loadedKey: key });
          readSucceeded(id, live, began);
        } else {
          setState((s) => ({ ...s, error, loading: false }));
          readFailed(id, live, error.message);
        }
      },
    );
  }, [key, liveTick, manual]);
  useLayoutEffect(() => () => {
    flight.current?.abort.abort();
    flight.current?.end();
    readGone(id);
  }, []);
  return { ...state, reload: () => setManual((n) => n + 1) };
}

// Calls `fn` once `delay` ms have passed without a new value.
export function useDebounced<T>(value: T, delay: number): T {
  const [current, setCurrent] = useState(value);
  useEffect(() => {
    const timer = setTimeout(() => setCurrent(value), delay);
    return () => clearTimeout(timer);
  }, [value, delay]);
  return current;
}

// Re-renders every `ms` while mounted (relative times).
export function useClock(ms: number): number {
  const [now, setNow] = useState(Date.now());
  useEffect(() => {
    const timer = setInterval(() => setNow(Date.now()), ms);
    return () => clearInterval(timer);
  }, [ms]);
  return now;
}

// The width of an element, kept current; measured before the first paint, so that what is drawn
// to fit it does not first show at another size.
export function useWidth() {
  const ref = useRef<HTMLDivElement>(null);
  const [width, setWidth] = useState(0);
  useLayoutEffect(() => {
    const el = ref.current;
    if (!el) return;
    const observer = new ResizeObserver(([entry]) => setWidth(Math.floor(entry.contentRect.width)));
    observer.observe(el);
    return () => observer.disconnect();
  }, []);
  return [ref, width] as const;
}
