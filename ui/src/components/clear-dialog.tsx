// "Delete all data": empties the store after the user ticks "Delete permanently".
import { useLayoutEffect, useRef, useState } from "preact/hooks";
import { deleteJson } from "../api";
import { useShared } from "../state";
import { count } from "../format";

export function storedTracesText(sections: Record<string, unknown> | undefined): string {
  if (!sections) return "every stored trace";
  const n = ["http", "graphql", "tasks", "websockets", "jobs", "rpc"]
    .map((k) => sections[k])
    .reduce<number>((sum, v) => sum + (typeof v === "number" ? v : 0), 0);
  return `${count(n)} ${n === 1 ? "stored trace" : "stored traces"}`;
}

export function ClearDialog({ onClose }: { onClose: () => void }) {
  const { counts } = useShared();
  const [ticked, setTicked] = useState(false);
  const [busy, setBusy] = useState(false);
  const [failure, setFailure] = useState<string | null>(null);
  const dialog = useRef<HTMLDialogElement>(null);
  useLayoutEffect(() => dialog.current?.showModal(), []);
  const remove = async () => {
    setBusy(true);
    setFailure(null);
    try {
      await deleteJson<{ deleted: number }>("store");
      location.hash = "#/";
      location.reload();
    } catch (e) {
      setFailure(e instanceof Error ? e.message : String(e));
      setBusy(false);
    }
  };
  return (
    <dialog ref={dialog} class="dialog" aria-labelledby="clear-title" onClose={onClose}>
      <h2 id="clear-title">Delete all data</h2>
      <p>Deletes {storedTracesText(counts?.sections as Record<string, unknown> | undefined)} with their logs, queries, emails and issues from <span class="mono">.quillbrook/</span>.</p>
      <label class="check danger-check">
        <input type="checkbox" checked={ticked} onChange={(e) => setTicked((e.target as HTMLInputElement).checked)} />
        <span><strong>Delete permanently</strong> <span class="muted">This can't be undone.</span></span>
      </label>
      {failure && <p class="search-error" role="alert">{failure}</p>}
      <div class="dialog-actions">
        <button type="button" onClick={() => dialog.current?.close()}>Cancel</button>
        <button type="button" class="danger" disabled={!ticked || busy} onClick={remove}>Delete</button>
      </div>
    </dialog>
  );
}
