// The shell: the sidebar with the app scope, the navigation and the footer; collapsed to a rail
// or, on narrow screens, a drawer.
import { useEffect, useLayoutEffect, useRef, useState } from "preact/hooks";
import type { ComponentChildren } from "preact";
import { formatRoute, parseRoute, type Route } from "../routes";
import { GROUPED, LISTS, callSection, callSystem } from "../sections";
import { setShared, useShared } from "../state";
import { SIDEBAR_DEFAULT, SIDEBAR_MAX, SIDEBAR_MIN, storage, type Theme } from "../storage";
import type { Counts } from "../types";
import { applyTheme } from "../theme";
import { count } from "../format";
import { Icon, sectionIcon } from "./icons";

interface NavEntry {
  section: string;
  label: string;
  badge?: number;
}
interface NavGroup {
  title: string;
  entries: NavEntry[];
}

// The navigation: kinds of work without traces stay hidden, except HTTP.
export function navGroups(counts: Counts | null): NavGroup[] {
  const entry = Object.values(GROUPED)
    .filter((s) => s.id === "endpoints" || (counts?.sections[s.countKey] ?? 0) > 0)
    .map((s) => ({ section: s.id, label: s.label }));
  const data: NavEntry[] = [{ section: "services", label: LISTS.services.label }];
  for (const s of counts?.sections.systems ?? []) {
    data.push({ section: `calls/${callSection(s.system)}`, label: callSystem(s.system, s.family, s.label).label });
  }
  data.push({ section: "logs", label: LISTS.logs.label }, { section: "mails", label: LISTS.mails.label });
  return [
    { title: "Entry points", entries: entry },
    { title: "Data", entries: data },
    { title: "Problems", entries: [
      { section: "errors", label: LISTS.errors.label, badge: counts?.errors },
      { section: "issues", label: LISTS.issues.label, badge: counts?.issues },
    ] },
  ];
}

// The section a view belongs to; a trace page belongs to the list it came from.
export function currentSection(route: Route): string {
  switch (route.name) {
    case "section":
      return route.section;
    case "group":
      return route.section;
    case "issue":
      return route.in === "errors" ? "errors" : "issues";
    case "trace":
      return route.from ? currentSection(parseRoute(route.from)) : "traces";
    default:
      return "endpoints";
  }
}

export function sectionLabel(section: string, counts: Counts | null): string {
  if (section in GROUPED) return GROUPED[section as keyof typeof GROUPED].label;
  if (section in LISTS) return LISTS[section].label;
  if (section.startsWith("calls/")) {
    const system = section.slice(6);
    const known = counts?.sections.systems.find((s) => callSection(s.system) === system);
    return callSystem(system, known?.family, known?.label).label;
  }
  return section;
}

const NEXT_THEME: Record<Theme, Theme> = { auto: "light", light: "dark", dark: "auto" };
const THEME_NAME: Record<Theme, string> = { auto: "Auto", light: "Light", dark: "Dark" };

function ThemeButton({ compact }: { compact: boolean }) {
  const [theme, setTheme] = useState(storage.theme());
  const title = `Theme: ${THEME_NAME[theme]} · click for ${THEME_NAME[NEXT_THEME[theme]]}`;
  return (
    <button type="button" class="icon-button" title={title} aria-label={title} onClick={() => {
      const next = NEXT_THEME[theme];
      storage.setTheme(next);
      applyTheme();
      setTheme(next);
    }}>
      <Icon name={theme === "auto" ? "auto" : theme === "light" ? "sun" : "moon"} />
      {!compact && <span class="sr-only">{title}</span>}
    </button>
  );
}

function Badge({ n, collapsed }: { n?: number; collapsed: boolean }) {
  if (!n) return null;
  return <span class="nav-badge" title={count(n)}>{collapsed && n > 99 ? "99+" : count(n)}</span>;
}

function Resizer({ width, setWidth }: { width: number; setWidth: (w: number) => void }) {
  const clamp = (w: number) => Math.min(SIDEBAR_MAX, Math.max(SIDEBAR_MIN, w));
  const commit = (w: number) => {
    setWidth(clamp(w));
    storage.setSidebarWidth(clamp(w));
  };
  return (
    <div class="resizer" role="separator" aria-orientation="vertical" aria-label="Sidebar width" tabIndex={0}
         aria-valuemin={SIDEBAR_MIN} aria-valuemax={SIDEBAR_MAX} aria-valuenow={Math.round(width)}
         title="Drag to resize · double-click to reset"
         onDblClick={() => commit(SIDEBAR_DEFAULT)}
         onKeyDown={(e) => {
           if (e.key === "ArrowLeft") commit(width - 16);
           else if (e.key === "ArrowRight") commit(width + 16);
           else return;
           e.preventDefault();
         }}
         onPointerDown={(e) => {
           const start = e.clientX;
           const from = width;
           const el = e.currentTarget as HTMLElement;
           el.setPointerCapture(e.pointerId);
           let last = from;
           const move = (ev: PointerEvent) => {
             last = clamp(from + ev.clientX - start);
             setWidth(last);
           };
           const up = () => {
             el.removeEventListener("pointermove", move);
             el.removeEventListener("pointerup", up);
             storage.setSidebarWidth(last);
           };
           el.addEventListener("pointermove", move);
           el.addEventListener("pointerup", up);
         }} />
  );
}

// Where the sidebar is a drawer: the stylesheet's narrow layout.
const NARROW = "(max-width: 980px)";

function useNarrow(): boolean {
  const [narrow, setNarrow] = useState(() => matchMedia(NARROW).matches);
  useEffect(() => {
    const query = matchMedia(NARROW);
    const onChange = () => setNarrow(query.matches);
    query.addEventListener("change", onChange);
    onChange();
    return () => query.removeEventListener("change", onChange);
  }, []);
  return narrow;
}

const focusables = (root: HTMLElement) =>
  [...root.querySelectorAll<HTMLElement>("a[href], button, select, input, [tabindex]")]
    .filter((el) => el.tabIndex >= 0 && !(el as HTMLButtonElement).disabled && el.getClientRects().length > 0);

export interface ShellProps {
  route: Route;
  onPalette: () => void;
  onClear: () => void;
  collapsed: boolean;
  setCollapsed: (c: boolean) => void;
  children: ComponentChildren;
}

export function Shell({ route, onPalette, onClear, collapsed, setCollapsed, children }: ShellProps) {
  const { counts, apps, service } = useShared();
  const [width, setWidth] = useState(storage.sidebarWidth());
  const [drawer, setDrawer] = useState(false);
  const current = currentSection(route);
  const drawerRef = useRef<HTMLElement>(null);
  const menuRef = useRef<HTMLButtonElement>(null);
  const mainRef = useRef<HTMLElement>(null);
  const topRef = useRef<HTMLElement>(null);
  const narrow = useNarrow();
  // A new view closes the drawer (the route is a new object at every render of the console).
  const routeText = formatRoute(route);
  useEffect(() => setDrawer(false), [routeText]);
  // A closed drawer is out of the Tab order and of the accessibility tree; an open one is modal:
  // what lies under it is, and focus moves into it.
  useLayoutEffect(() => {
    const nav = drawerRef.current;
    if (!nav) return;
    nav.inert = narrow && !drawer;
    for (const el of [mainRef.current, topRef.current]) if (el) el.inert = narrow && drawer;
  }, [narrow, drawer]);
  // Focus and the key handler follow the drawer at once, not a frame later: a key pressed in between
  // would land under the drawer or find it deaf to Escape.
  const wasOpen = useRef(false);
  useLayoutEffect(() => {
    if (drawer) drawerRef.current?.querySelector<HTMLElement>("a,button,select")?.focus();
    else if (wasOpen.current && narrow && !document.querySelector("dialog[open]")) menuRef.current?.focus();
    wasOpen.current = drawer;
  }, [drawer]);
  // While the drawer is open, Escape closes it wherever the focus is, and Tab cycles inside it.
  useLayoutEffect(() => {
    if (!drawer) return;
    const onKey = (e: KeyboardEvent) => {
      if (document.querySelector("dialog[open]")) return;
      if (e.key === "Escape") {
        e.preventDefault();
        e.stopPropagation();
        setDrawer(false);
      } else if (e.key === "Tab" && drawerRef.current) {
        const inside = focusables(drawerRef.current);
        if (!inside.length) return;
        const at = inside.indexOf(document.activeElement as HTMLElement);
        const to = e.shiftKey ? (at <= 0 ? inside.length - 1 : -1) : (at < 0 || at === inside.length - 1 ? 0 : -1);
        if (to >= 0) {
          e.preventDefault();
          inside[to].focus();
        }
      }
    };
    window.addEventListener("keydown", onKey, true);
    return () => window.removeEventListener("keydown", onKey, true);
  }, [drawer]);
  const mac = /Mac|iPhone|iPad/.test(navigator.platform);
  const rail = collapsed && !drawer;
  return (
    <div class={`shell ${rail ? "collapsed" : ""} ${drawer ? "drawer-open" : ""}`}
         style={{ "--sidebar-width": `${rail ? 48 : width}px` }}>
      <header class="topbar" ref={topRef}>
        <button type="button" class="menu-button" ref={menuRef} aria-expanded={drawer} aria-controls="sidebar" onClick={() => setDrawer(true)}>
          <Icon name="menu" /> <span>{sectionLabel(current, counts)}</span>
        </button>
      </header>
      {drawer && <div class="scrim" onClick={() => setDrawer(false)} />}
      <nav id="sidebar" class="sidebar" ref={drawerRef} aria-label="The console's sections">
        <div class="drawer-head">
          <div>
            <h2>Menu</h2>
            <p class="muted small">The console's sections</p>
          </div>
          <button type="button" class="icon-button" aria-label="Close the menu" title="Close the menu" onClick={() => setDrawer(false)}>
            <Icon name="close" />
          </button>
        </div>
        <div class="side-top">
          <a class="home" href="#/" title="Quillbrook">
            <span class="logo" aria-hidden="true">Q</span>
            {!rail && <span class="home-name">Quillbrook</span>}
          </a>
          {!rail && (
            <button type="button" class="icon-button collapse" onClick={() => setCollapsed(true)}
                    title="Collapse the sidebar" aria-label="Collapse the sidebar">
              <Icon name="collapse" />
            </button>
          )}
        </div>
        {rail && (
          <button type="button" class="icon-button expand" onClick={() => setCollapsed(false)}
                  title="Expand the sidebar" aria-label="Expand the sidebar">
            <Icon name="chevron" />
          </button>
        )}
        {apps.length > 1 && !rail && (
          <label class="scope">
            <span class="muted small">Show</span>
            <select value={service} aria-label="Show" onChange={(e) => {
              const s = (e.target as HTMLSelectElement).value;
              storage.setService(s);
              setShared({ service: s });
            }}>
              <option value="">All apps</option>
              {apps.map((a) => <option value={a}>{a}</option>)}
            </select>
          </label>
        )}
        <button type="button" class="palette-button" onClick={onPalette} title="Search traces" aria-label="Search traces">
          <Icon name="search" />
          {!rail && <><span>Search traces</span><kbd>{mac ? "⌘K" : "Ctrl K"}</kbd></>}
        </button>
        <div class="nav">
          {navGroups(counts).map((g) => (
            <section key={g.title} class="nav-group" aria-label={g.title}>
              {!rail && <h3>{g.title}</h3>}
              <ul>
                {g.entries.map((e) => (
                  <li key={e.section}>
                    <a href={`#/${e.section}`} class={`nav-link ${e.section === current ? "current" : ""}`}
                       aria-current={e.section === current ? "page" : undefined} title={rail ? e.label : undefined}>
                      <Icon name={sectionIcon(e.section)} />
                      {!rail && <span class="nav-label">{e.label}</span>}
                      <Badge n={e.badge} collapsed={rail} />
                    </a>
                  </li>
                ))}
              </ul>
            </section>
          ))}
        </div>
        <footer class="side-foot">
          {!rail && <p class="muted small">Local · stored in <span class="mono">.quillbrook/</span></p>}
          <div class="foot-buttons">
            <button type="button" class="icon-button" onClick={onClear} title="Delete all data" aria-label="Delete all data">
              <Icon name="trash" />
            </button>
            <ThemeButton compact={rail} />
          </div>
        </footer>
        {!rail && <Resizer width={width} setWidth={setWidth} />}
      </nav>
      <main class="main" id="main" ref={mainRef}>{children}</main>
    </div>
  );
}
