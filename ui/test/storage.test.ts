import assert from "node:assert/strict";
import { test } from "node:test";

const store = new Map<string, string>();
(globalThis as { localStorage?: unknown }).localStorage = {
  getItem: (k: string) => store.get(k) ?? null,
  setItem: (k: string, v: string) => void store.set(k, v),
  removeItem: (k: string) => void store.delete(k),
};
const { storage, SIDEBAR_DEFAULT } = await import("../src/storage");

test("stored values out of range read as their defaults", () => {
  const cases: [string, string, () => unknown, unknown][] = [
    ["quillbrook:refresh", "15000", storage.refresh, 15000],
    ["quillbrook:refresh", "0", storage.refresh, 0],
    ["quillbrook:refresh", "3000", storage.refresh, 5000],
    ["quillbrook:refresh", "", storage.refresh, 5000],
    ["quillbrook:refresh", " 2000", storage.refresh, 5000],
    ["quillbrook:sidebar-width", "300", storage.sidebarWidth, 300],
    ["quillbrook:sidebar-width", "9999", storage.sidebarWidth, SIDEBAR_DEFAULT],
    ["quillbrook:sidebar-width", "NaN", storage.sidebarWidth, SIDEBAR_DEFAULT],
    ["quillbrook:theme", "dark", storage.theme, "dark"],
    ["quillbrook:theme", "purple", storage.theme, "auto"],
    ["quillbrook:overview", "closed", storage.overviewOpen, false],
    ["quillbrook:overview", "shut", storage.overviewOpen, true],
    ["quillbrook:sidebar-collapsed", "1", storage.sidebarCollapsed, true],
    ["quillbrook:sidebar-collapsed", "yes", storage.sidebarCollapsed, false],
  ];
  for (const [key, value, read, expected] of cases) {
    store.set(key, value);
    assert.equal(read(), expected, `${key}=${JSON.stringify(value)}`);
  }
  store.clear();
  assert.equal(storage.refresh(), 5000);
  assert.equal(storage.sidebarWidth(), 296);
  storage.setTheme("auto");
  assert.equal(store.has("quillbrook:theme"), false);
});
