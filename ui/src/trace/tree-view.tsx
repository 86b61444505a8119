// The "Call tree" tab: the bar of where the time went (each category a filter), then the spans as
// an indented tree of fixed 24 px rows, of which only those in view (and a few on each side) are
// drawn; the selected row's details stand beside the tree on wide screens.
import { Component } from "preact";
import { useEffect, useLayoutEffect, useMemo, useRef, useState } from "preact/hooks";
import { clip, duration, percent } from "../format";
import { issueKindLabel } from "../sections";
import { formatRoute } from "../routes";
import { useWidth } from "../hooks";
import { CopyButton } from "../components/copy";
import { Icon } from "../components/icons";
import { CATEGORIES, categoryOf, spanAlias, spanLabel, timeByCategory, type Category } from "./calls";
import type { Related, TraceDoc } from "./doc";
import { AttrTable, Facts, LevelBadge, offset } from "./parts";
import {
  RowType, filteredRows, hasChildren, hidesMarks, initialOpen, openTo, visibleRows, type TraceTree,
} from "./tree";
import { Ruler, rulerStep } from "./timeline";

const ROW = 24;
const MAX_INDENT = 24;
// Rows are drawn in blocks of BLOCK rows, each a box laid out and painted apart from the others,
// and only the blocks within MARGIN px of the view: a scroll rewrites one small block now and then,
// and in the frames between nothing on the page changes, so the browser only moves what it painted.
// (At a 4× CPU slowdown, blocks of 4 rows did best of 4, 8 and 16: a larger block costs more at
// once, and the fixed cost of a change is small.)
const BLOCK = 4;
const MARGIN = 6 * ROW;

// The blocks that hold the rows from `top` for `height` px and MARGIN px on each side, over `n`
// rows: [first, last).
export function blockRange(top: number, height: number, n: number): [number, number] {
  const blocks = Math.ceil(n / BLOCK);
  const first = Math.min(blocks, Math.max(0, Math.floor((top - MARGIN) / (BLOCK * ROW))));
  const last = Math.min(blocks, Math.max(0, Math.ceil((top + height + MARGIN) / (BLOCK * ROW))));
  return [first, Math.max(first, last)];
}

export function rowCategory(doc: TraceDoc, t: TraceTree, row: number): Category | null {
  if (t.type[row] === RowType.Span) return categoryOf(doc.spans[t.ref[row]].kind);
  if (t.type[row] === RowType.Group) return categoryOf(t.groups[t.ref[row]].kind);
  return null;
}

function TimeBar({ doc, t, filter, setFilter }: { doc: TraceDoc; t: TraceTree; filter: Set<Category>; setFilter: (f: Set<Category>) => void }) {
  const times = useMemo(() => timeByCategory(doc, t.parents), [doc, t]);
  const sum = times.reduce((a, b) => a + b, 0) || 1;
  const shown = CATEGORIES.map(([id, label], i) => ({ id, label, time: times[i] })).filter((c) => c.time > 0);
  return (
    <div class="time-bar-box">
      <div class="time-bar-head">
        <h3>Where the time went</h3>
        {filter.size > 0 && <button type="button" class="link-button" onClick={() => setFilter(new Set())}>Show all</button>}
      </div>
      <div class="time-bar" role="img" aria-label={shown.map((c) => `${c.label} ${percent(c.time, sum)}`).join(", ")}>
        {shown.map((c) => <span key={c.id} class={`cat-${c.id} ${filter.size && !filter.has(c.id) ? "faded" : ""}`} style={{ width: `${(100 * c.time) / sum}%` }} />)}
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

interface Ctx {
  doc: TraceDoc;
  t: TraceTree;
  total: number;
  from?: string;
}

// Where a row's bar stands in the window of `total` µs from `from`, in %: cut to the window. A row
// that starts outside it (a task run long after the request, a worker's clock behind) has no place
// there, so it gets a mark at the edge it lies beyond, with its offset from the trace's start; a
// bar cut at the end because it runs on past it gets the end's mark too.
export function barPlace(start: number, dur: number, from: number, total: number): {
  left: number; width: number; edge: "left" | "right" | null; text: string; tip: string;
} {
  const a = start - from;
  const b = a + Math.max(0, dur);
  const frame = { start: from, duration: total };
  if (a > total) return { left: 100, width: 0, edge: "right", text: offset(start, frame), tip: `Starts at +${duration(a)}, after the trace's end` };
  const left = (100 * Math.max(0, a)) / total;
  const width = Math.max(0, (100 * (Math.min(b, total) - Math.max(0, a))) / total);
  if (a < 0) return { left: 0, width, edge: "left", text: offset(start, frame), tip: `Starts ${duration(-a)} before the trace` };
  if (b > total) return { left, width, edge: "right", text: "▸", tip: `Ends ${duration(b - total)} after the trace's end` };
  return { left, width, edge: null, text: "", tip: "" };
}

function EdgeMark({ edge, text, tip }: { edge: "left" | "right"; text: string; tip: string }) {
  return <span class={`edge-mark edge-${edge}`} title={tip}>{text}</span>;
}

function Bar({ ctx, row }: { ctx: Ctx; row: number }) {
  const { doc, t, total } = ctx;
  const type = t.type[row];
  const place = barPlace(t.start[row], t.dur[row], doc.start, total);
  const edge = place.edge && <EdgeMark edge={place.edge} text={place.text} tip={place.tip} />;
  if (type === RowType.Log || type === RowType.Error) {
    if (edge) return edge;
    return <span class={`point ${type === RowType.Error ? "ev-error" : "ev-log"}`} style={{ left: `${place.left}%` }}>◆</span>;
  }
  const bar = place.width > 0 || !place.edge;
  if (type === RowType.Group) {
    const g = t.groups[t.ref[row]];
    let d = "";
    for (const m of g.members) d += `M${((1000 * (doc.spans[m].start - doc.start)) / total).toFixed(1)} 2v12`;
    return (
      <>
        {bar && <span class={`bar group-bar cat-${categoryOf(g.kind)}`} style={{ left: `${place.left}%`, width: `${place.width}%` }} />}
        <svg class={`ticks cat-${categoryOf(g.kind)}`} viewBox="0 0 1000 16" preserveAspectRatio="none" aria-hidden="true"><path d={d} /></svg>
        {edge}
      </>
    );
  }
  const cls = type === RowType.Span ? `cat-${categoryOf(doc.spans[t.ref[row]].kind)}` : "cat-messaging";
  return (
    <>
      {bar && <span class={`bar ${cls}`} style={{ left: `${place.left}%`, width: `${place.width}%` }} />}
      {edge}
    </>
  );
}

function RowLabel({ ctx, row }: { ctx: Ctx; row: number }) {
  const { doc, t } = ctx;
  const r = t.ref[row];
  switch (t.type[row]) {
    case RowType.Span: {
      const s = doc.spans[r];
      const kinds = t.issueKinds.get(s.id) ?? [];
      const alias = spanAlias(s.attrs);
      const label = spanLabel(s);
      return (
        <>
          <span class="row-kind">{s.kind === "http" ? "request" : s.kind}</span>
          <span class="row-name mono" title={clip(label)}>{label}</span>
          {alias && <span class="row-alias muted small">{alias}</span>}
          {kinds.map((k) => <span key={k} class={`badge ${k === "error" ? "danger" : "warning"}`}>{issueKindLabel(k)}</span>)}
          {t.marked[row] & 2 ? <span class="error-mark" title="An error happened here">!</span> : null}
        </>
      );
    }
    case RowType.Group: {
      const g = t.groups[r];
      return (
        <>
          <span class="row-kind">{g.kind}</span>
          <span class="row-count">×{g.members.length}</span>
          <span class="row-name mono" title={clip(g.label)}>{g.label}</span>
        </>
      );
    }
    case RowType.Log: {
      const l = doc.logs[r];
      return <><LevelBadge level={l.level} /><span class="row-name" title={clip(l.message)}>{l.message}</span><span class="muted small">{offset(l.time, doc)}</span></>;
    }
    case RowType.Error: {
      const e = doc.errors[r];
      return <><span class="badge level danger">error</span><span class="row-name" title={clip(`${e.type}: ${e.message}`)}><strong>{e.type}</strong> {e.message}</span><span class="muted small">{offset(t.start[row], doc)}</span></>;
    }
    case RowType.Run: {
      const run = t.runs[r];
      return (
        <>
          <span class="row-kind">task run</span>
          <a class="row-name mono" href={formatRoute({ name: "trace", id: run.id, from: ctx.from })}>{run.name}</a>
          <span class={`badge ${run.task_state?.toUpperCase() === "FAILURE" ? "danger" : ""}`}>{(run.task_state ?? run.status).toLowerCase()}</span>
        </>
      );
    }
    default:
      return <><span class="row-kind">task run</span><span class="row-name muted">waiting for a worker…</span></>;
  }
}

function rowDuration(ctx: Ctx, row: number): string {
  const { t, doc } = ctx;
  if (t.type[row] === RowType.Group) {
    const sum = t.groups[t.ref[row]].members.reduce((a, m) => a + doc.spans[m].duration, 0);
    return duration(sum);
  }
  if (t.type[row] === RowType.Log || t.type[row] === RowType.Error || t.type[row] === RowType.Waiting) return "";
  return duration(t.dur[row]);
}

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

interface RowProps {
  ctx: Ctx;
  r: number; // the row in the tree
  k: number; // its place on screen
  selected: boolean;
  highlighted: boolean;
  closed: boolean;
  filtering: boolean;
  tabStop: boolean;
  top: number; // px in its block
  onChoose: (r: number) => void; // stable: a row that skips an update keeps working
  onToggle: (r: number) => void;
}

// One row of the tree. Opening and closing redraw the blocks in view; a row whose own state did
// not change skips its update.
class TreeRow extends Component<RowProps> {
  shouldComponentUpdate(n: RowProps) {
    const p = this.props;
    return n.r !== p.r || n.k !== p.k || n.top !== p.top || n.selected !== p.selected || n.highlighted !== p.highlighted ||
      n.closed !== p.closed || n.filtering !== p.filtering || n.tabStop !== p.tabStop || n.ctx !== p.ctx;
  }

  render({ ctx, r, k, top, selected, highlighted, closed, filtering, tabStop, onChoose, onToggle }: RowProps) {
    const { t } = ctx;
    const marks = t.marked[r];
    const parent = hasChildren(t, r);
    return (
      <div role="treeitem" aria-level={t.depth[r] + 1} aria-selected={selected}
           aria-expanded={parent ? !closed : undefined} tabIndex={tabStop ? 0 : -1}
           class={`tree-row ${selected ? "selected" : ""} ${highlighted ? "highlighted" : ""} ${marks & 2 ? "has-error" : marks & 1 ? "has-issue" : ""}`}
           style={{ top: `${top}px` }} data-row-index={k}
           onClick={() => onChoose(r)}>
        <div class={`tree-label ${t.depth[r] > 8 || marks & 1 ? "clipped" : ""}`}
             style={{ paddingLeft: `${4 + Math.min(t.depth[r], MAX_INDENT) * 14}px` }}>
          {parent ? (
            <button type="button" class="chevron" aria-expanded={!closed} tabIndex={-1}
                    aria-label={closed ? "Open" : "Close"} title={closed ? "Open" : "Close"}
                    onClick={(e) => { e.stopPropagation(); if (!filtering) onToggle(r); }}>
              <span aria-hidden="true">{closed ? "▸" : "▾"}</span>
            </button>
          ) : <span class="chevron-space" />}
          <RowLabel ctx={ctx} row={r} />
          {closed && hidesMarks(t, r) && <span class="hidden-mark" title="Issues or errors inside" />}
        </div>
        <div class="tree-time"><Bar ctx={ctx} row={r} /></div>
        <div class="tree-dur num">{rowDuration(ctx, r)}</div>
      </div>
    );
  }
}

interface BlockProps {
  b: number;
  rows: Int32Array; // the rows shown, in order
  ctx: Ctx;
  open: Uint8Array;
  filtering: boolean;
  highlighted: Set<string>; // span ids
  selected: number; // the selected row, -1 for none
  stop: number; // the row in the Tab order
  onChoose: (r: number) => void;
  onToggle: (r: number) => void;
}

// Whether block `b` of `rows` shows row `r`.
const blockHolds = (rows: Int32Array, b: number, r: number) => {
  if (r < 0) return false;
  for (let k = b * BLOCK, end = Math.min(rows.length, k + BLOCK); k < end; k++) if (rows[k] === r) return true;
  return false;
};

// BLOCK rows in a box of their own. It updates when it is given another block's rows (its slot
// was reused), when the rows shown change, or when the selection or the Tab stop comes to it or
// leaves it; a scroll leaves the blocks still in range alone.
class RowBlock extends Component<BlockProps> {
  shouldComponentUpdate(n: BlockProps) {
    const p = this.props;
    if (n.b !== p.b || n.rows !== p.rows || n.ctx !== p.ctx || n.open !== p.open || n.filtering !== p.filtering ||
        n.highlighted !== p.highlighted) return true;
    const moved = (a: number, z: number) => a !== z && (blockHolds(n.rows, n.b, a) || blockHolds(n.rows, n.b, z));
    return moved(p.selected, n.selected) || moved(p.stop, n.stop);
  }

  render({ b, rows, ctx, open, filtering, highlighted, selected, stop, onChoose, onToggle }: BlockProps) {
    const { t, doc } = ctx;
    const from = b * BLOCK;
    const to = Math.min(rows.length, from + BLOCK);
    const drawn = [];
    for (let k = from; k < to; k++) {
      const r = rows[k];
      const span = t.type[r] === RowType.Span ? doc.spans[t.ref[r]] : null;
      drawn.push(
        <TreeRow key={k - from} ctx={ctx} r={r} k={k} top={(k - from) * ROW} selected={r === selected}
                 highlighted={!!span && highlighted.has(span.id)} closed={hasChildren(t, r) && !open[r] && !filtering}
                 filtering={filtering} tabStop={r === stop} onChoose={onChoose} onToggle={onToggle} />,
      );
    }
    return <div class="tree-block" style={{ top: `${from * ROW}px`, height: `${(to - from) * ROW}px` }}>{drawn}</div>;
  }
}

// The scrolling box and the blocks of rows in view. It keeps the scroll position itself, and
// redraws only when a scroll brings another block into range.
function RowWindow({ rows, row, height, scroller, onKey, block }: {
  rows: Int32Array; row: number; height: number; scroller: { current: HTMLDivElement | null };
  onKey: (e: KeyboardEvent) => void; block: (b: number, slot: number) => preact.JSX.Element;
}) {
  const [top, setTop] = useState(0);
  const frame = useRef(0);
  useEffect(() => () => cancelAnimationFrame(frame.current), []);
  // A new position re-renders only when it draws other blocks.
  const scrolledTo = (at: number) => setTop((was) => {
    const [a, b] = blockRange(was, height, rows.length);
    const [c, d] = blockRange(at, height, rows.length);
    return a === c && b === d ? was : at;
  });
  // The selected row scrolls to the middle when it is out of view.
  useLayoutEffect(() => {
    if (row < 0 || !scroller.current) return;
    const at = rows.indexOf(row);
    if (at < 0) return;
    const el = scroller.current;
    if (at * ROW < el.scrollTop || (at + 1) * ROW > el.scrollTop + el.clientHeight) {
      el.scrollTop = Math.max(0, at * ROW - el.clientHeight / 2);
      setTop(el.scrollTop);
    }
  }, [row, rows]);
  const [first, last] = blockRange(top, height, rows.length);
  // Each block has a slot, kept in the page's order whatever its place: the block that scrolls in
  // takes the slot of the one that scrolled out, and its rows are rewritten in place.
  const slots = Math.ceil((height + 2 * MARGIN) / (BLOCK * ROW)) + 1;
  const shown: preact.JSX.Element[] = [];
  for (let b = first; b < last; b++) shown[b % slots] = block(b, b % slots);
  return (
    <div class="tree-scroll" ref={scroller} role="tree" aria-label="Call tree" style={{ height: `${height}px` }}
         onKeyDown={onKey}
         onScroll={(e) => {
           const el = e.currentTarget as HTMLDivElement;
           cancelAnimationFrame(frame.current);
           frame.current = requestAnimationFrame(() => scrolledTo(el.scrollTop));
         }}>
      <div class="tree-space" style={{ height: `${rows.length * ROW}px` }}><div class="tree-grid" />{shown.filter(Boolean)}</div>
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
  const block = (b: number, slot: number) => (
    <RowBlock key={slot} b={b} rows={rows} ctx={ctx} open={open} filtering={filtering} highlighted={highlighted}
              selected={row} stop={stop} onChoose={onChoose} onToggle={onToggle} />
  );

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
          <RowWindow rows={rows} row={row} height={height} scroller={scroller} onKey={onKey} block={block} />
          {rows.length === 0 && <p class="muted small tree-empty">This trace has no spans.</p>}
        </div>
        {row >= 0 && row < t.n && <Details ctx={ctx} row={row} onClose={() => setRow(-1)} />}
      </div>
    </div>
  );
}
