// Bidirectional control characters (embeddings, overrides and isolates) reorder the text that
// follows them: "/rlo/\u202Egnp.exe" reads as "/rlo/exe.png". A value from a trace is shown with
// each of them as a visible mark, "<U+202E>", so that what is read is what was stored. Only what
// is shown changes: values copied, searched for or sent to the API stay as they are. Plain text
// functions only: the widget uses them without Preact.

const CONTROL = /[\u202A-\u202E\u2066-\u2069]/;
const CONTROLS = /[\u202A-\u202E\u2066-\u2069]/g;

export const hasBidi = (text: string) => CONTROL.test(text);

// "<U+202E>" for U+202E.
export const bidiMark = (c: string) => `<U+${(c.codePointAt(0) ?? 0).toString(16).toUpperCase().padStart(4, "0")}>`;

// The text with each control as its mark, for places that hold plain text only: attributes, a
// document's title, the label of an <option>.
export const markBidi = (text: string) => (hasBidi(text) ? text.replace(CONTROLS, bidiMark) : text);

// The text cut into runs of plain text and marks, for places that can style the marks.
export function bidiRuns(text: string): { text: string; mark: boolean }[] {
  const runs: { text: string; mark: boolean }[] = [];
  let from = 0;
  for (const m of text.matchAll(CONTROLS)) {
    const at = m.index ?? 0;
    if (at > from) runs.push({ text: text.slice(from, at), mark: false });
    runs.push({ text: bidiMark(m[0]), mark: true });
    from = at + m[0].length;
  }
  if (from < text.length) runs.push({ text: text.slice(from), mark: false });
  return runs;
}

export const MARK_CLASS = "bidi-mark";
