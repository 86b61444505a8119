// Above the tabs: the strip (the duration and the share spent in calls, per call system) and the
// timeline of the spans and records in rows by kind. Each row is one SVG path; hovering and
// clicking find the mark under the pointer by binary search.
import { useMemo, useState } from "preact/hooks";
import { duration, percent } from "../format";
import { callSystem } from "../sections";
import { useWidth } from "../hooks";
import { categoryOf, systemShares } from "./calls";
import type { TraceDoc } from "./doc";
import { offset } from "./parts";

// 1-2-5 steps at least `minPx` apart over `width` px for a length of `total`.
export function rulerStep(total: number, width: number, minPx = 80): number {
  if (!(total > 0) || !(width > 0)) return 0;
  const raw = (total * minPx) / width;
  const pow = 10 ** Math.floor(Math.log10(raw));
  return [1, 2, 5, 10].map((m) => m * pow).find((s) => s >= raw) ?? 10 * pow;
}

// A ruler label's width in px, estimated from its characters (11 px tabular figures) and its
// 3 px inset: the labels are placed without measuring the page.
const LABEL_CHAR = 6.6;
const LABEL_PAD = 4;
export const labelWidth = (text: string) => text.length * LABEL_CHAR + LABEL_PAD;

export interface RulerTick {
  t: number; // µs from the start
  left: number; // % of the width
  label: string; // "" where it would overlap the next one
  end: boolean; // the label stands left of its line: right of it, it would pass the plot's edge
}

// The ruler's ticks over `width` px: 1-2-5 steps, each label right of its line unless that would
// carry it past the right edge, when it stands left of its line instead, so every label is shown
// whole inside the plot. A label that would then touch the one before it wins over it: the
// last one tells the length.
export function rulerTicks(total: number, width: number): RulerTick[] {
  const step = rulerStep(total, width);
  const ticks: RulerTick[] = [];
  for (let t = 0; step > 0 && t <= total && ticks.length < 100; t += step) {
    const label = t === 0 ? "0" : duration(t);
    const x = (width * t) / total;
    const w = labelWidth(label);
    const end = x + w > width && x - w >= 0;
    const prev = ticks[ticks.length - 1];
    if (prev?.label && end) {
      const px = (width * prev.t) / total;
      const prevRight = prev.end ? px : px + labelWidth(prev.label);
      if (prevRight + 4 > x - w) prev.label = "";
    }
    ticks.push({ t, left: (100 * t) / total, label, end });
  }
  return ticks;
}

export function Ruler({ total, width }: { total: number; width: number }) {
  return (
    <div class="ruler" aria-hidden="true">
      {rulerTicks(total, width).map((k) => (
        <span key={k.t} class={`tick ${k.end ? "end" : ""}`} style={{ left: `${k.left}%` }}>{k.label}</span>
      ))}
    </div>
  );
}

export function Strip({ doc }: { doc: TraceDoc }) {
  const shares = useMemo(() => systemShares(doc), [doc]);
  const total = doc.duration;
  return (
    <div class="trace-strip" aria-label="Where the time went, by call system">
      <span class="strip-total">{duration(total)}</span>
      {shares.length === 0 && <span class="muted">no calls to other systems</span>}
      {shares.map((s) => {
        const label = callSystem(s.system, s.family).label;
        return (
          <span key={s.system} class="strip-share"
                title={`${label}: ${s.calls} ${s.calls === 1 ? "call" : "calls"}, ${duration(s.time)}${
                  s.whole > s.time ? ` in the trace (${duration(s.whole)} in all, some of it outside the trace)` : ""}`}>
            <i class={`dot cat-${categoryOf(s.system === "http" ? "http.client" : s.system)}`} />
            {label} <strong>{percent(s.time, total)}</strong> <span class="muted">{duration(s.time)}</span>
          </span>
        );
      })}
    </div>
  );
}

export type MarkTarget = { type: "span"; index: number } | { type: "log"; index: number } | { type: "error"; index: number };

interface Lane {
  label: string;
  cls: string;
  type: MarkTarget["type"];
  index: Int32Array; // the marks' spans, logs or errors, by start
  starts: Float64Array;
  durs: Float64Array;
  end: number; // the latest end of its marks
}

const MAX_LANES = 9;
const LANE = 14;
const GAP = 4;

function lane(label: string, cls: string, type: MarkTarget["type"], index: number[], start: (i: number) => number, dur: (i: number) => number): Lane {
  const sorted = Int32Array.from(index).sort((a, b) => start(a) - start(b));
  const starts = Float64Array.from(sorted, start);
  const durs = Float64Array.from(sorted, dur);
  let end = -Infinity;
  for (let i = 0; i < starts.length; i++) end = Math.max(end, starts[i] + durs[i]);
  return { label, cls, type, index: sorted, starts, durs, end };
}

// Rows by kind in the order each kind first starts; beyond the first kinds, one row "other".
export function timelineLanes(doc: TraceDoc): Lane[] {
  const spans = doc.spans;
  const byKind = new Map<string, number[]>();
  let earliest = new Map<string, number>();
  for (let i = 0; i < spans.length; i++) {
    const kind = spans[i].kind || "span";
    const list = byKind.get(kind);
    if (list) list.push(i);
    else byKind.set(kind, [i]);
    const at = earliest.get(kind);
    if (at === undefined || spans[i].start < at) earliest.set(kind, spans[i].start);
  }
  const kinds = [...byKind.keys()].sort((a, b) => (earliest.get(a) as number) - (earliest.get(b) as number));
  earliest = new Map();
  const kept = kinds.slice(0, kinds.length > MAX_LANES ? MAX_LANES - 1 : MAX_LANES);
  const start = (i: number) => spans[i].start;
  const dur = (i: number) => spans[i].duration;
  const lanes = kept.map((k) => lane(k, `cat-${categoryOf(k)}`, "span", byKind.get(k) as number[], start, dur));
  if (kept.length < kinds.length) {
    lanes.push(lane("other", "cat-code", "span", kinds.slice(kept.length).flatMap((k) => byKind.get(k) as number[]), start, dur));
  }
  const none = () => 0;
  if (doc.logs.length) lanes.push(lane("logs", "ev-log", "log", [...doc.logs.keys()], (i) => doc.logs[i].time, none));
  if (doc.errors.length) {
    lanes.push(lane("errors", "ev-error", "error", [...doc.errors.keys()], (i) => doc.errors[i].time || doc.start, none));
  }
  return lanes;
}

const targetOf = (l: Lane, mark: number): MarkTarget => ({ type: l.type, index: l.index[mark] });

// The index of the mark under time `t` in a lane, or the nearest within `slack`; -1 for none.
export function markAt(lane: Lane, t: number, slack: number): number {
  let lo = 0;
  let hi = lane.starts.length;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (lane.starts[mid] <= t) lo = mid + 1;
    else hi = mid;
  }
  // Marks starting at or before t, latest first: the first that covers t wins; a few back suffice
  // for nested spans of one kind.
  for (let j = lo - 1; j >= Math.max(0, lo - 64); j--) {
    if (lane.starts[j] + Math.max(lane.durs[j], slack) >= t) return j;
  }
  if (lo < lane.starts.length && lane.starts[lo] - t <= slack) return lo;
  return -1;
}

// One lane as one path in pixels: marks that touch or overlap on screen merge into one rectangle
// (at least 2 px wide), so thousands of spans draw as a few dozen shapes.
export function lanePath(lane: Lane, y: number, from: number, total: number, width: number, high = LANE): string {
  const scale = width / total;
  const parts: string[] = [];
  let x0 = -1;
  let x1 = -1;
  const flush = () => {
    if (x0 >= 0) parts.push(`M${Math.round(x0 * 10) / 10} ${y}h${Math.round((x1 - x0) * 10) / 10}v${high}h${-Math.round((x1 - x0) * 10) / 10}z`);
  };
  for (let i = 0; i < lane.starts.length; i++) {
    const a = (lane.starts[i] - from) * scale;
    const b = Math.max(a + 2, a + lane.durs[i] * scale);
    if (x0 >= 0 && a <= x1 + 0.5) {
      if (b > x1) x1 = b;
      continue;
    }
    flush();
    x0 = a;
    x1 = b;
  }
  flush();
  return parts.join("");
}

const describe = (doc: TraceDoc, target: MarkTarget): string => {
  if (target.type === "span") {
    const s = doc.spans[target.index];
    return `${s.kind} ${s.name} · ${duration(s.duration)} at ${offset(s.start, doc)}`;
  }
  if (target.type === "log") {
    const l = doc.logs[target.index];
    return `${l.level} ${l.message} · ${offset(l.time, doc)}`;
  }
  const e = doc.errors[target.index];
  return `error ${e.type}: ${e.message} · ${offset(e.time || doc.start, doc)}`;
};

// Compact (the widget's panel): thinner rows, so the tabs stay in sight.
export function Timeline({ doc, onMark, compact }: { doc: TraceDoc; onMark: (target: MarkTarget) => void; compact?: boolean }) {
  const high = compact ? 9 : LANE;
  const step = high + (compact ? 3 : GAP);
  const lanes = useMemo(() => timelineLanes(doc), [doc]);
  const [ref, width] = useWidth();
  const [hover, setHover] = useState<{ lane: number; mark: number; x: number } | null>(null);
  // The trace's window, as in the call tree: marks beyond it are cut at its edges and marked there.
  // A document without a duration spans its marks.
  const total = doc.duration > 0 ? doc.duration : Math.max(1, ...lanes.map((l) => l.end - doc.start));
  const height = lanes.length * step;
  const paths = useMemo(() => (width > 0 ? lanes.map((lane, li) => lanePath(lane, li * step, doc.start, total, width, high)) : []),
                         [lanes, width, total, step]);
  if (!lanes.length) return null;
  const find = (e: MouseEvent) => {
    const box = (e.currentTarget as SVGElement).getBoundingClientRect();
    const px = e.clientX - box.left;
    const li = Math.floor((e.clientY - box.top) / step);
    const lane = lanes[li];
    if (!lane || width <= 0) return null;
    const mark = markAt(lane, doc.start + (px / width) * total, (3 / width) * total);
    return mark < 0 ? null : { lane: li, mark, x: px };
  };
  const hovered = hover && lanes[hover.lane] ? targetOf(lanes[hover.lane], hover.mark) : undefined;
  return (
    <div class={`timeline ${compact ? "compact" : ""}`}>
      <div class="timeline-labels" aria-hidden="true">
        {lanes.map((l) => <span key={l.label} class="lane-label" title={`${l.label}: ${l.starts.length}`}>{l.label}</span>)}
      </div>
      <div class="timeline-track" ref={ref}>
        {width > 0 && (
          <svg width={width} height={height} role="img"
               aria-label={`Timeline: ${lanes.map((l) => `${l.starts.length} ${l.label}`).join(", ")}`}
               onMouseMove={(e) => setHover(find(e))} onMouseLeave={() => setHover(null)}
               onClick={(e) => {
                 const at = find(e);
                 if (at) onMark(targetOf(lanes[at.lane], at.mark));
               }}
               style={{ cursor: hover ? "pointer" : "default" }}>
            {paths.map((d, i) => <path key={lanes[i].label} class={`lane ${lanes[i].cls}`} d={d} />)}
          </svg>
        )}
        {lanes.map((l, li) => l.starts.length > 0 && l.starts[0] < doc.start && (
          // Marks before the trace's start (a clock behind) lie left of the track: say so at its edge.
          <span key={l.label} class="edge-mark edge-left lane-edge" style={{ top: `${li * step}px`, height: `${high}px`, lineHeight: `${high - 2}px` }}
                title={`${l.label}: starts ${duration(doc.start - l.starts[0])} before the trace`}>
            {offset(l.starts[0], doc)}
          </span>
        ))}
        {lanes.map((l, li) => l.starts.length > 0 && l.end > doc.start + total && (
          <span key={l.label} class="edge-mark edge-right lane-edge" style={{ top: `${li * step}px`, height: `${high}px`, lineHeight: `${high - 2}px` }}
                title={`${l.label}: ends ${duration(l.end - doc.start - total)} after the trace's end`}>
            ▸
          </span>
        ))}
        {hovered && hover && (
          <div class="timeline-tip" style={{ left: `${Math.min(hover.x, Math.max(0, width - 260))}px`, top: `${hover.lane * step + high + 4}px` }}>
            {describe(doc, hovered)}
          </div>
        )}
        <Ruler total={total} width={width} />
      </div>
    </div>
  );
}
