// What a view keeps with its history entry (the scroll position, the loaded pages of a list, the row
// last opened from it): an id in the entry's state names it, so that Back, Forward and Escape from a
// trace find it again, while a new visit of the same fragment starts afresh.

type EntryState = Record<string, unknown>;

export const entryState = (): EntryState => {
  const s = history.state as unknown;
  return s && typeof s === "object" ? (s as EntryState) : {};
};

export function patchEntry(patch: EntryState) {
  history.replaceState({ ...entryState(), ...patch }, "");
}

let serial = 0;

// The current entry's id, given one when it has none yet.
export function entryId(): string {
  const id = entryState().entry;
  if (typeof id === "string") return id;
  const made = `${Date.now().toString(36)}.${++serial}`;
  patchEntry({ entry: made });
  return made;
}

export function currentEntryId(): string | null {
  const id = entryState().entry;
  return typeof id === "string" ? id : null;
}
