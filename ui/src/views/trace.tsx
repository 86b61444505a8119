// The page of one trace ("#/t/{id}"), and the same view inline: on an issue page ("Latest
// occurrence", `TraceInline`) and inside the widget's panel (`TraceBody`, compact).
import { useEffect, useLayoutEffect, useMemo, useRef, useState } from "preact/hooks";
import { navigate } from "../hooks";
import { formatRoute, parseRoute } from "../routes";
import { GROUPED } from "../sections";
import { useShared } from "../state";
import type { Counts } from "../types";
import { clip, duration } from "../format";
import { MethodBadge } from "../components/badges";
import { Empty } from "../components/empty";
import { currentSection, sectionLabel } from "../components/shell";
import { callOf } from "../trace/calls";
import { CallsTab } from "../trace/calls-tab";
import type { Related, TraceDoc } from "../trace/doc";
import { attrStr } from "../trace/doc";
import { exploreEntries, htmxKind, kindBadge } from "../trace/explore";
import { useTrace } from "../trace/load";
import { ErrorTab, IssuesTab, LogsTab } from "../trace/record-tabs";
import { RequestTab } from "../trace/request-tab";
import { ShareButton } from "../trace/share";
import { snapshotData } from "../trace/snapshot-api";
import { TAB_SYSTEMS, failed, firstTab, tabKeyTarget, tabOfSpans, traceTabs, type TabId } from "../trace/tabs";
import { Strip, Timeline, type MarkTarget } from "../trace/timeline";
import { buildTree } from "../trace/tree";
import { CallTree } from "../trace/tree-view";

const typing = (el: EventTarget | null) =>
  el instanceof HTMLElement && (el.isContentEditable || ["INPUT", "TEXTAREA", "SELECT"].includes(el.tagName));

// The label of the list a trace was opened from.
export function fromLabel(from: string | undefined, counts: Counts | null): string {
  if (!from) return "";
  const route = parseRoute(from);
  if (route.name === "group") return route.key;
  if (route.name === "issue") return route.in === "errors" ? "Error" : "Issue";
  if (route.name === "section") return sectionLabel(currentSection(route), counts);
  return "";
}

export interface TraceBodyProps {
  doc: TraceDoc;
  id: string;
  related: Related | null;
  tab?: string; // asked for by the fragment
  span?: string;
  prefer?: string; // the caller's preferred first tab
  onTab?: (tab: TabId) => void;
  onSpan?: (span: string) => void;
  from?: string;
  compact?: boolean;
}

// The strip, the timeline and the tabs of one trace document.
export function TraceBody({ doc, id, related, tab, span, prefer, onTab, onSpan, from, compact }: TraceBodyProps) {
  const tree = useMemo(() => buildTree(doc, related), [doc, related]);
  const tabs = useMemo(() => traceTabs(doc), [doc]);
  const [ownTab, setOwnTab] = useState<TabId>(() => firstTab(tabs, tab, prefer));
  const [ownSpan, setOwnSpan] = useState(span ?? "");
  const [highlight, setHighlight] = useState<string[]>(span ? [span] : []);
  const current = onTab ? firstTab(tabs, tab, prefer) : ownTab;
  const selected = onSpan ? span ?? "" : ownSpan;
  const root = useRef<HTMLDivElement>(null);

  const chooseTab = (t: TabId) => (onTab ? onTab(t) : setOwnTab(t));
  const chooseSpan = (s: string, also: string[] = [s]) => {
    setHighlight(also);
    if (onSpan) onSpan(s);
    else setOwnSpan(s);
  };
  const selectSpans = (ids: string[]) => {
    if (!ids.length) return;
    chooseTab(tabOfSpans(doc, tabs, ids));
    chooseSpan(ids[0], ids);
  };
  // Logs and errors show their span in the call tree.
  const showInTree = (ids: string[]) => {
    if (!ids.length) return;
    chooseTab("tree");
    chooseSpan(ids[0], ids);
  };
  const onMark = (target: MarkTarget) => {
    if (target.type === "log") return chooseTab("logs");
    if (target.type === "error") return chooseTab("error");
    const s = doc.spans[target.index];
    const system = callOf(s)?.system;
    const calls = (Object.keys(TAB_SYSTEMS) as TabId[]).find((t) => TAB_SYSTEMS[t] === system && tabs.some((x) => x.id === t));
    chooseTab(calls ?? "tree");
    chooseSpan(s.id);
  };

  // Keys 1 to 9 open the first to ninth tab, from the first render on.
  useLayoutEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.metaKey || e.ctrlKey || e.altKey || typing(e.target) || document.querySelector("dialog[open]")) return;
      if (!/^[1-9]$/.test(e.key)) return;
      const t = tabs[Number(e.key) - 1];
      if (!t) return;
      e.preventDefault();
      chooseTab(t.id);
    };
    document.addEventListener("keydown", onKey);
    return () => document.removeEventListener("keydown", onKey);
  }, [tabs, onTab]);

  // The time from the document's arrival to the painted tree and timeline, for the browser tests.
  useEffect(() => {
    requestAnimationFrame(() => setTimeout(() => {
      try {
        if (performance.getEntriesByName("qb:trace-doc").length) performance.measure("qb:trace-render", "qb:trace-doc");
      } catch {
        /* no mark: nothing to measure */
      }
    }, 0));
  }, [doc]);

  // In the narrow panel the tabs scroll in one row: keep the chosen one in sight.
  useEffect(() => {
    if (!compact) return;
    const row = root.current?.querySelector<HTMLElement>(".trace-tabs");
    const on = row?.querySelector<HTMLElement>(".tab.on");
    if (!row || !on) return;
    if (on.offsetLeft < row.scrollLeft) row.scrollLeft = on.offsetLeft;
    else if (on.offsetLeft + on.offsetWidth > row.scrollLeft + row.clientWidth) row.scrollLeft = on.offsetLeft + on.offsetWidth - row.clientWidth;
  }, [current, compact]);

  // The tab row is one stop in the Tab order (the chosen tab); arrows, Home and End choose another
  // and move the focus with it.
  const onTabKey = (e: KeyboardEvent) => {
    if (e.metaKey || e.ctrlKey || e.altKey) return;
    const to = tabKeyTarget(e.key, tabs.findIndex((t) => t.id === current), tabs.length);
    if (to < 0) return;
    e.preventDefault();
    chooseTab(tabs[to].id);
    root.current?.querySelectorAll<HTMLElement>(".trace-tabs .tab")[to]?.focus();
  };

  const system = TAB_SYSTEMS[current];
  return (
    <div class={`trace-body ${compact ? "compact" : ""}`} ref={root}>
      <Strip doc={doc} />
      <Timeline doc={doc} onMark={onMark} compact={compact} />
      <div class="tabs trace-tabs" role="tablist" aria-label="Trace tabs" onKeyDown={onTabKey}>
        {tabs.map((t, i) => (
          <button key={t.id} type="button" role="tab" id={`tab-${t.id}`} aria-selected={t.id === current}
                  aria-controls="trace-tab-panel" tabIndex={t.id === current ? 0 : -1}
                  class={`tab ${t.id === current ? "on" : ""} ${t.id === "error" ? "tab-error" : t.id === "issues" ? "tab-issues" : ""}`}
                  title={i < 9 ? `${t.label} · key ${i + 1}` : t.label} onClick={() => chooseTab(t.id)}>
            {t.label}{t.badge && <span class="tab-badge">{t.badge}</span>}
          </button>
        ))}
      </div>
      <div role="tabpanel" id="trace-tab-panel" aria-labelledby={`tab-${current}`} class="tab-panel">
        {current === "request" && <RequestTab doc={doc} id={id} related={related} from={from} />}
        {current === "tree" && (
          <CallTree doc={doc} tree={tree} related={related} selected={selected} highlight={highlight} from={from} compact={compact}
                    onSelect={(s) => chooseSpan(s)} />
        )}
        {current === "error" && <ErrorTab doc={doc} onSpan={showInTree} />}
        {current === "issues" && <IssuesTab doc={doc} onSpan={selectSpans} />}
        {system && (
          <CallsTab doc={doc} traceId={id} system={system} selected={selected} highlight={highlight}
                    onSelect={(ids) => chooseSpan(ids[0], ids)} />
        )}
        {current === "logs" && <LogsTab doc={doc} tree={tree} onSpan={showInTree} />}
      </div>
    </div>
  );
}

function ExploreMenu({ doc }: { doc: TraceDoc }) {
  const [open, setOpen] = useState(false);
  const box = useRef<HTMLDivElement>(null);
  // Listening from the render that opens the menu: an Escape a frame later must already close it.
  useLayoutEffect(() => {
    if (!open) return;
    const close = (e: Event) => {
      if (e instanceof KeyboardEvent ? e.key === "Escape" : !box.current?.contains(e.target as Node)) {
        e.stopPropagation();
        setOpen(false);
      }
    };
    document.addEventListener("pointerdown", close, true);
    document.addEventListener("keydown", close, true);
    return () => {
      document.removeEventListener("pointerdown", close, true);
      document.removeEventListener("keydown", close, true);
    };
  }, [open]);
  return (
    <div class="menu" ref={box}>
      <button type="button" class="filter-button" aria-haspopup="menu" aria-expanded={open} onClick={() => setOpen(!open)}>
        Explore <span class="caret">▾</span>
      </button>
      {open && (
        <div class="menu-pop explore-pop" role="menu">
          {exploreEntries(doc).map((e) => (
            <a key={e.href} role="menuitem" class="explore-item" href={e.href} onClick={() => setOpen(false)}>
              <span class="explore-title" title={clip(e.title)}>{e.title}</span>
              <span class="muted small">{e.text}</span>
            </a>
          ))}
        </div>
      )}
    </div>
  );
}

function StatusText({ doc }: { doc: TraceDoc }) {
  const status = attrStr(doc.attrs, "http.status_code");
  if (status) {
    const n = Number(status);
    return <span class={`status ${n >= 500 ? "danger" : n >= 400 ? "warning" : n >= 300 ? "muted" : "success"}`}>{status}</span>;
  }
  const state = attrStr(doc.attrs, "task.state").toLowerCase();
  if (state) return <span class={`badge ${state === "failure" ? "danger" : state === "retry" ? "warning" : "success"}`}>{state === "failure" ? "failed" : state}</span>;
  return failed(doc) ? <span class="badge danger">failed</span> : null;
}

// The trace's badge, name, status and duration on one line.
export function TraceTitle({ doc, as: Tag = "h1" }: { doc: TraceDoc; as?: "h1" | "h2" }) {
  const badge = kindBadge(doc);
  const hx = htmxKind(doc);
  const path = attrStr(doc.attrs, "http.path");
  const route = attrStr(doc.attrs, "http.route");
  const title = doc.kind === "http" && path && !badge.kind ? path : badge.kind === "GQL" ? doc.name.replace(/^GraphQL /, "") : doc.name;
  return (
    <div class="trace-title">
      {badge.method ? <MethodBadge method={badge.method} /> : <span class="badge kind">{badge.kind}</span>}
      {hx && <span class="badge htmx" title={hx === "boosted" ? "htmx boosted page" : "htmx request"}>htmx {hx}</span>}
      <Tag class="trace-name mono" title={clip(title)}>{title || "(unnamed)"}</Tag>
      <StatusText doc={doc} />
      <span class="trace-duration num">{duration(doc.duration)}</span>
      {route && path && route !== path && <span class="muted mono small trace-route" title={clip(route)}>route {route}</span>}
    </div>
  );
}

export function TraceView({ id, from, tab, span }: { id: string; from?: string; tab?: string; span?: string }) {
  const { counts } = useShared();
  const loaded = useTrace(id);
  const label = fromLabel(from, counts);
  const snap = snapshotData();
  // Tab and span go into the fragment, each change on top of the other (both may change at once).
  const update = (patch: { tab?: string; span?: string }) => {
    const r = parseRoute(location.hash);
    if (r.name === "trace" && r.id === id) navigate({ ...r, ...patch }, true);
  };
  const crumbs = (
    <nav class="crumbs" aria-label="Breadcrumb">
      {from && label ? <><a href={from}>{label}</a> <span aria-hidden="true">/</span> </> : null}
      <span>Trace</span>
    </nav>
  );
  if (loaded.state === "missing") {
    return (
      <div class="page">
        {crumbs}
        <Empty icon="traces" title="Trace not found"
               text="It is no longer in the local store: older traces are removed as new ones arrive, and the store starts fresh after a Quillbrook upgrade.">
          {from && label ? <a href={from}>Back to {label}</a> : <a href={formatRoute({ name: "section", section: "endpoints" })}>All {GROUPED.endpoints.title}</a>}
        </Empty>
      </div>
    );
  }
  const doc = loaded.doc;
  return (
    <div class="page trace-page">
      <header class="page-head trace-header">
        <div>
          {crumbs}
          {doc ? <TraceTitle doc={doc} /> : <h1 class="mono">{id}</h1>}
        </div>
        {doc && !snap && (
          <div class="trace-actions">
            <ExploreMenu doc={doc} />
            <ShareButton id={id} />
          </div>
        )}
      </header>
      {loaded.state === "loading" && <p class="muted loading">Loading the trace…</p>}
      {loaded.state === "failed" && <p class="search-error" role="alert">{loaded.message}</p>}
      {doc && (
        <TraceBody key={id} doc={doc} id={id} related={loaded.related} tab={tab} span={span} from={from}
                   onTab={(t) => update({ tab: t })} onSpan={(s) => update({ span: s || undefined })} />
      )}
    </div>
  );
}

// The trace shown inside another page (an issue's latest occurrence, named by the page above it):
// its own tab and selection, the fragment left alone.
export function TraceInline({ id, prefer, from }: { id: string; prefer?: "error" | "issues" | TabId; from?: string }) {
  const loaded = useTrace(id);
  if (loaded.state === "missing") return <p class="muted">The trace is no longer stored.</p>;
  if (loaded.state === "failed") return <p class="search-error" role="alert">{loaded.message}</p>;
  if (!loaded.doc) return <p class="muted loading">Loading the trace…</p>;
  return (
    <div class="trace-inline">
      <TraceBody key={id} doc={loaded.doc} id={id} related={loaded.related} prefer={prefer} from={from} />
    </div>
  );
}
