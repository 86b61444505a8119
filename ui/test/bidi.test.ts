import assert from "node:assert/strict";
import { test } from "node:test";
import { Fragment, createElement, type VNode } from "preact";
import { bidiRuns, markBidi } from "../src/bidi";
import { markVNode } from "../src/bidi-marks";

const CONTROLS = [0x202a, 0x202b, 0x202c, 0x202d, 0x202e, 0x2066, 0x2067, 0x2068, 0x2069];

test("each of the nine controls becomes its mark; the text around it stays in place", () => {
  for (const code of CONTROLS) {
    const c = String.fromCodePoint(code);
    const mark = `<U+${code.toString(16).toUpperCase()}>`;
    assert.equal(markBidi(`/rlo/${c}gnp.exe`), `/rlo/${mark}gnp.exe`, mark);
    assert.deepEqual(bidiRuns(`${c}a${c}${c}`), [
      { text: mark, mark: true }, { text: "a", mark: false }, { text: mark, mark: true }, { text: mark, mark: true },
    ], mark);
  }
});

test("text without them is unchanged: other unicode, marks of direction that reorder nothing, markup, long text", () => {
  const texts = ["", "GET /orders", "שלום עולם", "emoji 🙂 ü", "\u200E\u200F\u061C\u2029\u206A", "<b>ada</b>&amp;", "x".repeat(3000)];
  for (const t of texts) {
    assert.equal(markBidi(t), t);
    assert.deepEqual(bidiRuns(t), t ? [{ text: t, mark: false }] : []);
  }
});

// A text vnode as Preact makes it for a string child, passed through the hook.
const textNode = (text: string) => {
  const v = createElement("i", null) as VNode<any>;
  v.type = null as any;
  v.props = text as any;
  markVNode(v);
  return v;
};

test("a text node with a control renders as text runs and mark elements; markup in it stays text", () => {
  const v = textNode("<b>\u202Eada</b>");
  assert.equal(v.type, Fragment);
  const [before, mark, after] = (v.props as { children: unknown[] }).children as [string, VNode<any>, string];
  assert.equal(before, "<b>");
  assert.equal(mark.type, "span");
  assert.deepEqual(mark.props, { class: "bidi-mark", children: "<U+202E>" });
  assert.equal(after, "ada</b>");
  const plain = textNode("no controls");
  assert.equal(plain.type, null);
  assert.equal(plain.props, "no controls");
});

test("shown attributes get the plain marks; an input's value and other attributes keep the value as it is", () => {
  const raw = "/rlo/\u202Egnp.exe";
  const input = createElement("input", { value: raw, title: raw, "aria-label": raw, "data-value": raw, href: raw }) as VNode<any>;
  markVNode(input);
  assert.equal(input.props.value, raw);
  assert.equal(input.props["data-value"], raw);
  assert.equal(input.props.href, raw);
  assert.equal(input.props.title, "/rlo/<U+202E>gnp.exe");
  assert.equal(input.props["aria-label"], "/rlo/<U+202E>gnp.exe");
});

test("text-only elements get plain marks, SVG text gets <tspan> marks", () => {
  const option = createElement("option", { value: "\u2067x" }, "\u2067x", ["y\u2069"]) as VNode<any>;
  markVNode(option);
  assert.equal(option.props.value, "\u2067x");
  assert.deepEqual(option.props.children, ["<U+2067>x", ["y<U+2069>"]]);
  const svgText = createElement("text", null, "a\u202Db") as VNode<any>;
  markVNode(svgText);
  const [a, mark, b] = svgText.props.children as [string, VNode<any>, string];
  assert.deepEqual([a, mark.type, mark.props.class, mark.props.children, b], ["a", "tspan", "bidi-mark", "<U+202D>", "b"]);
});
