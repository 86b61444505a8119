// The search palette (⌘K): open a trace by id, or find traces, endpoints, issues and sections.
import { useEffect, useLayoutEffect, useRef, useState } from "preact/hooks";
import { getJson, isAbort } from "../api";
import { useDebounced, navigate } from "../hooks";
import { keepKnown, tokenize, withService } from "../query";
import { formatRoute, isTraceId } from "../routes";
import { GROUPED, LISTS, callSection, callSystem } from "../sections";
import { getShared, useShared } from "../state";
import type { GroupRow, IssueRow, Schema, TracePage, TraceRow } from "../types";
import { age, duration } from "../format";
import { KindBadge, MethodBadge } from "./badges";

interface Entry {
  key: string;
  href: string;
  group: string;
  main: preact.ComponentChildren;
  side?: string;
}

export function sectionEntries(counts = getShared().counts): [string, string][] {
  const entries: [string, string][] = Object.values(GROUPED).map((s) => [s.label, `#/${s.id}`]);
  entries.push(["Services", "#/services"]);
  for (const s of counts?.sections.systems ?? []) {
    entries.push([callSystem(s.system, s.family, s.label).label, `#/calls/${callSection(s.system)}`]);
  }
  for (const id of ["logs", "mails", "errors", "issues", "traces"]) entries.push([LISTS[id].label, `#/${id}`]);
  return entries;
}

// The part of a palette text that a page of the search schema knows: its free text and the filters
// of its keys; null when nothing is left, or when the text has filters and the schema is not
// known yet (a page answers a key it does not know with an error).
export function textFor(page: string, text: string, schema: Schema | null): string | null {
  const tokens = tokenize(text);
  if (!tokens.some((t) => t.key !== undefined)) return text;
  const keys = schema?.[page];
  if (!keys) return null;
  const kept = keepKnown(text, Object.keys(keys));
  return kept === "" ? null : kept;
}

function traceEntry(t: TraceRow): Entry {
  return {
    key: t.id, href: formatRoute({ name: "trace", id: t.id }), group: "Traces",
    main: <>{t.method ? <MethodBadge method={t.method} /> : <KindBadge kind={t.kind} />} <span class="mono cut">{t.path ?? t.name}</span></>,
    side: `${duration(t.duration)} · ${age(t.start)}`,
  };
}

// `outside`: everything but a trace opens in the full console in a new tab (the widget's panel).
export function Palette({ onClose, outside }: { onClose: () => void; outside?: boolean }) {
  const { service, counts } = useShared();
  const [text, setText] = useState("");
  const [entries, setEntries] = useState<Entry[] | null>(null);
  const [active, setActive] = useState(0);
  const typed = useDebounced(text.trim(), 150);
  const dialog = useRef<HTMLDialogElement>(null);

  // Open in the render that mounts it, so that keys typed right after the shortcut land in it.
  useLayoutEffect(() => {
    dialog.current?.showModal();
  }, []);

  useEffect(() => {
    setActive(0);
    if (!typed) {
      setEntries(null);
      return;
    }
    if (isTraceId(typed.toUpperCase())) {
      const id = typed.toUpperCase();
      setEntries([{ key: id, href: formatRoute({ name: "trace", id }), group: "Trace", main: `Open trace ${id}` }]);
      return;
    }
    const abort = new AbortController();
    const soft = <T,>(p: Promise<T>) => p.catch((e) => (isAbort(e) ? Promise.reject(e) : null));
    // Each page gets the part of the text it knows; a page left with nothing is not asked.
    const ask = <T,>(page: string, limit: number): Promise<T | null> => {
      const q = textFor(page, typed, getShared().schema);
      return q === null ? Promise.resolve(null) : soft(getJson<T>(page, { q: withService(q, service), limit }, abort.signal));
    };
    Promise.all([
      ask<TracePage>("traces", 8),
      ask<{ endpoints: GroupRow[] }>("endpoints", 4),
      ask<{ issues: IssueRow[] }>("issues", 4),
    ]).then(([traces, endpoints, issues]) => {
      const list: Entry[] = (traces?.traces ?? []).map(traceEntry);
      list.push({ key: "search-all", href: formatRoute({ name: "section", section: "traces", q: typed }), group: "Search",
                  main: `Search all traces for ${typed}` });
      for (const e of endpoints?.endpoints ?? []) {
        const key = `${e.method} ${e.route}`;
        list.push({ key: `e-${key}`, href: formatRoute({ name: "group", section: "endpoints", key }), group: "Endpoints",
                    main: <><MethodBadge method={String(e.method)} /> <span class="mono cut">{String(e.route)}</span></> });
      }
      for (const i of issues?.issues ?? []) {
        list.push({ key: `i-${i.fingerprint}`, group: i.kind === "error" ? "Errors" : "Issues",
                    href: formatRoute({ name: "issue", fingerprint: i.fingerprint, in: i.kind === "error" ? "errors" : undefined }),
                    main: <span class="cut">{i.title}</span> });
      }
      const lower = typed.toLowerCase();
      for (const [label, href] of sectionEntries(counts)) {
        if (label.toLowerCase().includes(lower)) list.push({ key: `s-${href}`, href, group: "Go to", main: label });
      }
      setEntries(list);
    }, () => undefined);
    return () => abort.abort();
  }, [typed, service]);

  const open = (e: Entry) => {
    onClose();
    if (outside && !e.href.startsWith("#/t/")) window.open(new URL(e.href, location.href).toString(), "_blank", "noopener");
    else navigate(e.href);
  };
  const list = entries ?? [];
  const noMatch = entries !== null && list.every((e) => e.key === "search-all");
  return (
    <dialog ref={dialog} class="palette" aria-labelledby="palette-title" onClose={onClose}
            onClick={(e) => e.target === dialog.current && dialog.current?.close()}>
      <div class="palette-body">
        <h2 id="palette-title">Search traces</h2>
        <p class="muted small">A trace id, a name, a path or a search with filters</p>
        <input class="palette-input" type="text" autofocus spellcheck={false} autocomplete="off"
               placeholder="Trace id, name, path, or a search: status>=500, task:send_*"
               aria-label="Search traces" value={text}
               onInput={(e) => setText((e.target as HTMLInputElement).value)}
               onKeyDown={(e) => {
                 if (e.key === "ArrowDown") setActive((a) => Math.min(list.length - 1, a + 1));
                 else if (e.key === "ArrowUp") setActive((a) => Math.max(0, a - 1));
                 else if (e.key === "Enter" && list[active]) open(list[active]);
                 else return;
                 e.preventDefault();
               }} />
        <ul class="palette-list" role="listbox" aria-label="Results">
          {noMatch && <li class="muted palette-none">No traces match.</li>}
          {list.map((e, i) => (
            <li key={e.key} role="option" aria-selected={i === active} class={i === active ? "active" : ""}>
              <a href={e.href} onClick={(ev) => { ev.preventDefault(); open(e); }} onMouseEnter={() => setActive(i)}>
                <span class="palette-group muted">{e.group}</span>
                <span class="palette-main">{e.main}</span>
                {e.side && <span class="muted small">{e.side}</span>}
              </a>
            </li>
          ))}
        </ul>
      </div>
    </dialog>
  );
}
