// Reads one trace and its related traces. A trace may be announced (by a link, a header or the
// widget) before the writer has stored it, so "not found" is asked again, up to 6 times 300 ms apart.
import { useEffect, useState } from "preact/hooks";
import { ApiError, getJson, isAbort } from "../api";
import { readDoc, readRelated as parseRelated, type Related, type TraceDoc } from "./doc";

export const RETRIES = 6;
export const RETRY_MS = 300;

export interface LoadedTrace {
  state: "loading" | "found" | "missing" | "failed";
  doc: TraceDoc | null;
  related: Related | null;
  message: string;
}

const wait = (ms: number, signal: AbortSignal) =>
  new Promise<void>((resolve, reject) => {
    const timer = setTimeout(resolve, ms);
    signal.addEventListener("abort", () => {
      clearTimeout(timer);
      reject(new DOMException("aborted", "AbortError"));
    });
  });

// The document, asked again while the API answers that there is none; null when it never came.
// `retried` tells whether it took more than one ask.
export async function fetchTrace(id: string, signal: AbortSignal): Promise<{ raw: unknown; retried: boolean } | null> {
  for (let attempt = 0; ; attempt++) {
    try {
      return { raw: await getJson<unknown>(`traces/${encodeURIComponent(id)}`, {}, signal), retried: attempt > 0 };
    } catch (e) {
      if (!(e instanceof ApiError && e.kind === "notfound")) throw e;
      if (attempt >= RETRIES) return null;
      await wait(RETRY_MS, signal);
    }
  }
}

export function useTrace(id: string | null): LoadedTrace {
  const [loaded, setLoaded] = useState<LoadedTrace>({ state: "loading", doc: null, related: null, message: "" });
  useEffect(() => {
    if (!id) return;
    const abort = new AbortController();
    setLoaded((l) => (l.doc && l.doc.id === id ? l : { state: "loading", doc: null, related: null, message: "" }));
    // The related traces only add to the page: a failure to read them shows the trace alone.
    const readRelated = () => getJson<unknown>(`traces/${encodeURIComponent(id)}/related`, {}, abort.signal)
      .then(parseRelated, (e) => (isAbort(e) ? Promise.reject(e) : null));
    const early = readRelated();
    early.catch(() => undefined);
    fetchTrace(id, abort.signal).then(async (found) => {
      if (found === null) {
        setLoaded({ state: "missing", doc: null, related: null, message: "" });
        return;
      }
      // A trace stored late may have been linked since the first read of its related traces.
      const related = await (found.retried ? readRelated() : early);
      // Where the render time starts (TraceBody measures to the painted tree and timeline).
      performance.clearMeasures("qb:trace-render");
      performance.mark("qb:trace-doc");
      setLoaded({ state: "found", doc: readDoc(found.raw), related, message: "" });
    }).catch((e: unknown) => {
      if (isAbort(e) || abort.signal.aborted) return;
      setLoaded({ state: "failed", doc: null, related: null, message: e instanceof Error ? e.message : String(e) });
    });
    return () => abort.abort();
  }, [id]);
  return loaded;
}
