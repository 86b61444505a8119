// Above the tabs: the strip (the duration and the share spent in calls, per call system) and the
// timeline of the spans and records in rows by kind. Each row is one SVG path; hovering and
// clicking find the mark under the pointer by binary search.
import { useMemo, useState } from "preact/hooks";
import { duration, percent } from "../format";
import { callSystem } from "../sections";
import { useWidth } from "../components/charts";
import { categoryOf, systemShares } from "./calls";
import type { TraceDoc } from "./doc";

// 1-2-5 steps at least `minPx` apart over `width` px for a length of `total`.
export function rulerStep(total: number, width: number, minPx = 80): number {
  if (!(total > 0) || !(width > 0)) return 0;
  const raw = (total * minPx) / width;
  const pow = 10 ** Math.floor(Math.log10(raw));
  return [1, 2, 5, 10].map((m) => m * pow).find((s) => s >= raw) ?? 10 * pow;
}

export function Ruler({ total, width }: { total: number; width: number }) {
  const step = rulerStep(total, width);
  const ticks: number[] = [];
  for (let t = 0; step > 0 && t <= total && ticks.length < 100; t += step) ticks.push(t);
  return (
    <div class="ruler" aria-hidden="true">
      {ticks.map((t) => (
        <span key={t} class="tick" style={{ left: `${(100 * t) / total}%` }}>{t === 0 ? "0" : duration(t)}</span>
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
          <span key={s.system} class="strip-share" title={`${label}: ${s.calls} ${s.calls === 1 ? "call" : "calls"}, ${duration(s.time)}`}>
            <i class={`dot cat-${categoryOf(s.system === "http" ? "http.client" : s.system)}`} />
            {label} <strong>{percent(Math.min(s.time, total), total)}</strong> <span class="muted">{duration(s.time)}</span>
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
  starts: Float64Array; // sorted
  durs: Float64Array;
  targets: MarkTarget[];
}

const MAX_LANES = 9;
const LANE = 14;
const GAP = 4;

// Rows by kind in the order each kind first starts; beyond the first kinds, one row "other".
export function timelineLanes(doc: TraceDoc): Lane[] {
  type Mark = { start: number; dur: number; target: MarkTarget };
  const byKind = new Map<string, Mark[]>();
  const order = doc.spans.map((_, i) => i).sort((a, b) => doc.spans[a].start - doc.spans[b].start);
  for (const i of order) {
    const s = doc.spans[i];
    const kind = s.kind || "span";
    let marks = byKind.get(kind);
    if (!marks) byKind.set(kind, (marks = []));
    marks.push({ start: s.start, dur: s.duration, target: { type: "span", index: i } });
  }
  const kinds = [...byKind.keys()];
  const kept = kinds.slice(0, kinds.length > MAX_LANES ? MAX_LANES - 1 : MAX_LANES);
  const lanes: { label: string; cls: string; marks: Mark[] }[] =
    kept.map((k) => ({ label: k, cls: `cat-${categoryOf(k)}`, marks: byKind.get(k) as Mark[] }));
  if (kept.length < kinds.length) {
    const rest = kinds.slice(kept.length).flatMap((k) => byKind.get(k) as Mark[]).sort((a, b) => a.start - b.start);
    lanes.push({ label: "other", cls: "cat-code", marks: rest });
  }
  const events = (label: string, cls: string, marks: Mark[]) => {
    if (marks.length) lanes.push({ label, cls, marks: marks.sort((a, b) => a.start - b.start) });
  };
  events("logs", "ev-log", doc.logs.map((l, i) => ({ start: l.time, dur: 0, target: { type: "log" as const, index: i } })));
  events("errors", "ev-error", doc.errors.map((e, i) => ({ start: e.time || doc.start, dur: 0, target: { type: "error" as const, index: i } })));
  return lanes.map((l) => ({
    label: l.label, cls: l.cls, starts: Float64Array.from(l.marks, (m) => m.start),
    durs: Float64Array.from(l.marks, (m) => m.dur), targets: l.marks.map((m) => m.target),
  }));
}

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

const describe = (doc: TraceDoc, target: MarkTarget): string => {
  if (target.type === "span") {
    const s = doc.spans[target.index];
    return `${s.kind} ${s.name} · ${duration(s.duration)} at +${duration(s.start - doc.start)}`;
  }
  if (target.type === "log") {
    const l = doc.logs[target.index];
    return `${l.level} ${l.message} · +${duration(l.time - doc.start)}`;
  }
  const e = doc.errors[target.index];
  return `error ${e.type}: ${e.message} · +${duration((e.time || doc.start) - doc.start)}`;
};

export function Timeline({ doc, onMark }: { doc: TraceDoc; onMark: (target: MarkTarget) => void }) {
  const lanes = useMemo(() => timelineLanes(doc), [doc]);
  const [ref, width] = useWidth();
  const [hover, setHover] = useState<{ lane: number; mark: number; x: number } | null>(null);
  const total = Math.max(1, doc.duration, ...lanes.map((l) => (l.starts.length ? l.starts[l.starts.length - 1] + l.durs[l.durs.length - 1] - doc.start : 0)));
  const x = (t: number) => ((t - doc.start) / total) * width;
  const height = lanes.length * (LANE + GAP);
  const paths = useMemo(() => lanes.map((lane, li) => {
    const y = li * (LANE + GAP);
    let d = "";
    for (let i = 0; i < lane.starts.length; i++) {
      const x0 = x(lane.starts[i]);
      const w = Math.max(2, (lane.durs[i] / total) * width);
      d += `M${x0.toFixed(1)} ${y}h${w.toFixed(1)}v${LANE}h${(-w).toFixed(1)}z`;
    }
    return d;
  }), [lanes, width, total]);
  if (!lanes.length) return null;
  const find = (e: MouseEvent) => {
    const box = (e.currentTarget as SVGElement).getBoundingClientRect();
    const px = e.clientX - box.left;
    const li = Math.floor((e.clientY - box.top) / (LANE + GAP));
    const lane = lanes[li];
    if (!lane || width <= 0) return null;
    const mark = markAt(lane, doc.start + (px / width) * total, (3 / width) * total);
    return mark < 0 ? null : { lane: li, mark, x: px };
  };
  const hovered = hover ? lanes[hover.lane]?.targets[hover.mark] : undefined;
  return (
    <div class="timeline">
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
                 if (at) onMark(lanes[at.lane].targets[at.mark]);
               }}
               style={{ cursor: hover ? "pointer" : "default" }}>
            {paths.map((d, i) => <path key={lanes[i].label} class={`lane ${lanes[i].cls}`} d={d} />)}
          </svg>
        )}
        {hovered && hover && (
          <div class="timeline-tip" style={{ left: `${Math.min(hover.x, Math.max(0, width - 260))}px`, top: `${hover.lane * (LANE + GAP) + LANE + 4}px` }}>
            {describe(doc, hovered)}
          </div>
        )}
        <Ruler total={total} width={width} />
      </div>
    </div>
  );
}
