// The console's entry: the theme first, so the first paint has the right colours, then the UI: an
// opened snapshot file shows its traces alone, and inside a frame (the widget's panel) the console
// shows the browser tab's requests. Before anything renders, the hook that shows bidirectional
// controls in values as marks, and in the console the one that holds the rows in view in place.
import { render } from "preact";
import { App } from "./app";
import { installBidiMarks } from "./bidi-marks";
import { inFrame } from "./hooks";
import { holdPlaces } from "./hold-place";
import { PanelApp } from "./panel/panel";
import { applyTheme, followSystemTheme } from "./theme";
import { openSnapshot, readSnapshot } from "./trace/snapshot-api";
import { SnapshotApp } from "./views/snapshot";

installBidiMarks();
applyTheme();
followSystemTheme();
const snap = readSnapshot((window as { __QUILLBROOK_SNAPSHOT__?: unknown }).__QUILLBROOK_SNAPSHOT__);
if (snap) openSnapshot(snap);
else if (!inFrame) holdPlaces();
render(snap ? <SnapshotApp snap={snap} /> : inFrame ? <PanelApp /> : <App />, document.getElementById("root") as HTMLElement);
