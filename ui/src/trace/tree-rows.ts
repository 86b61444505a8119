// The call tree's rows as plain DOM, outside Preact's diff. A block of rows is built from the
// tree's arrays when it comes into range (or, ahead of the view, when the page is idle) and is then
// left alone until its slot is needed for another block: selecting a row patches only that row's
// attributes, and only a change of the rows shown (opening, closing, a filter) builds the blocks
// again. Rows hold no boxes of their own to the browser (nothing positioned, transformed or
// composited inside a block), so a new block is a few elements of block and flex layout, painted
// once.
import { clip, duration } from "../format";
import { formatRoute } from "../routes";
import { issueKindLabel } from "../sections";
import { categoryOf, spanAlias, spanLabel } from "./calls";
import type { TraceDoc } from "./doc";
import { levelTone, offset } from "./parts";
import { RowType, hasChildren, hidesMarks, type TraceTree } from "./tree";

export const ROW = 24;
const MAX_INDENT = 24;
// Rows are drawn in blocks of BLOCK rows, each a box laid out and painted apart from the others,
// and only the blocks within MARGIN px of the view: a scroll rewrites one small block now and then,
// and in the frames between nothing on the page changes, so the browser only moves what it painted.
// (At a 4× CPU slowdown, with the drawing ahead below, blocks of 4 rows did best of 2, 4 and 8: 2
// shortened the longest frames of a paced scroll a little but lengthened those of a wheel turned
// without pause, 8 lengthened both.)
export const BLOCK = 4;
export const MARGIN = 6 * ROW;

// The blocks that hold the rows from `top` for `height` px and MARGIN px on each side, over `n`
// rows: [first, last).
export function blockRange(top: number, height: number, n: number): [number, number] {
  const blocks = Math.ceil(n / BLOCK);
  const first = Math.min(blocks, Math.max(0, Math.floor((top - MARGIN) / (BLOCK * ROW))));
  const last = Math.min(blocks, Math.max(0, Math.ceil((top + height + MARGIN) / (BLOCK * ROW))));
  return [first, Math.max(first, last)];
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

export interface RowCtx {
  doc: TraceDoc;
  t: TraceTree;
  total: number;
  from?: string;
}

// What the rows show and how, as the tree view last rendered it.
export interface RowProps {
  rows: Int32Array; // the rows shown, in order
  ctx: RowCtx;
  open: Uint8Array;
  filtering: boolean; // a category filter is on: every row shows open, chevrons do nothing
  highlighted: Set<string>; // span ids
  selected: number; // the selected row, -1 for none
  stop: number; // the row in the Tab order
  height: number; // of the view, px
}

const SVG = "http://www.w3.org/2000/svg";

function el(tag: string, cls: string, text?: string): HTMLElement {
  const e = document.createElement(tag);
  if (cls) e.className = cls;
  if (text) e.textContent = text;
  return e;
}

const str = (v: unknown) => (v == null ? "" : String(v));

// The duration column's text of a row: a "×N" row's is the sum of its calls.
function durationText(ctx: RowCtx, row: number): string {
  const { t, doc } = ctx;
  const type = t.type[row];
  if (type === RowType.Group) return duration(t.groups[t.ref[row]].members.reduce((a, m) => a + doc.spans[m].duration, 0));
  if (type === RowType.Log || type === RowType.Error || type === RowType.Waiting) return "";
  return duration(t.dur[row]);
}

function label(ctx: RowCtx, row: number, into: HTMLElement) {
  const { doc, t } = ctx;
  const r = t.ref[row];
  const name = (cls: string, text: string, tip: string) => {
    const e = el("span", cls, text);
    e.title = clip(tip);
    return e;
  };
  switch (t.type[row]) {
    case RowType.Span: {
      const s = doc.spans[r];
      const text = spanLabel(s);
      into.append(el("span", "row-kind", s.kind === "http" ? "request" : str(s.kind)), name("row-name mono", text, text));
      const alias = spanAlias(s.attrs);
      if (alias) into.append(el("span", "row-alias muted small", alias));
      for (const k of t.issueKinds.get(s.id) ?? []) into.append(el("span", `badge ${k === "error" ? "danger" : "warning"}`, issueKindLabel(k)));
      if (t.marked[row] & 2) {
        const mark = el("span", "error-mark", "!");
        mark.title = "An error happened here";
        into.append(mark);
      }
      return;
    }
    case RowType.Group: {
      const g = t.groups[r];
      into.append(el("span", "row-kind", str(g.kind)), el("span", "row-count", `×${g.members.length}`), name("row-name mono", g.label, g.label));
      return;
    }
    case RowType.Log: {
      const l = doc.logs[r];
      into.append(el("span", `badge level ${levelTone(str(l.level))}`, str(l.level) || "log"), name("row-name", str(l.message), str(l.message)),
                  el("span", "muted small", offset(l.time, doc)));
      return;
    }
    case RowType.Error: {
      const e = doc.errors[r];
      const text = name("row-name", "", `${e.type}: ${e.message}`);
      text.append(el("strong", "", str(e.type)), ` ${str(e.message)}`);
      into.append(el("span", "badge level danger", "error"), text, el("span", "muted small", offset(t.start[row], doc)));
      return;
    }
    case RowType.Run: {
      const run = t.runs[r];
      const link = el("a", "row-name mono", str(run.name)) as HTMLAnchorElement;
      link.href = formatRoute({ name: "trace", id: run.id, from: ctx.from });
      into.append(el("span", "row-kind", "task run"), link,
                  el("span", `badge ${run.task_state?.toUpperCase() === "FAILURE" ? "danger" : ""}`, (run.task_state ?? run.status ?? "").toLowerCase()));
      return;
    }
    default:
      into.append(el("span", "row-kind", "task run"), el("span", "row-name muted", "waiting for a worker…"));
  }
}

// The time column: the bar (a "×N" row's ticks over it), a record's point, and the mark of a row
// that lies outside the trace's window. They stand in the column's flow, each placed by margins.
function bar(ctx: RowCtx, row: number, into: HTMLElement) {
  const { doc, t, total } = ctx;
  const type = t.type[row];
  const place = barPlace(t.start[row], t.dur[row], doc.start, total);
  const edge = () => {
    const mark = el("span", `edge-mark edge-${place.edge}`, place.text);
    mark.title = place.tip;
    return mark;
  };
  if (type === RowType.Log || type === RowType.Error) {
    if (place.edge) {
      into.append(edge());
      return;
    }
    const point = el("span", `point ${type === RowType.Error ? "ev-error" : "ev-log"}`, "◆");
    point.style.marginLeft = `calc(${place.left}% - 7px)`;
    into.append(point);
    return;
  }
  const drawn = place.width > 0 || !place.edge;
  const box = (cls: string) => {
    const b = el("span", cls);
    b.style.marginLeft = `${place.left}%`;
    b.style.width = `${place.width}%`;
    return b;
  };
  if (type === RowType.Group) {
    const g = t.groups[t.ref[row]];
    const cat = categoryOf(g.kind);
    if (drawn) into.append(box(`bar group-bar cat-${cat}`));
    let d = "";
    for (const m of g.members) d += `M${((1000 * (doc.spans[m].start - doc.start)) / total).toFixed(1)} 2v12`;
    const svg = document.createElementNS(SVG, "svg");
    svg.setAttribute("class", `ticks cat-${cat}`);
    svg.setAttribute("viewBox", "0 0 1000 16");
    svg.setAttribute("preserveAspectRatio", "none");
    svg.setAttribute("aria-hidden", "true");
    const path = document.createElementNS(SVG, "path");
    path.setAttribute("d", d);
    svg.append(path);
    into.append(svg);
  } else if (drawn) {
    into.append(box(`bar ${type === RowType.Span ? `cat-${categoryOf(doc.spans[t.ref[row]].kind)}` : "cat-messaging"}`));
  }
  if (place.edge) into.append(edge());
}

// The attributes of a row that follow the selection and the Tab stop.
function rowState(e: HTMLElement, p: RowProps, r: number) {
  const { t, doc } = p.ctx;
  const marks = t.marked[r];
  const span = t.type[r] === RowType.Span ? doc.spans[t.ref[r]] : null;
  let cls = "tree-row";
  if (r === p.selected) cls += " selected";
  if (span && p.highlighted.has(span.id)) cls += " highlighted";
  if (marks & 2) cls += " has-error";
  else if (marks & 1) cls += " has-issue";
  e.className = cls;
  e.setAttribute("aria-selected", String(r === p.selected));
  e.tabIndex = r === p.stop ? 0 : -1;
}

function drawRow(p: RowProps, r: number, k: number): HTMLElement {
  const { t } = p.ctx;
  const row = el("div", "");
  row.setAttribute("role", "treeitem");
  row.setAttribute("aria-level", String(t.depth[r] + 1));
  row.dataset.rowIndex = String(k);
  rowState(row, p, r);
  const parent = hasChildren(t, r);
  const closed = parent && !p.open[r] && !p.filtering;
  if (parent) row.setAttribute("aria-expanded", String(!closed));
  const head = el("div", `tree-label${t.depth[r] > 8 || t.marked[r] & 1 ? " clipped" : ""}`);
  // A leaf has no chevron: its place is part of the indent.
  const indent = 4 + Math.min(t.depth[r], MAX_INDENT) * 14;
  head.style.paddingLeft = `${parent ? indent : indent + 24}px`;
  if (parent) {
    const chevron = el("button", "chevron", closed ? "▸" : "▾") as HTMLButtonElement;
    chevron.type = "button";
    chevron.tabIndex = -1;
    chevron.setAttribute("aria-expanded", String(!closed));
    chevron.setAttribute("aria-label", closed ? "Open" : "Close");
    chevron.title = closed ? "Open" : "Close";
    head.append(chevron);
  }
  label(p.ctx, r, head);
  if (closed && hidesMarks(t, r)) {
    const mark = el("span", "hidden-mark");
    mark.title = "Issues or errors inside";
    head.append(mark);
  }
  const time = el("div", "tree-time");
  bar(p.ctx, r, time);
  row.append(head, time, el("div", "tree-dur num", durationText(p.ctx, r)));
  return row;
}

interface Slot {
  box: HTMLDivElement;
  b: number; // the block it shows, -1 for none
}

// Blocks drawn ahead of the view, in the way it last scrolled, while the page is idle: a scroll
// that reaches them finds them drawn, and a frame that comes late (a slow machine, a busy one)
// does not have to draw the rows it skipped over all at once.
const AHEAD = 6;

type Idle = (cb: () => void) => number;
const onIdle: Idle | null = typeof requestIdleCallback === "function" ? (cb) => requestIdleCallback(cb) : null;

// Draws the blocks of rows in view into `host`, a box of the scrolled space that Preact leaves
// empty, and those ahead of it when the page is idle. A slot keeps the block it drew until a
// block of its own turn needs it: blocks are drawn in slot b % slots, so any run of consecutive
// blocks no longer than the slots takes slots of its own. Clicks come to one handler on `host`.
export class RowPainter {
  private slots: Slot[] = [];
  private p: RowProps | null = null;
  private top = 0;
  private down = true; // the way the view last scrolled
  private idle = 0; // the pending idle callback, 0 for none

  constructor(private host: HTMLElement, onChoose: (r: number) => void, onToggle: (r: number) => void) {
    host.addEventListener("click", (e) => {
      const p = this.p;
      const target = e.target instanceof Element ? e.target : null;
      const row = target?.closest<HTMLElement>(".tree-row");
      if (!p || !row || !host.contains(row)) return;
      const r = p.rows[Number(row.dataset.rowIndex)];
      if (r === undefined) return;
      if (target?.closest(".chevron")) {
        if (!p.filtering) onToggle(r);
      } else {
        onChoose(r);
      }
    });
  }

  // New props from a render: the blocks in view are built again when what they show changed; a
  // new selection or Tab stop only patches the rows it leaves and comes to.
  set(p: RowProps) {
    const was = this.p;
    this.p = p;
    if (!was || was.rows !== p.rows || was.ctx !== p.ctx || was.open !== p.open || was.filtering !== p.filtering ||
        was.highlighted !== p.highlighted || was.height !== p.height) {
      this.redraw();
      return;
    }
    for (const r of new Set([was.selected, was.stop, p.selected, p.stop])) {
      if (r < 0) continue;
      const k = p.rows.indexOf(r);
      const e = k < 0 ? null : this.host.querySelector<HTMLElement>(`[data-row-index="${k}"]`);
      if (e) rowState(e, p, r);
    }
  }

  // The view scrolled to `top` px: blocks that came into range take the slots of those that left.
  scrolled(top: number) {
    if (top !== this.top) this.down = top > this.top;
    this.top = top;
    this.draw();
  }

  // Every block built again (those in view now, those ahead when idle), the focus kept on the row
  // that had it.
  private redraw() {
    const p = this.p!;
    const active = document.activeElement;
    const focused = active instanceof HTMLElement && this.host.contains(active) ? active.closest<HTMLElement>(".tree-row")?.dataset.rowIndex : undefined;
    const want = Math.ceil((p.height + 2 * MARGIN) / (BLOCK * ROW)) + 1 + (onIdle ? AHEAD : 0);
    while (this.slots.length > want) this.slots.pop()!.box.remove();
    while (this.slots.length < want) {
      const box = el("div", "tree-block") as HTMLDivElement;
      box.hidden = true;
      this.host.append(box);
      this.slots.push({ box, b: -1 });
    }
    for (const slot of this.slots) {
      if (slot.b < 0) continue;
      this.leave(slot.box);
      slot.box.replaceChildren();
      slot.box.hidden = true;
      slot.b = -1;
    }
    this.draw();
    if (focused !== undefined) this.host.querySelector<HTMLElement>(`[data-row-index="${focused}"]`)?.focus({ preventScroll: true });
  }

  // A focused row that scrolled out of range hands the focus to the tree, whose keys still work.
  private leave(box: HTMLElement) {
    const active = document.activeElement;
    if (active && box.contains(active)) this.host.closest<HTMLElement>("[role=tree]")?.focus({ preventScroll: true });
  }

  // Block `b` in its slot, unless it is there already.
  private block(p: RowProps, b: number) {
    const slot = this.slots[b % this.slots.length];
    if (slot.b === b) return;
    const from = b * BLOCK;
    const to = Math.min(p.rows.length, from + BLOCK);
    const rows: HTMLElement[] = [];
    for (let k = from; k < to; k++) rows.push(drawRow(p, p.rows[k], k));
    this.leave(slot.box);
    slot.box.replaceChildren(...rows);
    slot.box.style.top = `${from * ROW}px`;
    slot.box.style.height = `${(to - from) * ROW}px`;
    slot.box.hidden = false;
    slot.b = b;
  }

  // The blocks in range now; then, when idle, one block ahead at a time.
  private draw() {
    const p = this.p;
    if (!p) return;
    const [first, last] = blockRange(this.top, p.height, p.rows.length);
    for (let b = first; b < last; b++) this.block(p, b);
    if (onIdle && !this.idle) this.idle = onIdle(() => this.ahead());
  }

  private ahead() {
    this.idle = 0;
    const p = this.p;
    if (!p || !this.host.isConnected) return;
    const [first, last] = blockRange(this.top, p.height, p.rows.length);
    const end = Math.ceil(p.rows.length / BLOCK);
    for (let i = 0; i < AHEAD; i++) {
      const b = this.down ? last + i : first - 1 - i;
      if (b < 0 || b >= end) return;
      if (this.slots[b % this.slots.length].b === b) continue;
      this.block(p, b);
      this.idle = onIdle!(() => this.ahead());
      return;
    }
  }
}
