// An opened snapshot file: the trace page of the snapshot's traces alone, read from the snapshot.
import { useEffect } from "preact/hooks";
import { useRoute } from "../hooks";
import { exactTime } from "../format";
import type { SnapshotData } from "../trace/snapshot-api";
import { TraceView } from "./trace";

export function SnapshotApp({ snap }: { snap: SnapshotData }) {
  const [route] = useRoute();
  useEffect(() => {
    if (route.name !== "trace") location.replace(`#/t/${snap.root}`);
  }, [route.name]);
  return (
    <div class="snapshot">
      <header class="snapshot-bar">
        <a class="home" href={`#/t/${snap.root}`}><span class="logo" aria-hidden="true">Q</span> Quillbrook snapshot</a>
        <span class="muted small">
          {snap.created ? `taken ${exactTime(snap.created)} · ` : ""}{snap.values ? "with values" : "without values"}
        </span>
      </header>
      <main class="main" id="main">
        {route.name === "trace" && <TraceView id={route.id} from={route.from} tab={route.tab} span={route.span} />}
      </main>
    </div>
  );
}
