// Rows and boxes that would read alike: the facts that tell them apart, and cuts of long names that
// keep the part where they differ in view.

// The groups of two or more items whose shown texts are equal, each in the items' order.
function alikeGroups<T>(items: T[], shown: (item: T) => string): number[][] {
  const by = new Map<string, number[]>();
  items.forEach((item, i) => {
    const key = shown(item);
    const group = by.get(key);
    if (group) group.push(i);
    else by.set(key, [i]);
  });
  return [...by.values()].filter((g) => g.length > 1);
}

// The items that read like another item.
export const readAlike = <T>(items: T[], shown: (item: T) => string): T[] =>
  alikeGroups(items, shown).flat().sort((a, b) => a - b).map((i) => items[i]);

// For items whose shown texts are equal, the facts (tried in order) that tell them apart: each item
// of such a group gets the values of the facts that differ within the group, until the group reads
// apart or the facts run out; empty values are left out. Items that read apart already get none.
export function tellApart<T>(items: T[], shown: (item: T) => string, facts: ((item: T) => string)[]): string[][] {
  const added = items.map(() => [] as string[]);
  for (const group of alikeGroups(items, shown)) {
    const told = (i: number) => added[i].join("\u0000");
    for (const fact of facts) {
      if (new Set(group.map(told)).size === group.length) break;
      const values = group.map((i) => fact(items[i]));
      if (new Set(values).size < 2) continue;
      group.forEach((i, j) => added[i].push(values[j]));
    }
  }
  return added.map((a) => a.filter(Boolean));
}

// Where each text parts from the others of its group (texts with equal group keys): the length of
// the longest start it shares with another text of the group, or -1 when it shares none with any.
// Sorted, a text's longest shared start is with a neighbour.
function partingPlaces(texts: string[][], groups: string[]): number[] {
  const out = texts.map(() => -1);
  const order = texts.map((_, i) => i).sort((a, b) => {
    if (groups[a] !== groups[b]) return groups[a] < groups[b] ? -1 : 1;
    const x = texts[a].join("");
    const y = texts[b].join("");
    return x < y ? -1 : x > y ? 1 : 0;
  });
  const shared = (a: string[], b: string[]) => {
    let n = 0;
    while (n < a.length && n < b.length && a[n] === b[n]) n++;
    return n;
  };
  for (let k = 1; k < order.length; k++) {
    const [a, b] = [order[k - 1], order[k]];
    if (groups[a] !== groups[b]) continue;
    const n = shared(texts[a], texts[b]);
    out[a] = Math.max(out[a], n);
    out[b] = Math.max(out[b], n);
  }
  return out;
}

const SEPARATOR = /[\s.·:/\\\-_@,|=]/u;
// A plain cut at the end shows at least this many characters from where a text parts from another.
const SEEN = 6;
// How far back from that place a cut looks for the start of the word it falls in.
const WORD_BACK = 12;
// Below this many characters a cut keeps the start alone: two cuts would leave nothing to read.
const SHORTEST_MIDDLE = 12;

// One text of at most `max` characters (code points), "…" standing for what is left out, with the
// characters from `at` on in view: cut at the end when they are, else the start, "…" and the text
// from the word that holds `at` (and, room left, what comes before it).
export function cutAround(text: string, max: number, at = 0): string {
  const chars = [...text];
  if (chars.length <= max) return text;
  if (at + SEEN <= max - 1 || max < SHORTEST_MIDDLE) return `${chars.slice(0, max - 1).join("")}…`;
  let from = at;
  while (from > 0 && at - from < WORD_BACK && !SEPARATOR.test(chars[from - 1])) from--;
  if (from > 0 && !SEPARATOR.test(chars[from - 1])) from = at;
  const head = Math.min(from, Math.floor((max - 2) / 3));
  const room = max - head - 1;
  let tail: string[];
  if (chars.length - from > room) {
    tail = [...chars.slice(from, from + room - 1), "…"];
  } else {
    // Room to spare: the text before the word too, from the start of a word when one begins near.
    let start = chars.length - room;
    for (let k = start; k < Math.min(from, start + WORD_BACK / 2) && !SEPARATOR.test(chars[start - 1]); k++) {
      if (SEPARATOR.test(chars[k]) && !SEPARATOR.test(chars[k + 1] ?? " ")) {
        start = k + 1;
        break;
      }
    }
    tail = chars.slice(start);
  }
  const kept = chars.slice(0, head).join("").replace(/[\s·]+$/u, "");
  return `${kept}…${tail.join("")}`;
}

// Texts cut to at most `max` characters each, every text keeping in view where it parts from the
// other texts of its group (`groups`: one key per text; all one group without it).
export function cutApart(texts: string[], max: number, groups?: string[]): string[] {
  const chars = texts.map((t) => [...t]);
  const at = partingPlaces(chars, groups ?? texts.map(() => ""));
  return texts.map((t, i) => cutAround(t, max, Math.max(0, at[i])));
}

export interface ApartLabel {
  text: string; // at most `max` characters; "" for an item that reads apart already
  whole: string; // uncut, for a title
}

// What tells each item apart from the items that would read alike (`tellApart`), as one line of at
// most `max` characters that keeps where it parts from theirs in view.
export function apartLabels<T>(items: T[], shown: (item: T) => string, facts: ((item: T) => string)[], max: number): ApartLabel[] {
  const told = tellApart(items, shown, facts).map((values) => values.join(" · "));
  const cut = cutApart(told, max, items.map(shown));
  return told.map((whole, i) => ({ text: whole ? cut[i] : "", whole }));
}
