// The console inside the widget's panel: the browser tab's requests beside a compact trace view,
// with the panel's own header (request picker, full console, share, theme, dock, close, clear).
import { useEffect, useLayoutEffect, useMemo, useRef, useState } from "preact/hooks";
import { deleteJson, getJson } from "../api";
import { navigate, useRoute } from "../hooks";
import { formatRoute } from "../routes";
import { storage, type Theme } from "../storage";
import { applyTheme } from "../theme";
import type { TracePage, TraceRow } from "../types";
import { duration } from "../format";
import { IssueBadges, MethodBadge } from "../components/badges";
import { Empty } from "../components/empty";
import { Icon } from "../components/icons";
import { Palette } from "../components/palette";
import { ShareButton } from "../trace/share";
import { useTrace } from "../trace/load";
import { TraceBody, TraceTitle } from "../views/trace";
import {
  LIST_DEFAULT, LIST_MIN, listTitle, panelStorage, readTab, requestRows, scopeRows, selectedRequest,
  type RequestRow, type TabMessage,
} from "./model";

const toParent = (message: unknown) => {
  try {
    window.parent.postMessage(message, "*");
  } catch {
    /* no parent to tell */
  }
};

// The section a trace of this kind is listed in, for the full console's breadcrumb.
const SECTION_OF_KIND: Record<string, string> = { http: "endpoints", task: "tasks", command: "jobs", websocket: "websockets", rpc: "rpc" };

function useTabMessages(): [TabMessage | null, "right" | "bottom"] {
  const [tab, setTab] = useState<TabMessage | null>(null);
  const [dock, setDock] = useState<"right" | "bottom">("bottom");
  useEffect(() => {
    const onMessage = (e: MessageEvent) => {
      if (e.source !== window.parent) return;
      const type = (e.data as { type?: unknown } | null)?.type;
      if (type === "quillbrook:tab") {
        const t = readTab(e.data);
        if (t) setTab(t);
      } else if (type === "quillbrook:dock") {
        setDock((e.data as { dock?: unknown }).dock === "right" ? "right" : "bottom");
      }
    };
    window.addEventListener("message", onMessage);
    toParent({ type: "quillbrook:ready" });
    return () => window.removeEventListener("message", onMessage);
  }, []);
  return [tab, dock];
}

// The store's rows of the tab's requests, read again every 2 s while the page is visible.
function useRows(ids: string[]): Map<string, TraceRow> {
  const [rows, setRows] = useState(new Map<string, TraceRow>());
  const key = ids.join(",");
  useEffect(() => {
    if (!ids.length) return;
    let live = true;
    const read = () => {
      if (document.visibilityState !== "visible") return;
      getJson<TracePage>("traces", { ids: key, limit: Math.min(500, ids.length) })
        .then((page) => live && setRows(new Map(page.traces.map((t) => [t.id, t]))), () => undefined);
    };
    read();
    const timer = setInterval(read, 2000);
    return () => {
      live = false;
      clearInterval(timer);
    };
  }, [key]);
  return rows;
}

function RequestLine({ r, selected, fresh }: { r: RequestRow; selected: boolean; fresh: boolean }) {
  const blank = r.name.indexOf(" ");
  const method = r.method ?? (blank > 0 && /^[A-Z]+$/.test(r.name.slice(0, blank)) ? r.name.slice(0, blank) : null);
  const name = method && r.name.startsWith(`${method} `) ? r.name.slice(method.length + 1) : r.name;
  const failed = (r.status ?? 0) >= 500;
  return (
    <a href={formatRoute({ name: "trace", id: r.id })} aria-current={selected ? "true" : undefined}
       class={`request ${r.page ? "page-request" : ""} ${selected ? "selected" : ""} ${fresh ? "fresh" : ""} ${failed ? "tone-error" : r.issues && r.issues !== "pending" ? "tone-warning" : ""}`}
       onClick={(e) => {
         e.preventDefault();
         navigate(formatRoute({ name: "trace", id: r.id }), true);
       }}>
      {method ? <MethodBadge method={method} /> : <span class="badge kind">{r.kind.toUpperCase()}</span>}
      <span class="cut mono request-name" title={r.name}>{name}</span>
      <span class={`status ${failed ? "danger" : (r.status ?? 0) >= 400 ? "warning" : "muted"}`}>{r.status ?? ""}</span>
      <span class="num small">{r.duration === null ? "" : duration(r.duration)}</span>
      {r.issues === "pending" ? <span class="muted small" title="Issues pending">…</span> : <IssueBadges kinds={r.kinds.length ? r.kinds : null} />}
    </a>
  );
}

function RequestList({ rows, title, selected, wide, width, setWidth }: {
  rows: RequestRow[]; title: string; selected: string | null; wide: boolean; width: number; setWidth: (w: number) => void;
}) {
  const list = useRef<HTMLDivElement>(null);
  const seen = useRef<Set<string> | null>(null);
  const [fresh, setFresh] = useState<Set<string>>(new Set());
  const [unseen, setUnseen] = useState(0);
  const atEnd = () => {
    const el = list.current;
    return !el || el.scrollHeight - el.scrollTop - el.clientHeight < 8;
  };
  // New rows are highlighted for 1.6 s; away from the end, a button counts them.
  useEffect(() => {
    const ids = rows.map((r) => r.id);
    // The rows that were there when the list first showed are not new.
    if (seen.current === null) {
      if (ids.length) seen.current = new Set(ids);
      return;
    }
    const added = ids.filter((id) => !seen.current?.has(id));
    if (!added.length) return;
    for (const id of added) seen.current.add(id);
    setFresh(new Set(added));
    const timer = setTimeout(() => setFresh(new Set()), 1600);
    if (atEnd()) requestAnimationFrame(() => list.current?.scrollTo({ top: list.current.scrollHeight }));
    else setUnseen((n) => n + added.length);
    return () => clearTimeout(timer);
  }, [rows]);
  const clamp = (w: number) => Math.max(LIST_MIN, Math.min(w, window.innerWidth - 320));
  return (
    <section class="request-list" style={wide ? { width: `${width}px` } : undefined} aria-label={title}>
      <h2 class="list-title">{title}</h2>
      <div class="requests" ref={list} onScroll={() => atEnd() && setUnseen(0)}>
        {rows.map((r) => <RequestLine key={r.id} r={r} selected={r.id === selected} fresh={fresh.has(r.id)} />)}
      </div>
      {unseen > 0 && (
        <button type="button" class="new-rows" onClick={() => {
          list.current?.scrollTo({ top: list.current.scrollHeight });
          setUnseen(0);
        }}>↓ {unseen} new</button>
      )}
      {wide && (
        <div class="list-resizer" role="separator" aria-orientation="vertical" tabIndex={0} aria-label="Resize the request list"
             title="Resize the request list" aria-valuenow={Math.round(width)}
             onKeyDown={(e) => {
               const step = e.shiftKey ? 80 : 20;
               if (e.key === "ArrowLeft") setWidth(clamp(width - step));
               else if (e.key === "ArrowRight") setWidth(clamp(width + step));
               else return;
               e.preventDefault();
             }}
             onDblClick={() => setWidth(LIST_DEFAULT)}
             onPointerDown={(e) => {
               const el = e.currentTarget as HTMLElement;
               const from = width - e.clientX;
               el.setPointerCapture(e.pointerId);
               const move = (m: PointerEvent) => setWidth(clamp(from + m.clientX));
               const up = () => {
                 el.removeEventListener("pointermove", move);
                 el.removeEventListener("pointerup", up);
               };
               el.addEventListener("pointermove", move);
               el.addEventListener("pointerup", up);
             }} />
      )}
    </section>
  );
}

function ClearRequests({ onClose }: { onClose: () => void }) {
  const [all, setAll] = useState(false);
  const [failure, setFailure] = useState<string | null>(null);
  const dialog = useRef<HTMLDialogElement>(null);
  useLayoutEffect(() => dialog.current?.showModal(), []);
  const run = async () => {
    try {
      if (all) await deleteJson<{ deleted: number }>("store");
      toParent({ type: "quillbrook:clear", all });
      dialog.current?.close();
      navigate("#/", true);
    } catch (e) {
      setFailure(e instanceof Error ? e.message : String(e));
    }
  };
  return (
    <dialog ref={dialog} class="dialog" aria-labelledby="clear-requests" onClose={onClose}>
      <h2 id="clear-requests">Clear requests</h2>
      <p>Starts this browser tab's list over from the current page. The requests stay in the console.</p>
      <label class="check danger-check">
        <input type="checkbox" checked={all} onChange={(e) => setAll((e.target as HTMLInputElement).checked)} />
        <span><strong>Also delete all stored data permanently</strong> <span class="muted">This can't be undone.</span></span>
      </label>
      {failure && <p class="search-error" role="alert">{failure}</p>}
      <div class="dialog-actions">
        <button type="button" onClick={() => dialog.current?.close()}>Cancel</button>
        <button type="button" class={all ? "danger" : "primary"} onClick={run}>{all ? "Delete" : "Clear"}</button>
      </div>
    </dialog>
  );
}

const NEXT_THEME: Record<Theme, Theme> = { auto: "light", light: "dark", dark: "auto" };
const THEME_NAME: Record<Theme, string> = { auto: "Auto", light: "Light", dark: "Dark" };

function Picker({ rows, selected }: { rows: RequestRow[]; selected: string | null }) {
  const [open, setOpen] = useState(false);
  return (
    <div class="menu">
      <button type="button" class="filter-button" aria-haspopup="listbox" aria-expanded={open} onClick={() => setOpen(!open)}>
        Requests <span class="tab-badge">{rows.length}</span> <span class="caret">▾</span>
      </button>
      {open && (
        <div class="menu-pop picker-pop" role="listbox" aria-label="Pages and requests in this browser tab" onClick={() => setOpen(false)}>
          <h3 class="menu-heading">Pages and requests in this browser tab</h3>
          {rows.map((r) => <RequestLine key={r.id} r={r} selected={r.id === selected} fresh={false} />)}
          {!rows.length && <p class="muted small menu-heading">None yet.</p>}
        </div>
      )}
    </div>
  );
}

function PanelTrace({ id, routeTab, compact }: { id: string; routeTab?: string; compact: boolean }) {
  const loaded = useTrace(id);
  const [tab, setTab] = useState(panelStorage.tab());
  if (loaded.state === "missing") {
    return <Empty icon="traces" title="Trace not found" text="It is no longer in the local store: older traces are removed as new ones arrive, and the store starts fresh after a Quillbrook upgrade." />;
  }
  if (loaded.state === "failed") return <p class="search-error" role="alert">{loaded.message}</p>;
  if (!loaded.doc) return <p class="muted loading">Loading the trace…</p>;
  return (
    <div class="panel-trace">
      <TraceTitle doc={loaded.doc} as="h1" />
      <TraceBody key={id} doc={loaded.doc} id={id} related={loaded.related} compact={compact} tab={routeTab} prefer={tab}
                 onTab={(t) => {
                   panelStorage.setTab(t);
                   setTab(t);
                   navigate(formatRoute({ name: "trace", id }), true);
                 }} />
    </div>
  );
}

export function PanelApp() {
  const [route] = useRoute();
  const [tab, dock] = useTabMessages();
  const [follow, setFollowState] = useState(panelStorage.follow());
  const [width, setWidthState] = useState(panelStorage.listWidth());
  const [theme, setTheme] = useState(storage.theme());
  const [clearing, setClearing] = useState(false);
  const [palette, setPalette] = useState(false);
  const [wideWindow, setWideWindow] = useState(window.innerWidth >= 900);
  const entries = tab?.entries ?? [];
  const stored = useRows(useMemo(() => entries.map((e) => e.id), [entries]));
  const all = useMemo(() => requestRows(entries, stored), [entries, stored]);
  const wide = dock === "bottom" && wideWindow;
  const scope = wide ? "tab" : "page";
  const current = tab?.current ?? null;
  const rows = useMemo(() => scopeRows(all, scope, current), [all, scope, current]);
  const routeId = route.name === "trace" ? route.id : null;
  const selected = selectedRequest(routeId, current, all);
  const seenIds = useRef<Set<string> | null>(null);

  useEffect(() => {
    const onResize = () => setWideWindow(window.innerWidth >= 900);
    window.addEventListener("resize", onResize);
    return () => window.removeEventListener("resize", onResize);
  }, []);
  // "Follow new": each request that arrives opens.
  useEffect(() => {
    if (!tab) return;
    const ids = tab.entries.map((e) => e.id);
    if (seenIds.current === null) {
      seenIds.current = new Set(ids);
      return;
    }
    const added = ids.filter((id) => !seenIds.current?.has(id));
    for (const id of added) seenIds.current.add(id);
    if (follow && added.length) navigate(formatRoute({ name: "trace", id: added[added.length - 1] }), true);
  }, [tab]);
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if ((e.metaKey || e.ctrlKey) && e.key.toLowerCase() === "k") {
        e.preventDefault();
        setPalette(true);
      } else if (e.key === "Escape" && !document.querySelector("dialog[open]") && !e.defaultPrevented) {
        toParent({ type: "quillbrook:close" });
      }
    };
    document.addEventListener("keydown", onKey);
    return () => document.removeEventListener("keydown", onKey);
  }, []);

  const setWidth = (w: number) => {
    setWidthState(w);
    panelStorage.setListWidth(w);
  };
  const selectedRow = all.find((r) => r.id === selected);
  const openConsole = () => {
    if (!selected) return;
    const kind = selectedRow?.kind ?? "http";
    const from = `#/${SECTION_OF_KIND[kind] ?? "traces"}`;
    const panelTab = route.name === "trace" ? route.tab ?? panelStorage.tab() : panelStorage.tab();
    const href = formatRoute({ name: "trace", id: selected, from, tab: panelTab });
    window.open(new URL(href, location.href).toString(), "_blank", "noopener");
  };
  const dockTo = dock === "bottom" ? "right" : "bottom";
  const themeTitle = `Theme: ${THEME_NAME[theme]} · click for ${THEME_NAME[NEXT_THEME[theme]]}`;
  const routeTab = route.name === "trace" ? route.tab : undefined;

  return (
    <div class={`panel-app ${wide ? "wide" : ""}`}>
      <header class="panel-head">
        <Picker rows={scopeRows(all, "tab", current)} selected={selected} />
        <label class="check follow" title="Open each new request as it arrives">
          <input type="checkbox" checked={follow} onChange={(e) => {
            const on = (e.target as HTMLInputElement).checked;
            setFollowState(on);
            panelStorage.setFollow(on);
          }} /> Follow new
        </label>
        <span class="spacer" />
        <button type="button" onClick={openConsole} disabled={!selected} title="Open this request in the full console, in a new tab">Console</button>
        {selected && <ShareButton id={selected} />}
        <button type="button" class="icon-button" title={themeTitle} aria-label={themeTitle} onClick={() => {
          const next = NEXT_THEME[theme];
          storage.setTheme(next);
          applyTheme();
          setTheme(next);
          toParent({ type: "quillbrook:theme", theme: next });
        }}><Icon name={theme === "auto" ? "auto" : theme === "light" ? "sun" : "moon"} /></button>
        <button type="button" class="icon-button" title="Clear requests" aria-label="Clear requests" onClick={() => setClearing(true)}>
          <Icon name="trash" />
        </button>
        <button type="button" class="icon-button" title={dockTo === "right" ? "Dock to right" : "Dock to bottom"}
                aria-label={dockTo === "right" ? "Dock to right" : "Dock to bottom"}
                onClick={() => toParent({ type: "quillbrook:dock", dock: dockTo })}>
          <Icon name={dockTo === "right" ? "dock-right" : "dock-bottom"} />
        </button>
        <button type="button" class="icon-button" title="Close (Esc)" aria-label="Close (Esc)" onClick={() => toParent({ type: "quillbrook:close" })}>
          <Icon name="close" />
        </button>
      </header>
      {all.length === 0 && !routeId ? (
        <Empty icon="traces" title="No requests yet" text="Requests from this browser tab will appear here." />
      ) : (
        <div class="panel-body">
          <RequestList rows={rows} title={listTitle(scope, rows)} selected={selected} wide={wide} width={width} setWidth={setWidth} />
          <main class="panel-main">
            {selected ? <PanelTrace key={selected} id={selected} routeTab={routeTab} compact /> : null}
          </main>
        </div>
      )}
      {clearing && <ClearRequests onClose={() => setClearing(false)} />}
      {palette && <Palette onClose={() => setPalette(false)} outside />}
    </div>
  );
}
