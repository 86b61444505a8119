// The call tree, built once per document into flat arrays in depth-first order: each row knows its
// depth, its parent row and the end of its subtree, so the visible rows are one pass that jumps a
// closed subtree by its end. Repeated sibling spans with one label become a "×N" row over them; log
// and error records are point rows; the task runs a span enqueued are rows under it. Everything is
// linear in the spans, and parent ids that form cycles cannot loop: a span is placed once.
import type { Related, RelatedRow, TraceDoc } from "./doc";
import { CATEGORIES, CATEGORY_INDEX, categoryOf, spanLabel } from "./calls";

export const RowType = { Span: 0, Group: 1, Log: 2, Error: 3, Run: 4, Waiting: 5 } as const;
export type RowType = (typeof RowType)[keyof typeof RowType];

export interface Group {
  label: string;
  kind: string;
  members: number[]; // span indices
}

export interface TraceTree {
  n: number;
  type: Uint8Array;
  ref: Int32Array; // span, group, log, error or related-run index, by type
  depth: Int32Array;
  parent: Int32Array; // parent row, -1 for the top
  end: Int32Array; // first row after the subtree
  start: Float64Array; // µs, absolute
  dur: Float64Array;
  marked: Uint8Array; // 1: an issue names the span, 2: an error happened in it
  markedBefore: Int32Array; // marked rows before each row (n + 1 entries)
  groups: Group[];
  runs: RelatedRow[];
  spanRow: Int32Array; // row of each span
  parents: Int32Array; // parent span of each span, -1 for none
  issueKinds: Map<string, string[]>; // span id -> kinds of the issues that name it
  logSpan: Int32Array; // the span each log record belongs to, -1 for none
}

// Each span id to the first span that has it.
export function spanIndex(doc: TraceDoc): Map<string, number> {
  const byId = new Map<string, number>();
  for (let i = 0; i < doc.spans.length; i++) if (!byId.has(doc.spans[i].id)) byId.set(doc.spans[i].id, i);
  return byId;
}

// The parent span of each span: the first span with its parent id, unless that is itself. A chain
// of parent ids that loops back is cut where the loop closes, so every span hangs under a root.
export function spanParents(doc: TraceDoc, byId = spanIndex(doc)): Int32Array {
  const n = doc.spans.length;
  const parents = new Int32Array(n).fill(-1);
  for (let i = 0; i < n; i++) {
    const p = doc.spans[i].parent ? byId.get(doc.spans[i].parent) : undefined;
    if (p !== undefined && p !== i) parents[i] = p;
  }
  // Walk each chain once: 0 unseen, 1 on the current walk, 2 known to reach a root.
  const state = new Uint8Array(n);
  const path: number[] = [];
  for (let i = 0; i < n; i++) {
    let j = i;
    while (j >= 0 && state[j] === 0) {
      state[j] = 1;
      path.push(j);
      j = parents[j];
    }
    if (j >= 0 && state[j] === 1) parents[j] = -1; // the walk came back to itself: a cycle, cut here
    for (const k of path) state[k] = 2;
    path.length = 0;
  }
  return parents;
}

// The depth of each span under its root, from the parents of `spanParents`.
function spanDepths(parents: Int32Array): Int32Array {
  const n = parents.length;
  const depth = new Int32Array(n).fill(-1);
  const path: number[] = [];
  for (let i = 0; i < n; i++) {
    let j = i;
    while (j >= 0 && depth[j] < 0) {
      path.push(j);
      j = parents[j];
    }
    let d = j < 0 ? -1 : depth[j];
    for (let k = path.length - 1; k >= 0; k--) depth[path[k]] = ++d;
    path.length = 0;
  }
  return depth;
}

// For each moment, the deepest span running then (-1 for none): one sweep in time order over the
// spans' starts with a heap of the running spans by depth, ended ones dropped as they surface.
export function deepestAt(doc: TraceDoc, depth: Int32Array, times: number[]): Int32Array {
  const spans = doc.spans;
  const out = new Int32Array(times.length).fill(-1);
  if (!spans.length || !times.length) return out;
  const byStart = Int32Array.from(spans.keys()).sort((a, b) => spans[a].start - spans[b].start);
  const byTime = Int32Array.from(times.keys()).sort((a, b) => times[a] - times[b]);
  const heap = new Int32Array(spans.length);
  let size = 0;
  const above = (a: number, b: number) => depth[a] > depth[b] || (depth[a] === depth[b] && spans[a].start > spans[b].start);
  const push = (v: number) => {
    let i = size++;
    while (i > 0) {
      const p = (i - 1) >> 1;
      if (!above(v, heap[p])) break;
      heap[i] = heap[p];
      i = p;
    }
    heap[i] = v;
  };
  const pop = () => {
    const last = heap[--size];
    let i = 0;
    for (;;) {
      let c = 2 * i + 1;
      if (c >= size) break;
      if (c + 1 < size && above(heap[c + 1], heap[c])) c++;
      if (!above(heap[c], last)) break;
      heap[i] = heap[c];
      i = c;
    }
    heap[i] = last;
  };
  let j = 0;
  for (const k of byTime) {
    const t = times[k];
    while (j < byStart.length && spans[byStart[j]].start <= t) push(byStart[j++]);
    while (size && spans[heap[0]].start + spans[heap[0]].duration < t) pop();
    out[k] = size ? heap[0] : -1;
  }
  return out;
}

// Where the time went: each moment of the trace to the category of the deepest span running then
// (of equals, the one that started last), the moments outside every span to the framework
// (requests) or the code (other kinds of work). Only the trace's window counts, so the categories
// add up to its duration and none passes it, whatever runs past its end or side by side.
export function timeByCategory(doc: TraceDoc, parents: Int32Array): Float64Array {
  const out = new Float64Array(CATEGORIES.length);
  const from = doc.start;
  const to = doc.start + doc.duration;
  if (!(to > from)) return out;
  // Between two of these moments the same spans run.
  const cuts = [from, to];
  for (const s of doc.spans) {
    const end = s.start + s.duration;
    if (s.start > from && s.start < to) cuts.push(s.start);
    if (end > from && end < to) cuts.push(end);
  }
  cuts.sort((a, b) => a - b);
  const bounds = cuts.filter((t, i) => i === 0 || t !== cuts[i - 1]);
  const mids = bounds.slice(1).map((t, i) => (bounds[i] + t) / 2);
  const deepest = deepestAt(doc, spanDepths(parents), mids);
  const rest = CATEGORY_INDEX[doc.kind === "http" ? "framework" : "code"];
  for (let k = 0; k < mids.length; k++) {
    const at = deepest[k] < 0 ? rest : CATEGORY_INDEX[categoryOf(doc.spans[deepest[k]].kind)];
    out[at] += bounds[k + 1] - bounds[k];
  }
  return out;
}

const groupsAtMost = (spans: number) => Math.floor(spans / 2);

export function buildTree(doc: TraceDoc, related: Related | null = null): TraceTree {
  const spans = doc.spans;
  const n = spans.length;
  const byId = spanIndex(doc);
  const parents = spanParents(doc, byId);

  // Items: the spans, then the records and runs; each goes under a span (or, as n, the top).
  const runs: RelatedRow[] = [];
  const itemCap = n + doc.errors.length + doc.logs.length + (related ? related.enqueued.length + n : 0);
  const itemType = new Uint8Array(itemCap);
  const itemRef = new Int32Array(itemCap);
  const itemStart = new Float64Array(itemCap);
  const itemUnder = new Int32Array(itemCap);
  let items = 0;
  const add = (under: number, t: RowType, r: number, at: number) => {
    itemType[items] = t;
    itemRef[items] = r;
    itemStart[items] = at;
    itemUnder[items++] = under;
  };
  for (let i = 0; i < n; i++) add(parents[i] < 0 ? n : parents[i], RowType.Span, i, spans[i].start);
  // Records sit under the span they name, else under the deepest span running when they were
  // written.
  const depths = spanDepths(parents);
  const errorAt = deepestAt(doc, depths, doc.errors.map((e) => e.time || doc.start));
  doc.errors.forEach((e, i) => {
    const at = byId.get(e.spanId) ?? (errorAt[i] >= 0 ? errorAt[i] : undefined);
    add(at ?? n, RowType.Error, i, e.time || (at !== undefined ? spans[at].start : doc.start));
  });
  const logAt = deepestAt(doc, depths, doc.logs.map((l) => l.time));
  const logSpan = new Int32Array(doc.logs.length).fill(-1);
  doc.logs.forEach((l, i) => {
    const at = (l.spanId ? byId.get(l.spanId) : undefined) ?? (logAt[i] >= 0 ? logAt[i] : undefined);
    if (at !== undefined) logSpan[i] = at;
    add(at ?? n, RowType.Log, i, l.time);
  });
  // Task runs under the span that enqueued them; an enqueue without its run waits for a worker.
  if (related) {
    const enqueued = new Uint8Array(n);
    for (const run of related.enqueued) {
      const at = byId.get(related.via[run.id] ?? "");
      if (at === undefined) continue;
      enqueued[at] = 1;
      runs.push(run);
      add(at, RowType.Run, runs.length - 1, run.start);
    }
    for (let i = 0; i < n; i++) {
      if (spans[i].kind === "task.enqueue" && !enqueued[i]) add(i, RowType.Waiting, i, spans[i].start + spans[i].duration);
    }
  }
  // The children of each parent, contiguous: offsets by parent, items in their order.
  const first = new Int32Array(n + 2);
  for (let k = 0; k < items; k++) first[itemUnder[k] + 1]++;
  for (let p = 0; p <= n; p++) first[p + 1] += first[p];
  const kids = new Int32Array(items);
  const fill = first.slice(0, n + 1);
  for (let k = 0; k < items; k++) kids[fill[itemUnder[k]]++] = k;

  const issueKinds = new Map<string, string[]>();
  for (const issue of doc.issues) {
    for (const id of issue.spanIds) {
      const k = issueKinds.get(id);
      if (!k) issueKinds.set(id, [issue.kind]);
      else if (!k.includes(issue.kind)) k.push(issue.kind);
    }
  }
  const errorSpans = new Set<string>();
  for (const s of spans) if (s.status === "error") errorSpans.add(s.id);
  for (const e of doc.errors) if (e.spanId) errorSpans.add(e.spanId);

  // Rows: one per item (spans, records, runs, waits for a worker), plus one per group.
  const cap = items + groupsAtMost(n) + 1;
  const type = new Uint8Array(cap);
  const ref = new Int32Array(cap);
  const depth = new Int32Array(cap);
  const parentRow = new Int32Array(cap);
  const end = new Int32Array(cap);
  const start = new Float64Array(cap);
  const dur = new Float64Array(cap);
  const marked = new Uint8Array(cap);
  const spanRow = new Int32Array(n).fill(-1);
  const groups: Group[] = [];
  let rows = 0;

  const emit = (t: RowType, r: number, d: number, p: number, s: number, len: number) => {
    type[rows] = t;
    ref[rows] = r;
    depth[rows] = d;
    parentRow[rows] = p;
    start[rows] = s;
    dur[rows] = len;
    return rows++;
  };

  // The children of one parent in time order, spans grouped by kind, name and label: an item's
  // index, or -(g + 1) for group g, which stands where its first span stood.
  const byStart = (x: number, y: number) => itemStart[x] - itemStart[y];
  const childrenOf = (at: number): number[] => {
    const from = first[at];
    const to = first[at + 1];
    if (to - from <= 1) return to > from ? [kids[from]] : [];
    const k = Array.from(kids.subarray(from, to)).sort(byStart);
    const keys = new Map<string, number>();
    const keyOf: (string | undefined)[] = new Array(k.length);
    k.forEach((item, j) => {
      if (itemType[item] !== RowType.Span) return;
      const s = spans[itemRef[item]];
      const key = `${s.kind}\u0000${s.name}\u0000${spanLabel(s)}`;
      keyOf[j] = key;
      keys.set(key, (keys.get(key) ?? 0) + 1);
    });
    const out: number[] = [];
    const groupOf = new Map<string, number>();
    k.forEach((item, j) => {
      const key = keyOf[j];
      if (key === undefined || keys.get(key) === 1) {
        out.push(item);
        return;
      }
      let g = groupOf.get(key);
      if (g === undefined) {
        const s = spans[itemRef[item]];
        g = groups.length;
        groupOf.set(key, g);
        groups.push({ label: spanLabel(s), kind: s.kind, members: [] });
        out.push(-(g + 1));
      }
      groups[g].members.push(itemRef[item]);
    });
    return out;
  };

  // Depth-first with an explicit stack: deep chains of spans cannot exhaust the call stack.
  interface Frame { items: number[]; pos: number; depth: number; row: number }
  const stack: Frame[] = [{ items: childrenOf(n), pos: 0, depth: 0, row: -1 }];
  while (stack.length) {
    const f = stack[stack.length - 1];
    if (f.pos >= f.items.length) {
      if (f.row >= 0) end[f.row] = rows;
      stack.pop();
      continue;
    }
    const it = f.items[f.pos++];
    if (it < 0) {
      const g = groups[-it - 1];
      let from = Infinity;
      let to = -Infinity;
      for (const m of g.members) {
        from = Math.min(from, spans[m].start);
        to = Math.max(to, spans[m].start + spans[m].duration);
      }
      const row = emit(RowType.Group, -it - 1, f.depth, f.row, from, to - from);
      // A span's item index is its own index.
      stack.push({ items: g.members, pos: 0, depth: f.depth + 1, row });
      continue;
    }
    const t = itemType[it] as RowType;
    const r = itemRef[it];
    if (t === RowType.Span) {
      const s = spans[r];
      const row = emit(RowType.Span, r, f.depth, f.row, s.start, s.duration);
      spanRow[r] = row;
      marked[row] = (issueKinds.has(s.id) ? 1 : 0) | (errorSpans.has(s.id) ? 2 : 0);
      stack.push({ items: childrenOf(r), pos: 0, depth: f.depth + 1, row });
      continue;
    }
    const row = emit(t, r, f.depth, f.row, itemStart[it], t === RowType.Run ? runs[r].duration : 0);
    if (t === RowType.Error) marked[row] = 2;
    end[row] = row + 1;
  }

  const markedBefore = new Int32Array(rows + 1);
  for (let i = 0; i < rows; i++) markedBefore[i + 1] = markedBefore[i] + (marked[i] ? 1 : 0);
  return {
    n: rows, type, ref, depth, parent: parentRow, end, start, dur, marked, markedBefore, groups, runs, spanRow,
    parents, issueKinds, logSpan,
  };
}

// Rows that can open: spans and groups with something under them.
export const hasChildren = (t: TraceTree, row: number) => t.end[row] > row + 1;
// A closed row hides marked rows.
export const hidesMarks = (t: TraceTree, row: number) => t.markedBefore[t.end[row]] - t.markedBefore[row + 1] > 0;

// Which rows start open: every span, no group.
export function initialOpen(t: TraceTree): Uint8Array {
  const open = new Uint8Array(t.n);
  for (let i = 0; i < t.n; i++) open[i] = t.type[i] === RowType.Group ? 0 : 1;
  return open;
}

// The rows on screen: one pass that jumps over the subtree of every closed row.
export function visibleRows(t: TraceTree, open: Uint8Array): Int32Array {
  const out = new Int32Array(t.n);
  let k = 0;
  for (let i = 0; i < t.n;) {
    out[k++] = i;
    i = open[i] ? i + 1 : t.end[i];
  }
  return out.subarray(0, k);
}

// The rows a filter keeps, with their ancestors for context, in tree order.
export function filteredRows(t: TraceTree, keep: (row: number) => boolean): Int32Array {
  const shown = new Uint8Array(t.n);
  for (let i = 0; i < t.n; i++) {
    if (!keep(i)) continue;
    for (let j = i; j >= 0 && !shown[j]; j = t.parent[j]) shown[j] = 1;
  }
  const out: number[] = [];
  for (let i = 0; i < t.n; i++) if (shown[i]) out.push(i);
  return Int32Array.from(out);
}

// Opens every row above `row`, so that it shows.
export function openTo(t: TraceTree, open: Uint8Array, row: number): Uint8Array {
  const next = open.slice();
  for (let j = t.parent[row]; j >= 0; j = t.parent[j]) next[j] = 1;
  return next;
}
