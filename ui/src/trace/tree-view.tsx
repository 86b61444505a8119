// The "Call tree" tab: the bar of where the time went (each category a filter), then the spans as
// an indented tree of fixed 24 px rows, of which only those in view (and a few on each side) are
// drawn; the selected row's details stand beside the tree on wide screens.
import { useEffect, useLayoutEffect, useMemo, useRef, useState } from "preact/hooks";
import { duration, percent } from "../format";
import { issueKindLabel } from "../sections";
import { useWidth } from "../hooks";
import { CopyButton } from "../components/copy";
import { Icon } from "../components/icons";
import { CATEGORIES, categoryOf, type Category } from "./calls";
import type { Related, TraceDoc } from "./doc";
import { AttrTable, Facts, LevelBadge, offset } from "./parts";
import { RowType, filteredRows, hasChildren, initialOpen, openTo, timeByCategory, visibleRows, type TraceTree } from "./tree";
import { ROW, RowPainter, type RowCtx, type RowProps } from "./tree-rows";
import { Ruler, rulerStep } from "./timeline";

export function rowCategory(doc: TraceDoc, t: TraceTree, row: number): Category | null {
  if (t.type[row] === RowType.Span) return categoryOf(doc.spans[t.ref[row]].kind);
  if (t.type[row] === RowType.Group) return categoryOf(t.groups[t.ref[row]].kind);
  return null;
}

function TimeBar({ doc, t, filter, setFilter }: { doc: TraceDoc; t: TraceTree; filter: Set<Category>; setFilter: (f: Set<Category>) => void }) {
  const times = useMemo(() => timeByCategory(doc, t.parents), [doc, t]);
  // Shares of the trace's duration, as the strip above the tabs takes them.
  const sum = doc.duration;
  const shown = CATEGORIES.map(([id, label], i) => ({ id, label, time: times[i] })).filter((c) => c.time > 0);
  return (
    <div class="time-bar-box">
      <div class="time-bar-head">
        <h3>Where the time went</h3>
        {filter.size > 0 && <button type="button" class="link-button" onClick={() => setFilter(new Set())}>Show all</button>}
      </div>
      <div class="time-bar" role="img" aria-label={shown.map((c) => `${c.label} ${percent(c.time, sum)}`).join(", ")}>
        {shown.map((c) => <span key={c.id} class={`cat-${c.id} ${filter.size && !filter.has(c.id) ? "faded" : ""}`} style={{ width: `${sum ? (100 * c.time) / sum : 0}%` }} />)}
      </div>
      <div class="time-chips">
        {shown.map((c) => (
          <button key={c.id} type="button" class={`time-chip ${filter.has(c.id) ? "on" : ""}`} aria-pressed={filter.has(c.id)}
                  title={`Show only ${c.label}`}
                  onClick={() => {
                    const next = new Set(filter);
                    if (next.has(c.id)) next.delete(c.id);
                    else next.add(c.id);
                    setFilter(next);
                  }}>
            <i class={`dot cat-${c.id}`} />{c.label} <span class="muted">{duration(c.time)} · {percent(c.time, sum)}</span>
          </button>
        ))}
      </div>
    </div>
  );
}

type Ctx = RowCtx;

function Details({ ctx, row, onClose }: { ctx: Ctx; row: number; onClose: () => void }) {
  const { doc, t } = ctx;
  const r = t.ref[row];
  let body;
  switch (t.type[row]) {
    case RowType.Span: {
      const s = doc.spans[r];
      const issues = doc.issues.filter((i) => i.spanIds.includes(s.id));
      const errors = doc.errors.filter((e) => e.spanId === s.id);
      const statement = typeof s.attrs["db.statement"] === "string" ? (s.attrs["db.statement"] as string) : "";
      body = (
        <>
          <h3>{s.kind === "http" ? "request" : s.kind}</h3>
          <p class="mono detail-name">{s.name}</p>
          <Facts rows={[
            ["Started", offset(s.start, doc)], ["Duration", duration(s.duration)],
            ["Status", s.status], ["Span ID", <span class="mono">{s.id}</span>],
          ]} />
          {statement && <><pre class="code">{statement}</pre><CopyButton text={statement} label="Copy the statement" /></>}
          {issues.map((i) => <p key={i.fingerprint} class="detail-issue"><span class={`badge ${i.kind === "error" ? "danger" : "warning"}`}>{issueKindLabel(i.kind)}</span> {i.title}</p>)}
          {errors.map((e, i) => <p key={i} class="detail-issue"><span class="badge danger">error</span> <strong>{e.type}</strong> {e.message}</p>)}
          <AttrTable attrs={s.attrs} label="Span attributes" />
        </>
      );
      break;
    }
    case RowType.Group: {
      const g = t.groups[r];
      const sum = g.members.reduce((a, m) => a + doc.spans[m].duration, 0);
      body = (
        <>
          <h3>{g.kind} ×{g.members.length}</h3>
          <pre class="code">{g.label}</pre>
          <Facts rows={[["Calls", String(g.members.length)], ["Total", duration(sum)], ["Average", duration(sum / g.members.length)]]} />
        </>
      );
      break;
    }
    case RowType.Log: {
      const l = doc.logs[r];
      body = (
        <>
          <h3><LevelBadge level={l.level} /> {l.logger}</h3>
          <p class="detail-message">{l.message}</p>
          <Facts rows={[["Logged", offset(l.time, doc)]]} />
          {l.exception && <pre class="code">{l.exception}</pre>}
          <AttrTable attrs={l.attrs} label="Log attributes" />
        </>
      );
      break;
    }
    case RowType.Error: {
      const e = doc.errors[r];
      body = <><h3>error</h3><p class="detail-message"><strong>{e.type}</strong> {e.message}</p><Facts rows={[["Handled", e.handled ? "yes" : "no"]]} /></>;
      break;
    }
    default:
      body = <p class="muted">{t.type[row] === RowType.Run ? t.runs[r].name : "waiting for a worker…"}</p>;
  }
  return (
    <aside class="tree-details" aria-label="Details">
      <button type="button" class="icon-button details-close" title="Close the details" aria-label="Close the details" onClick={onClose}>
        <Icon name="close" />
      </button>
      {body}
    </aside>
  );
}

export interface CallTreeProps {
  doc: TraceDoc;
  tree: TraceTree;
  related: Related | null;
  selected: string; // span id
  highlight: string[]; // span ids
  onSelect: (spanId: string) => void;
  from?: string;
  compact?: boolean;
}

// The scrolling box. The rows in it are drawn by a RowPainter, outside Preact's diff: a scroll
// that brings other blocks into range rewrites them at the next frame without a render.
function RowWindow({ props, row, scroller, onKey, onChoose, onToggle }: {
  props: RowProps; row: number; scroller: { current: HTMLDivElement | null };
  onKey: (e: KeyboardEvent) => void; onChoose: (r: number) => void; onToggle: (r: number) => void;
}) {
  const host = useRef<HTMLDivElement>(null);
  const painter = useRef<RowPainter | null>(null);
  const frame = useRef(0);
  useEffect(() => () => cancelAnimationFrame(frame.current), []);
  const { rows, height } = props;
  useLayoutEffect(() => {
    if (!painter.current && host.current) painter.current = new RowPainter(host.current, onChoose, onToggle);
    painter.current?.set(props);
  });
  // The selected row scrolls to the middle when it is out of view.
  useLayoutEffect(() => {
    if (row < 0 || !scroller.current) return;
    const at = rows.indexOf(row);
    if (at < 0) return;
    const el = scroller.current;
    if (at * ROW < el.scrollTop || (at + 1) * ROW > el.scrollTop + el.clientHeight) {
      el.scrollTop = Math.max(0, at * ROW - el.clientHeight / 2);
      painter.current?.scrolled(el.scrollTop);
    }
  }, [row, rows]);
  return (
    <div class="tree-scroll" ref={scroller} role="tree" aria-label="Call tree" tabIndex={-1} style={{ height: `${height}px` }}
         onKeyDown={onKey}
         onScroll={(e) => {
           const el = e.currentTarget as HTMLDivElement;
           cancelAnimationFrame(frame.current);
           frame.current = requestAnimationFrame(() => painter.current?.scrolled(el.scrollTop));
         }}>
      <div class="tree-space" style={{ height: `${rows.length * ROW}px` }}><div class="tree-grid" /><div class="tree-rows" ref={host} /></div>
    </div>
  );
}

export function CallTree({ doc, tree: t, selected, highlight, onSelect, from, compact }: CallTreeProps) {
  // The open rows, of the document they were made for (a new document starts from its own).
  const [opened, setOpened] = useState(() => ({ t, open: initialOpen(t) }));
  const open = opened.t === t ? opened.open : initialOpen(t);
  const setOpen = (next: Uint8Array | ((o: Uint8Array) => Uint8Array)) =>
    setOpened((s) => ({ t, open: typeof next === "function" ? next(s.t === t ? s.open : initialOpen(t)) : next }));
  const [filter, setFilter] = useState<Set<Category>>(new Set());
  const [row, setRow] = useState(-1); // the selected row: a span's, or a record's
  const scroller = useRef<HTMLDivElement>(null);
  const [barRef, barWidth] = useWidth();
  const total = Math.max(1, doc.duration);
  const ctx: Ctx = useMemo(() => ({ doc, t, total, from }), [doc, t, total, from]);

  const rows = useMemo(
    () => (filter.size ? filteredRows(t, (i) => { const c = rowCategory(doc, t, i); return c !== null && filter.has(c); }) : visibleRows(t, open)),
    [t, open, filter],
  );
  const highlighted = useMemo(() => new Set(highlight), [highlight]);

  // A span chosen from outside (the fragment, an issue, a mark) opens its ancestors, is selected
  // and scrolls to the middle.
  useEffect(() => {
    if (!selected) return;
    const index = doc.spans.findIndex((s) => s.id === selected);
    const target = index < 0 ? -1 : t.spanRow[index];
    if (target < 0) return;
    setRow(target);
    if (!filter.size) setOpen((o) => openTo(t, o, target));
  }, [selected, t]);

  const choose = (r: number) => {
    setRow(r);
    if (t.type[r] === RowType.Span) onSelect(doc.spans[t.ref[r]].id);
  };
  const toggle = (r: number, to?: boolean) => {
    setOpen((o) => {
      const next = o.slice();
      next[r] = to === undefined ? (next[r] ? 0 : 1) : to ? 1 : 0;
      return next;
    });
  };
  // The rows keep the first callbacks, which call the latest ones.
  const live = useRef({ choose, toggle });
  live.current = { choose, toggle };
  const [onChoose] = useState(() => (r: number) => live.current.choose(r));
  const [onToggle] = useState(() => (r: number) => live.current.toggle(r));

  const height = Math.min(compact ? 360 : 600, Math.max(ROW, rows.length * ROW));
  const filtering = filter.size > 0;
  const stop = row >= 0 ? row : rows.length ? rows[0] : -1;
  const props = useMemo<RowProps>(() => ({ rows, ctx, open, filtering, highlighted, selected: row, stop, height }),
    [rows, ctx, open, filtering, highlighted, row, stop, height]);

  const onKey = (e: KeyboardEvent) => {
    const at = rows.indexOf(row);
    const move = (k: number) => {
      const next = rows[Math.max(0, Math.min(rows.length - 1, k))];
      if (next === undefined) return;
      choose(next);
      requestAnimationFrame(() => scroller.current?.querySelector<HTMLElement>(`[data-row-index="${rows.indexOf(next)}"]`)?.focus());
    };
    if (e.key === "ArrowDown") move(at + 1);
    else if (e.key === "ArrowUp") move(at - 1);
    else if (e.key === "ArrowRight" && row >= 0 && hasChildren(t, row)) toggle(row, true);
    else if (e.key === "ArrowLeft" && row >= 0) {
      if (hasChildren(t, row) && open[row]) toggle(row, false);
      else if (t.parent[row] >= 0) move(rows.indexOf(t.parent[row]));
    } else return;
    e.preventDefault();
  };

  return (
    <div class="call-tree" style={{ "--grid": `${(100 * rulerStep(total, barWidth)) / total || 25}%` }}>
      {!compact && <TimeBar doc={doc} t={t} filter={filter} setFilter={setFilter} />}
      <div class={`tree-wrap ${row >= 0 ? "with-details" : ""}`}>
        <div class="tree-main">
          <div class="tree-head" role="presentation">
            <span class="tree-label">Call tree</span>
            <span class="tree-time" ref={barRef}>Time<Ruler total={total} width={barWidth} /></span>
            <span class="tree-dur" />
          </div>
          <RowWindow props={props} row={row} scroller={scroller} onKey={onKey} onChoose={onChoose} onToggle={onToggle} />
          {rows.length === 0 && <p class="muted small tree-empty">This trace has no spans.</p>}
        </div>
        {row >= 0 && row < t.n && <Details ctx={ctx} row={row} onClose={() => setRow(-1)} />}
      </div>
    </div>
  );
}
