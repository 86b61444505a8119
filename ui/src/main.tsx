// The console's entry: the theme first, so the first paint has the right colours, then the UI.
import { render } from "preact";
import { App } from "./app";
import { applyTheme, followSystemTheme } from "./theme";

applyTheme();
followSystemTheme();
render(<App />, document.getElementById("root") as HTMLElement);
