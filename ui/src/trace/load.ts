// Reads one trace and its related traces. A trace may be announced (by a link, a header or the
// widget) before the writer has stored it, so "not found" is asked again, up to 6 times 300 ms apart.
import { useEffect, useState } from "preact/hooks";
import { ApiError, getJson, isAbort } from "../api";
import { readDoc, readRelated, type Related, type TraceDoc } from "./doc";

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

export async function fetchTrace(id: string, signal: AbortSignal): Promise<unknown | null> {
  for (let attempt = 0; ; attempt++) {
    try {
      return await getJson<unknown>(`traces/${encodeURIComponent(id)}`, {}, signal);
    } catch (e) {
      if (!(e instanceof ApiError && e.kind === "notfound") || attempt >= RETRIES) {
        if (e instanceof ApiError && e.kind === "notfound") return null;
        throw e;
      }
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
    fetchTrace(id, abort.signal).then(async (raw) => {
      if (raw === null) {
        setLoaded({ state: "missing", doc: null, related: null, message: "" });
        return;
      }
      const doc = readDoc(raw);
      // The related traces only add to the page: a failure to read them shows the trace alone.
      const related = await getJson<unknown>(`traces/${encodeURIComponent(id)}/related`, {}, abort.signal)
        .then(readRelated, (e) => (isAbort(e) ? Promise.reject(e) : null));
      setLoaded({ state: "found", doc, related, message: "" });
    }).catch((e: unknown) => {
      if (isAbort(e) || abort.signal.aborted) return;
      setLoaded({ state: "failed", doc: null, related: null, message: e instanceof Error ? e.message : String(e) });
    });
    return () => abort.abort();
  }, [id]);
  return loaded;
}
