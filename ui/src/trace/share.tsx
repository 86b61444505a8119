// "Share this trace": downloads the trace, with the traces linked to it, as one HTML file.
import { useLayoutEffect, useRef, useState } from "preact/hooks";
import { buildSnapshot, download } from "./snapshot";

export function ShareButton({ id }: { id: string }) {
  const [open, setOpen] = useState(false);
  return (
    <>
      <button type="button" class="share-button" title="Share this trace as one HTML file" onClick={() => setOpen(true)}>Share</button>
      {open && <ShareDialog id={id} onClose={() => setOpen(false)} />}
    </>
  );
}

export function ShareDialog({ id, onClose }: { id: string; onClose: () => void }) {
  const [values, setValues] = useState(false);
  const [busy, setBusy] = useState(false);
  const [failure, setFailure] = useState<string | null>(null);
  const dialog = useRef<HTMLDialogElement>(null);
  useLayoutEffect(() => dialog.current?.showModal(), []);
  const run = async () => {
    setBusy(true);
    setFailure(null);
    try {
      download(await buildSnapshot(id, values));
      dialog.current?.close();
    } catch (e) {
      // The dialog stays open with the reason.
      setFailure(e instanceof Error ? e.message : String(e));
    } finally {
      setBusy(false);
    }
  };
  return (
    <dialog ref={dialog} class="dialog" aria-labelledby="share-title" onClose={onClose}>
      <h2 id="share-title">Share this trace</h2>
      <p>Download it as one HTML file, with the traces linked to it. The file opens in any browser, with no agent and no network, so you can send it to a teammate or attach it to an issue.</p>
      <label class="check danger-check">
        <input type="checkbox" checked={values} onChange={(e) => setValues((e.target as HTMLInputElement).checked)} />
        <span><strong>Include values</strong> <span class="muted">Query parameters, the plans of slow queries, email bodies, users' names and emails, log fields and the local variables of errors. Without them the file holds the trace's shape, timings and issues.</span></span>
      </label>
      {failure && <p class="search-error" role="alert">{failure}</p>}
      <div class="dialog-actions">
        <button type="button" onClick={() => dialog.current?.close()}>Cancel</button>
        <button type="button" class="primary" disabled={busy} onClick={run}>{busy ? "Preparing…" : "Download snapshot"}</button>
      </div>
    </dialog>
  );
}
