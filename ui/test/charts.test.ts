import assert from "node:assert/strict";
import { test } from "node:test";
import { LABEL_W, latencyShapes, markLabels, type MarkLabel } from "../src/components/charts";
import type { Bucket } from "../src/types";

const bucket = (p: [number, number] | null, i: number): Bucket => ({
  start: i * 60e6, end: (i + 1) * 60e6, calls: p ? 1 : 0, errors: 0, slow: 0, p50: p ? p[0] : null, p95: p ? p[1] : null,
});
const x = (i: number) => 100 + 10 * i;
const y = (v: number) => 200 - v;

test("latency lines: runs of two or more buckets are lines, a bucket alone is a dot, gaps are never bridged; p95 drawn last", () => {
  const cases: { name: string; values: ([number, number] | null)[]; runs: number[][]; dots: number[] }[] = [
    { name: "sparse: single buckets between empty ones", values: [[10, 20], null, [5, 8], [6, 9], null, [7, 7], null], runs: [[2, 3]], dots: [0, 5] },
    { name: "every bucket alone", values: [[4, 4], null, [5, 5], null, [6, 6]], runs: [], dots: [0, 2, 4] },
    { name: "no gaps", values: [[1, 2], [3, 4], [5, 6]], runs: [[0, 1, 2]], dots: [] },
    { name: "one bucket", values: [[1, 1]], runs: [], dots: [0] },
    { name: "empty store", values: [null, null], runs: [], dots: [] },
  ];
  for (const c of cases) {
    const series = c.values.map(bucket);
    const shapes = latencyShapes(series, x, y, 10);
    assert.deepEqual(shapes.map((s) => s.name), ["p50", "p95"], `${c.name}: p95 above p50`);
    for (const s of shapes) {
      const at = (i: number) => ({ x: x(i) + 5, y: y(series[i][s.name] as number) });
      assert.deepEqual(s.runs, c.runs.map((r) => r.map(at)), `${c.name}: ${s.name} lines`);
      assert.deepEqual(s.dots, c.dots.map(at), `${c.name}: ${s.name} dots`);
    }
  }
});

// The box a label's text takes, from its anchor.
const box = (l: MarkLabel) => (l.anchor === "start" ? [l.x, l.x + LABEL_W] : [l.x - LABEL_W, l.x]);

test("histogram mark labels stay inside the plot, beside their rule, and never overlap", () => {
  const [left, right] = [48, 600];
  const cases: [string, number, number][] = [
    ["far apart", 200, 450],
    ["in one bin", 300, 306],
    ["at one place", 300, 300],
    ["in the last bin", 590, 596],
    ["both at the right edge", right, right],
    ["p95 at the right edge", 300, right],
    ["both at the left edge", left, left],
    ["a label apart", 300, 300 + LABEL_W],
  ];
  for (const [name, p50, p95] of cases) {
    const labels = markLabels([{ name: "p50", x: p50 }, { name: "p95", x: p95 }], left, right);
    assert.deepEqual(labels.map((l) => [l.name, l.rule]), [["p50", p50], ["p95", p95]], name);
    for (const l of labels) {
      const [a, b] = box(l);
      assert.ok(a >= left && b <= right, `${name}: ${l.name} inside the plot (${a}–${b})`);
      assert.ok(Math.min(Math.abs(a - l.rule), Math.abs(b - l.rule)) <= 4 && !(a < l.rule && l.rule < b), `${name}: ${l.name} beside its rule`);
    }
    const [m, n] = labels.map(box);
    const apart = labels[0].y !== labels[1].y || m[1] <= n[0] || n[1] <= m[0];
    assert.ok(apart, `${name}: the labels overlap: ${JSON.stringify(labels)}`);
  }
});
