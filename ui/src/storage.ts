// The console's keys in the page's local storage. A value that is missing, unreadable or out of
// range reads as its default.

const get = (key: string): string | null => {
  try {
    return localStorage.getItem(key);
  } catch {
    return null;
  }
};
const set = (key: string, value: string | null) => {
  try {
    if (value === null) localStorage.removeItem(key);
    else localStorage.setItem(key, value);
  } catch {
    /* storage may be full or refused: the setting lasts for this page only */
  }
};

export type Theme = "light" | "dark" | "auto";
export const REFRESH_PERIODS = [0, 2000, 5000, 15000, 60000];
export const REM = 16;
export const SIDEBAR_MIN = 13.75 * REM;
export const SIDEBAR_MAX = 27.5 * REM;
export const SIDEBAR_DEFAULT = 18.5 * REM;
export const MAP_ZOOMS = [0.5, 0.67, 0.8, 0.9, 1, 1.1, 1.25, 1.5];

export const storage = {
  theme(): Theme {
    const v = get("quillbrook:theme");
    return v === "light" || v === "dark" ? v : "auto";
  },
  setTheme: (t: Theme) => set("quillbrook:theme", t === "auto" ? null : t),
  refresh(): number {
    const raw = get("quillbrook:refresh") ?? "";
    const v = /^\d+$/.test(raw) ? Number(raw) : NaN;
    return REFRESH_PERIODS.includes(v) ? v : 5000;
  },
  setRefresh: (ms: number) => set("quillbrook:refresh", String(ms)),
  sidebarWidth(): number {
    const v = Number(get("quillbrook:sidebar-width") ?? "x");
    return Number.isFinite(v) && v >= SIDEBAR_MIN && v <= SIDEBAR_MAX ? v : SIDEBAR_DEFAULT;
  },
  setSidebarWidth: (px: number) => set("quillbrook:sidebar-width", String(Math.round(px))),
  sidebarCollapsed: () => get("quillbrook:sidebar-collapsed") === "1",
  setSidebarCollapsed: (c: boolean) => set("quillbrook:sidebar-collapsed", c ? "1" : "0"),
  overviewOpen: () => get("quillbrook:overview") !== "closed",
  setOverviewOpen: (open: boolean) => set("quillbrook:overview", open ? "open" : "closed"),
  service: () => get("quillbrook:service") ?? "",
  setService: (s: string) => set("quillbrook:service", s || null),
  // null: none chosen, the diagram takes the largest zoom that fits.
  mapZoom(): number | null {
    const v = Number(get("quillbrook:map-zoom") ?? "x");
    return MAP_ZOOMS.includes(v) ? v : null;
  },
  setMapZoom: (z: number) => set("quillbrook:map-zoom", String(z)),
};
