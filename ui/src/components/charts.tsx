// Charts in plain SVG: colours come from CSS variables, so a theme switch needs no redraw.
import { useState } from "preact/hooks";
import { useWidth } from "../hooks";
import type { Bin, Bucket } from "../types";
import { clockTime, count, dayText, duration } from "../format";

const HEIGHT = 120;
const LEFT = 48;
const BOTTOM = 18;
const TOP = 6;


// 1-2-5 ticks from 0 to at least max, 3 to 5 of them; whole numbers for counts.
export function niceTicks(max: number, whole = false): number[] {
  if (!(max > 0)) return [0, 1];
  const raw = max / 4;
  const pow = 10 ** Math.floor(Math.log10(raw));
  let step = [1, 2, 5, 10].map((m) => m * pow).find((s) => s >= raw) ?? 10 * pow;
  if (whole) step = Math.max(1, Math.round(step));
  const ticks = [];
  for (let v = 0; v < max + step; v += step) ticks.push(v);
  return ticks;
}

const dayClock = (us: number, span: number) => (span > 86_400e6 ? dayText(us) : clockTime(us));

interface FrameProps {
  label: string;
  n: number; // buckets
  yMax: number;
  yText: (v: number) => string;
  whole?: boolean; // the y values are counts
  xText: (i: number) => string;
  tip: (i: number) => string;
  draw: (x: (i: number) => number, y: (v: number) => number, band: number) => preact.ComponentChildren;
  onBrush?: (from: number, to: number) => void; // bucket indexes, inclusive
}

function Frame({ label, n, yMax, yText, whole, xText, tip, draw, onBrush }: FrameProps) {
  const [ref, width] = useWidth();
  const [hover, setHover] = useState<number | null>(null);
  const [drag, setDrag] = useState<[number, number] | null>(null);
  const plotW = Math.max(10, width - LEFT - 4);
  const band = n ? plotW / n : plotW;
  const ticks = niceTicks(yMax, whole);
  const top = ticks[ticks.length - 1] || 1;
  const x = (i: number) => LEFT + i * band;
  const y = (v: number) => TOP + (HEIGHT - TOP - BOTTOM) * (1 - v / top);
  const indexAt = (e: MouseEvent) => {
    const rect = (e.currentTarget as SVGElement).getBoundingClientRect();
    return Math.min(n - 1, Math.max(0, Math.floor((e.clientX - rect.left - LEFT) / band)));
  };
  const shown = drag ? null : hover;
  return (
    <div class="chart" ref={ref}>
      {width > 0 && n > 0 && (
        <svg width={width} height={HEIGHT} role="img" aria-label={label} tabIndex={0}
          onMouseMove={(e) => {
            const i = indexAt(e);
            setHover(i);
            if (drag) setDrag([drag[0], i]);
          }}
          onMouseLeave={() => { setHover(null); setDrag(null); }}
          onMouseDown={(e) => onBrush && setDrag([indexAt(e), indexAt(e)])}
          onMouseUp={() => {
            if (drag && onBrush && drag[0] !== drag[1]) onBrush(Math.min(...drag), Math.max(...drag));
            setDrag(null);
          }}
          onKeyDown={(e) => {
            if (e.key === "ArrowRight") setHover((h) => Math.min(n - 1, (h ?? -1) + 1));
            else if (e.key === "ArrowLeft") setHover((h) => Math.max(0, (h ?? n) - 1));
            else return;
            e.preventDefault();
          }}
          onBlur={() => setHover(null)}
        >
          {ticks.map((t) => (
            <g key={t}>
              <line class="grid" x1={LEFT} x2={width - 4} y1={y(t)} y2={y(t)} />
              <text class="axis" x={LEFT - 6} y={y(t) + 4} text-anchor="end">{yText(t)}</text>
            </g>
          ))}
          <text class="axis" x={LEFT} y={HEIGHT - 4}>{xText(0)}</text>
          <text class="axis" x={width - 4} y={HEIGHT - 4} text-anchor="end">{xText(n - 1)}</text>
          {draw(x, y, band)}
          {drag && (
            <rect class="brush" x={x(Math.min(...drag))} width={band * (Math.abs(drag[1] - drag[0]) + 1)}
                  y={TOP} height={HEIGHT - TOP - BOTTOM} />
          )}
          {shown !== null && <rect class="hover-band" x={x(shown)} width={band} y={TOP} height={HEIGHT - TOP - BOTTOM} />}
        </svg>
      )}
      {shown !== null && n > 0 && (
        <div class="tooltip" style={{ left: `${Math.min(width - 180, Math.max(0, x(shown) + band / 2 - 90))}px` }}>
          {tip(shown)}
        </div>
      )}
    </div>
  );
}

// Calls per bucket, errors stacked in the danger colour; dragging selects a range.
export function CallsChart({ series, noun, onRange }: { series: Bucket[]; noun: string; onRange?: (since: number, until: number) => void }) {
  const max = Math.max(0, ...series.map((b) => b.calls));
  const total = series.reduce((s, b) => s + b.calls, 0);
  const span = series.length ? series[series.length - 1].end - series[0].start : 0;
  return (
    <Frame
      label={`${noun} over time: ${count(total)} in ${series.length} buckets, at most ${count(max)} in one`}
      n={series.length} yMax={max} yText={(v) => count(v)} whole
      xText={(i) => dayClock(series[i].start, span)}
      tip={(i) => `${dayClock(series[i].start, span)} · ${count(series[i].calls)} ${noun.toLowerCase()} · ${count(series[i].errors)} errors`}
      onBrush={onRange && ((a, b) => onRange(series[a].start, series[b].end))}
      draw={(x, y, band) => series.map((b, i) => {
        const w = Math.max(1, band - (band > 4 ? 1 : 0));
        return (
          <g key={i}>
            {b.calls > 0 && <rect class="bar-calls" x={x(i)} y={y(b.calls)} width={w} height={y(0) - y(b.calls)} />}
            {b.errors > 0 && <rect class="bar-errors" x={x(i)} y={y(b.errors)} width={w} height={y(0) - y(b.errors)} />}
          </g>
        );
      })}
    />
  );
}

export interface Point {
  x: number;
  y: number;
}
export interface SeriesShape {
  name: "p50" | "p95";
  runs: Point[][];
  dots: Point[];
}

// The two latency lines, p95 last so that it is drawn over p50. A bucket without neighbours would be
// a line of no length, invisible: sparse traffic makes many of them, so each is a dot of its own.
export function latencyShapes(series: Bucket[], x: (i: number) => number, y: (v: number) => number, band: number): SeriesShape[] {
  const shape = (name: "p50" | "p95"): SeriesShape => {
    const runs: Point[][] = [];
    let run: Point[] = [];
    const end = () => {
      if (run.length) runs.push(run);
      run = [];
    };
    series.forEach((b, i) => {
      const v = b[name];
      if (v === null) end();
      else run.push({ x: x(i) + band / 2, y: y(v) });
    });
    end();
    return { name, runs: runs.filter((r) => r.length > 1), dots: runs.filter((r) => r.length === 1).map((r) => r[0]) };
  };
  return [shape("p50"), shape("p95")];
}

const pathOf = (runs: Point[][]) =>
  runs.map((r) => r.map((p, i) => `${i ? "L" : "M"}${p.x.toFixed(1)},${p.y.toFixed(1)}`).join("")).join("");

// p95 solid in the accent colour, p50 dashed and muted.
export function LatencyChart({ series }: { series: Bucket[] }) {
  const max = Math.max(0, ...series.map((b) => b.p95 ?? 0));
  const span = series.length ? series[series.length - 1].end - series[0].start : 0;
  return (
    <Frame
      label={`Latency over time: p95 up to ${duration(max)}`}
      n={series.length} yMax={max} yText={(v) => (v ? duration(v) : "0")}
      xText={(i) => dayClock(series[i].start, span)}
      tip={(i) => series[i].calls
        ? `${dayClock(series[i].start, span)} · p50 ${duration(series[i].p50)} · p95 ${duration(series[i].p95)}`
        : `${dayClock(series[i].start, span)} · no calls`}
      draw={(x, y, band) => latencyShapes(series, x, y, band).map((s) => (
        <g key={s.name}>
          <path class={`line-${s.name}`} d={pathOf(s.runs)} />
          {s.dots.map((p, i) => <circle key={i} class={`dot-${s.name}`} cx={p.x} cy={p.y} r={s.name === "p95" ? 2.5 : 3.5} />)}
        </g>
      ))}
    />
  );
}

export interface MarkLabel {
  name: string;
  rule: number; // x of the mark's line
  x: number; // the label's anchor
  y: number; // its baseline
  anchor: "start" | "end";
}
// Width of a mark's label ("p50") in the axis font, with a little room.
export const LABEL_W = 22;

// Where the labels of the marks go, the plot running from `left` to `right`: beside its rule, on
// the right unless that passes the plot's edge or crowds the next mark (then on the left), and on a
// line below when it would still cover a label placed before it.
export function markLabels(marks: { name: string; x: number }[], left: number, right: number): MarkLabel[] {
  const order = marks.map((_, i) => i).sort((a, b) => marks[a].x - marks[b].x);
  const placed: MarkLabel[] = [];
  const lines: [number, number][][] = [];
  order.forEach((i, k) => {
    const m = marks[i];
    const fitsRight = m.x + 3 + LABEL_W <= right;
    const fitsLeft = m.x - 3 - LABEL_W >= left;
    const next = k + 1 < order.length ? marks[order[k + 1]].x : Infinity;
    const onLeft = fitsLeft && (!fitsRight || next - m.x < LABEL_W + 6);
    // Neither side fits only in a plot narrower than a label: then inside it, as near as can be.
    const x = onLeft ? m.x - 3 : fitsRight ? m.x + 3 : Math.max(left, right - LABEL_W);
    const span: [number, number] = onLeft ? [x - LABEL_W, x] : [x, x + LABEL_W];
    let line = lines.findIndex((taken) => taken.every(([a, b]) => span[1] <= a || b <= span[0]));
    if (line < 0) line = lines.push([]) - 1;
    lines[line].push(span);
    placed[i] = { name: m.name, rule: m.x, x, y: TOP + 10 + 13 * line, anchor: onLeft ? "end" : "start" };
  });
  return placed;
}

// Durations on the doubling scale, with the p50 and p95 marks.
export function Histogram({ bins, p50, p95 }: { bins: Bin[]; p50: number; p95: number }) {
  const max = Math.max(0, ...bins.map((b) => b.count));
  const at = (d: number) => {
    const i = bins.findIndex((b) => d >= b.from && d < b.to);
    return i < 0 ? (d >= (bins[bins.length - 1]?.to ?? 0) ? bins.length - 0.5 : 0) : i + (d - bins[i].from) / (bins[i].to - bins[i].from);
  };
  return (
    <Frame
      label={`Latency distribution: p50 ${duration(p50)}, p95 ${duration(p95)}`}
      n={bins.length} yMax={max} yText={(v) => count(v)} whole
      xText={(i) => duration(i === 0 ? bins[0].from : bins[i].to)}
      tip={(i) => `${duration(bins[i].from)} – ${duration(bins[i].to)} · ${count(bins[i].count)}`}
      draw={(x, y, band) => (
        <>
          {bins.map((b, i) => b.count > 0 && (
            <rect key={i} class="bar-calls" x={x(i)} y={y(b.count)} width={Math.max(1, band - 1)} height={y(0) - y(b.count)} />
          ))}
          {markLabels([{ name: "p50", x: x(0) + at(p50) * band }, { name: "p95", x: x(0) + at(p95) * band }], x(0), x(bins.length)).map((l) => (
            <g key={l.name}>
              <line class={`rule-${l.name}`} x1={l.rule} x2={l.rule} y1={TOP} y2={y(0)} />
              <text class="axis mark" x={l.x} y={l.y} text-anchor={l.anchor}>{l.name}</text>
            </g>
          ))}
        </>
      )}
    />
  );
}
