// The theme is set on the root element before the first render, from the stored choice or else the
// system's colour scheme, which it then follows.
import { storage } from "./storage";

const dark = () => window.matchMedia?.("(prefers-color-scheme: dark)").matches ?? false;

export function applyTheme() {
  const chosen = storage.theme();
  document.documentElement.dataset.theme = chosen === "auto" ? (dark() ? "dark" : "light") : chosen;
}

export function followSystemTheme() {
  window.matchMedia?.("(prefers-color-scheme: dark)").addEventListener("change", applyTheme);
}
