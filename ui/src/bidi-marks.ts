// The console's rendering of bidirectional controls: one Preact hook rewrites every vnode before it
// renders, so no view has to remember to mark the values it shows.
import { Fragment, createElement, options, type VNode } from "preact";
import { MARK_CLASS, bidiRuns, hasBidi, markBidi } from "./bidi";

// Attributes whose text the browser shows or reads out. An input's value is not one of them: the
// user edits it, and what is typed must stay what is searched for.
const SHOWN_ATTRIBUTES = ["title", "aria-label", "aria-description", "alt", "placeholder"];
// Elements whose content is text only: their text gets the plain marks.
const TEXT_ONLY = new Set(["option", "title", "textarea", "style", "script"]);
// SVG text: the marks as <tspan> elements.
const SVG_TEXT = new Set(["text", "tspan", "textPath"]);

type Child = unknown;
// A child list with each string that holds a control replaced by `each`; the list itself when none
// does, so that the common case allocates nothing.
function mapStrings(children: Child, each: (s: string) => Child): Child {
  if (typeof children === "string") return hasBidi(children) ? each(children) : children;
  if (!Array.isArray(children)) return children;
  let out: Child[] | null = null;
  for (let i = 0; i < children.length; i++) {
    const next = mapStrings(children[i], each);
    if (next !== children[i] && !out) out = children.slice(0, i);
    if (out) out.push(next);
  }
  return out ?? children;
}

const marked = (tag: string) => (s: string): Child =>
  bidiRuns(s).map((r) => (r.mark ? createElement(tag, { class: MARK_CLASS }, r.text) : r.text));

// Rewrites one vnode before it renders: a text node with controls becomes its runs with the marks
// as elements, and shown attributes get the plain marks.
export function markVNode(vnode: VNode<any>) {
  const type = vnode.type as unknown;
  if (type === null) {
    const text = vnode.props as unknown;
    if (typeof text === "string" && hasBidi(text)) {
      vnode.type = Fragment;
      vnode.props = { children: marked("span")(text) };
    }
    return;
  }
  if (typeof type !== "string") return;
  const props = vnode.props as Record<string, unknown>;
  for (const name of SHOWN_ATTRIBUTES) {
    const v = props[name];
    if (typeof v === "string" && hasBidi(v)) props[name] = markBidi(v);
  }
  if (TEXT_ONLY.has(type)) props.children = mapStrings(props.children, markBidi);
  else if (SVG_TEXT.has(type)) props.children = mapStrings(props.children, marked("tspan"));
}

// From here on every vnode the console renders goes through markVNode.
export function installBidiMarks() {
  const previous = options.vnode;
  options.vnode = (vnode) => {
    markVNode(vnode);
    previous?.(vnode);
  };
}
