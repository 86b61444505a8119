// The filter buttons under a search box. Each button owns some chips of the query and rewrites
// them: a single choice, several values joined by ",", or chips that toggle one by one.
import { useLayoutEffect, useRef, useState } from "preact/hooks";
import type { ComponentChildren } from "preact";
import { TIME_PRESETS, localIso, period, timeLabel, tokenize, type Token } from "../query";
import { ISSUE_KINDS, callSystem, filter } from "../sections";
import { useShared } from "../state";
import type { Values } from "../types";

export interface Option {
  label: string;
  chips: string[]; // single and toggle buttons
  value?: string; // multi buttons
}

export type FilterDef =
  | { kind: "time"; verb: string }
  | { kind: "single"; label: string; heading?: string; owns: (t: Token) => boolean; options: Option[] }
  | { kind: "toggle"; label: string; options: Option[] }
  | { kind: "multi"; label: string; key: string; options: Option[] | ((values: Values | null) => Option[]) };

const opts = (values: string[], labels: Record<string, string> = {}): Option[] =>
  values.map((v) => ({ label: labels[v] ?? v, chips: [], value: v }));
const fromValues = (name: string) => (values: Values | null) => {
  const list = values?.[name];
  return opts(Array.isArray(list) ? list.filter((v): v is string => typeof v === "string") : []);
};
const keyed = (key: string) => (t: Token) => t.key === key;

const TIME = (verb: string): FilterDef => ({ kind: "time", verb });
const STATUS: FilterDef = {
  kind: "single", label: "Status", owns: keyed("status"),
  options: [2, 3, 4, 5].map((n) => ({ label: `${n}xx`, chips: [`status>=${n}00`, `status<${n + 1}00`] })),
};
const METHOD: FilterDef = { kind: "multi", label: "Method", key: "method", options: opts(["GET", "POST", "PUT", "PATCH", "DELETE"]) };
const ROUTE: FilterDef = { kind: "multi", label: "Route", key: "route", options: fromValues("route") };
const DURATION: FilterDef = {
  kind: "single", label: "Duration", heading: "Slower than", owns: keyed("duration"),
  options: [["100 ms", "100ms"], ["500 ms", "500ms"], ["1 s", "1s"]].map(([l, v]) => ({ label: l, chips: [`duration>${v}`] })),
};
const ISSUE_VALUES = ["issues", ...ISSUE_KINDS.map(([k]) => k)];
const ISSUE: FilterDef = {
  kind: "single", label: "Issue", owns: (t) => t.key === "has" && ISSUE_VALUES.includes(t.value),
  options: [{ label: "Any", chips: ["has:issues"] }, ...ISSUE_KINDS.map(([k, l]) => ({ label: l, chips: [`has:${k}`] }))],
};
const CONTAINS: FilterDef = {
  kind: "toggle", label: "Contains",
  options: [{ label: "Logs", chips: ["has:logs"] }, { label: "Emails", chips: ["has:mail"] }],
};
const TASK: FilterDef = { kind: "multi", label: "Task", key: "task", options: fromValues("task") };
const STATE: FilterDef = { kind: "multi", label: "State", key: "state", options: opts(["success", "failure", "retry"]) };
const QUEUE: FilterDef = { kind: "multi", label: "Queue", key: "queue", options: fromValues("queue") };

// The buttons of each view, by the view's name; a calls section of a system that the console has
// no entry for takes its operations and its Via button from the family the counts give it.
export function filtersFor(view: string, family = ""): FilterDef[] {
  if (view.startsWith("calls/")) {
    const system = callSystem(view.slice(6), family);
    const defs: FilterDef[] = [
      TIME("Called"),
      { kind: "multi", label: system.target, key: "target",
        options: (v) => opts(v?.targets?.[system.system === "http.client" ? "http" : system.system] ?? []) },
      { kind: "multi", label: "Operation", key: "op",
        options: (v) => opts(v?.ops?.[system.system === "http.client" ? "http" : system.system] ?? system.ops) },
      { kind: "toggle", label: "Outcome", options: [{ label: "Failed", chips: ["failed:true"] }] },
    ];
    if (system.family === "redis") {
      defs.push({ kind: "multi", label: "Via", key: "via",
        options: opts(["direct", "cache", "task"], { direct: "The app", cache: "A cache", task: "A task queue" }) });
    }
    return defs;
  }
  switch (view) {
    case "traces":
    case "calls:endpoints":
      return [TIME("Started"), STATUS, METHOD, ROUTE, DURATION, ISSUE, CONTAINS];
    case "logs":
      return [TIME("Logged"), { kind: "multi", label: "Level", key: "level", options: opts(["debug", "info", "warning", "error", "critical"]) },
        { kind: "multi", label: "Logger", key: "logger", options: fromValues("logger") }, ROUTE];
    case "errors":
      return [TIME("Last seen"), ROUTE];
    case "issues":
      return [{ kind: "multi", label: "Type", key: "kind",
        options: ISSUE_KINDS.filter(([k]) => k !== "error").map(([k, l]) => ({ label: l, chips: [], value: k })) },
        TIME("Last seen"), ROUTE];
    case "overview:endpoints":
      return [TIME("Called"), METHOD, ROUTE];
    case "overview:tasks":
      return [TIME("Ran"), TASK, STATE, QUEUE, { kind: "multi", label: "System", key: "system",
        options: opts(["celery", "dramatiq", "rq", "django"], { rq: "RQ", django: "Django Tasks" }) }];
    case "mails":
      return [TIME("Sent")];
    case "overview:rpc":
      return [TIME("Called"), { kind: "multi", label: "Method", key: "rpc", options: fromValues("rpc") },
        { kind: "multi", label: "System", key: "system", options: opts(["grpc"]) }];
    case "overview:jobs":
      return [TIME("Ran"), { kind: "multi", label: "Job", key: "job", options: fromValues("job") },
        { kind: "multi", label: "Source", key: "source",
          options: opts(["manage.py", "custom"], { "manage.py": "Django command", custom: "Traced in code" }) }];
    case "overview:graphql":
      return [TIME("Called"), { kind: "multi", label: "Type", key: "type", options: opts(["query", "mutation", "subscription"]) }];
    case "overview:websockets":
      return [TIME("Handled"), { kind: "multi", label: "Event", key: "event", options: opts(["connect", "receive", "disconnect"]) }];
    case "services":
      return [TIME("Called"), { kind: "multi", label: "Kind", key: "kind", options: opts(["app", "database", "cache", "mail", "queue", "http"]) },
        { kind: "multi", label: "Role", key: "role", options: opts(["web", "worker", "command"]) }];
    case "calls:tasks":
      return [TIME("Started"), TASK, STATE, QUEUE, DURATION, ISSUE];
    default: // the calls views of graphql, websockets, jobs and rpc
      return [TIME("Started"), DURATION, ISSUE, CONTAINS];
  }
}

// Rewrites the chips that `owns` picks: they go, `added` comes at the end.
export function rewrite(query: string, owns: (t: Token) => boolean, added: string[]): string {
  return [...tokenize(query).filter((t) => !owns(t)).map((t) => t.raw), ...added].join(" ");
}

function Menu({ label, active, children }: { label: string; active: boolean; children: (close: () => void) => ComponentChildren }) {
  const [open, setOpen] = useState(false);
  const root = useRef<HTMLDivElement>(null);
  // Listening from the render that opens the menu: an Escape a frame later must already close it.
  useLayoutEffect(() => {
    if (!open) return;
    const outside = (e: MouseEvent) => root.current && !root.current.contains(e.target as Node) && setOpen(false);
    const escape = (e: KeyboardEvent) => e.key === "Escape" && setOpen(false);
    document.addEventListener("mousedown", outside);
    document.addEventListener("keydown", escape);
    return () => {
      document.removeEventListener("mousedown", outside);
      document.removeEventListener("keydown", escape);
    };
  }, [open]);
  return (
    <div class="menu" ref={root}>
      <button type="button" class={`filter-button ${active ? "active" : ""}`} aria-haspopup="true" aria-expanded={open}
              onClick={() => setOpen(!open)}>
        {label} <span class="caret" aria-hidden="true">▾</span>
      </button>
      {open && <div class="menu-pop" role="menu">{children(() => setOpen(false))}</div>}
    </div>
  );
}

const dateInput = (us: number | undefined) => {
  if (us === undefined) return "";
  return localIso(us / 1000).slice(0, 16);
};

function TimeButton({ verb, query, onQuery }: { verb: string; query: string; onQuery: (q: string) => void }) {
  const { since, until } = period(query);
  const absolute = (v?: string) => (v && !/^\d+[smhd]$/.test(v) && !Number.isNaN(Date.parse(v)) ? Date.parse(v) * 1000 : undefined);
  const [from, setFrom] = useState(dateInput(absolute(since)));
  const [to, setTo] = useState(dateInput(absolute(until)));
  const owns = (t: Token) => t.key === "since" || t.key === "until";
  const label = timeLabel(query);
  return (
    <Menu label={label} active={label !== "Time"}>
      {(close) => (
        <div class="time-menu">
          <p class="menu-heading">{verb} within</p>
          {TIME_PRESETS.map(([name, value]) => (
            <button type="button" role="menuitemradio" aria-checked={since === value && until === undefined} class="menu-item"
                    onClick={() => { onQuery(rewrite(query, owns, [`since:${value}`])); close(); }}>
              {name}
            </button>
          ))}
          <div class="range">
            <label>From <input type="datetime-local" value={from} onInput={(e) => setFrom((e.target as HTMLInputElement).value)} /></label>
            <label>To <input type="datetime-local" value={to} onInput={(e) => setTo((e.target as HTMLInputElement).value)} /></label>
          </div>
          <div class="menu-actions">
            <button type="button" onClick={() => { onQuery(rewrite(query, owns, [])); close(); }}>Any time</button>
            <button type="button" class="primary" onClick={() => {
              const chips = [];
              if (from) chips.push(`since:${localIso(new Date(from).getTime())}`);
              if (to) chips.push(`until:${localIso(new Date(to).getTime())}`);
              onQuery(rewrite(query, owns, chips));
              close();
            }}>Apply range</button>
          </div>
        </div>
      )}
    </Menu>
  );
}

function FilterButton({ def, query, onQuery }: { def: FilterDef; query: string; onQuery: (q: string) => void }) {
  const { values } = useShared();
  const raws = new Set(tokenize(query).map((t) => t.raw));
  if (def.kind === "time") return <TimeButton verb={def.verb} query={query} onQuery={onQuery} />;
  if (def.kind === "single") {
    const current = def.options.find((o) => o.chips.every((c) => raws.has(c)));
    return (
      <Menu label={current ? `${def.label}: ${current.label}` : def.label} active={!!current}>
        {(close) => (
          <>
            {def.heading && <p class="menu-heading">{def.heading}</p>}
            {def.options.map((o) => (
              <button type="button" role="menuitemradio" aria-checked={o === current} class="menu-item"
                      onClick={() => { onQuery(rewrite(query, def.owns, o === current ? [] : o.chips)); close(); }}>
                {o.label}
              </button>
            ))}
          </>
        )}
      </Menu>
    );
  }
  if (def.kind === "toggle") {
    const on = def.options.filter((o) => o.chips.every((c) => raws.has(c)));
    return (
      <Menu label={on.length ? `${def.label}: ${on.map((o) => o.label).join(", ")}` : def.label} active={on.length > 0}>
        {() => def.options.map((o) => (
          <label class="menu-item check">
            <input type="checkbox" checked={on.includes(o)}
                   onChange={() => onQuery(rewrite(query, (t) => o.chips.includes(t.raw), on.includes(o) ? [] : o.chips))} />
            {o.label}
          </label>
        ))}
      </Menu>
    );
  }
  const options = typeof def.options === "function" ? def.options(values) : def.options;
  const chosen = tokenize(query).filter((t) => t.key === def.key && t.op === ":").flatMap((t) => t.value.split(",")).filter(Boolean);
  const labelOf = (v: string) => options.find((o) => o.value === v)?.label ?? v;
  const set = (next: string[]) =>
    onQuery(rewrite(query, (t) => t.key === def.key && t.op === ":", next.length ? [filter(def.key, next.join(","))] : []));
  return (
    <Menu label={chosen.length ? `${def.label}: ${chosen.map(labelOf).join(", ")}` : def.label} active={chosen.length > 0}>
      {() => (
        <div class="multi">
          {options.length === 0 && <p class="menu-heading">Nothing stored yet</p>}
          {options.map((o) => (
            <label class="menu-item check">
              <input type="checkbox" checked={chosen.includes(o.value ?? "")}
                     onChange={() => set(chosen.includes(o.value ?? "") ? chosen.filter((c) => c !== o.value) : [...chosen, o.value ?? ""])} />
              <span class={def.key === "route" || def.key === "task" ? "mono" : ""}>{o.label}</span>
            </label>
          ))}
        </div>
      )}
    </Menu>
  );
}

export function FilterBar({ view, family, query, onQuery, extra }: {
  view: string; family?: string; query: string; onQuery: (q: string) => void; extra?: ComponentChildren;
}) {
  return (
    <div class="filters" role="toolbar" aria-label="Filters">
      {filtersFor(view, family).map((def, i) => <FilterButton key={`${view}-${i}`} def={def} query={query} onQuery={onQuery} />)}
      {extra}
    </div>
  );
}

