// A grouped section ("#/endpoints", "#/tasks", ...): the overview block, then either one row per
// group (the overview view) or every trace of the section, newest first (the calls view).
import { useEffect, useMemo, useRef, useState } from "preact/hooks";
import { getJson } from "../api";
import { navigate, useApi } from "../hooks";
import { keepKnown, namesFilter, replaceChips, tokenize, withService } from "../query";
import { formatRoute } from "../routes";
import { EXAMPLES, GROUPED, type GroupedId, type GroupedSection } from "../sections";
import { listRead, needsGroups, sectionSearch, tracesSearch } from "../section-search";
import { useShared } from "../state";
import type { GroupRow, TraceRow } from "../types";
import { usePaged } from "../paged";
import { Empty } from "../components/empty";
import { FilterBar } from "../components/filters";
import { LoadOlder } from "../components/load-older";
import { RefreshControl } from "../components/refresh";
import { SearchBox } from "../components/search-box";
import { TracesTable } from "../components/traces-table";
import { GroupTable } from "./grouped-columns";
import { OverviewBlock } from "./overview";

// The since and until chips of a query: the period a group page opens with.
export const periodChips = (query: string) =>
  tokenize(query).filter((t) => t.key === "since" || t.key === "until").map((t) => t.raw).join(" ");

export function SectionHeader({ title, description, auto = true }: { title: string; description: string; auto?: boolean }) {
  return (
    <header class="page-head">
      <div>
        <h1>{title}</h1>
        <p class="muted">{description}</p>
      </div>
      <RefreshControl auto={auto} />
    </header>
  );
}

function NoRows({ section, query, service }: { section: GroupedSection; query: string; service: string }) {
  if (!query) {
    if (service) return <Empty icon={section.id} title="Nothing matches" text="It shows up after the first call." />;
    return <Empty icon={section.id} title={`No ${section.label} traffic yet`} text={`${section.noun} show up here as your app handles them.`} />;
  }
  return <Empty icon={section.id} title="Nothing matches" text="Try a broader search." />;
}

function GroupsList({ section, query, onShown }: { section: GroupedSection; query: string; onShown: (n: number | null, error: string | null) => void }) {
  const { service } = useShared();
  // The page takes the section's own filters; those of the cards test its rows.
  const list = listRead(section.id, query);
  const { data, error, loadedKey } = useApi<Record<string, GroupRow[]>>(section.id, { q: withService(list.q, service) });
  const read = data?.[section.id] ?? null;
  const rows = useMemo(() => (read && list.keep ? read.filter(list.keep) : read), [read, query]);
  useEffect(() => onShown(rows?.length ?? null, error?.kind === "search" ? error.message : null), [rows, error]);
  if (error?.kind === "search") return null;
  if (rows === null) return loadedKey === null ? <p class="loading muted">Loading…</p> : null;
  if (!rows.length) return <NoRows section={section} query={query} service={service} />;
  return <GroupTable section={section.id} rows={rows} period={periodChips(query)} />;
}

// Every trace of the section, newest first, with "Load older" for the next page.
function CallsList({ section, query, from, onShown }: { section: GroupedSection; query: string; from: string; onShown: (n: number | null, error: string | null) => void }) {
  const { service } = useShared();
  const q = withService(`${section.scope} ${query}`.trim(), service);
  const paged = usePaged<TraceRow>("traces", "traces", q, (t) => t.id);
  const { rows, error } = paged;
  useEffect(() => onShown(rows ? rows.length : null, error?.kind === "search" ? error.message : null), [rows?.length, error]);
  if (error?.kind === "search") return null;
  if (!rows) return null;
  if (!rows.length) return <NoRows section={section} query={query} service={service} />;
  return (
    <>
      <TracesTable traces={rows} from={from} label={`All ${section.all}`} />
      <LoadOlder paged={paged} label="Load older" />
    </>
  );
}

// The operation filters of a query: a type chosen in the calls view holds while they stay as it set them.
const operationChips = (query: string) => tokenize(query).filter((t) => t.key === "operation").map((t) => t.raw).join(" ");

export function GroupedView({ id, query, view, type, hash }: { id: GroupedId; query: string; view?: string; type?: string; hash: string }) {
  const section = GROUPED[id];
  const { schema, service, counts } = useShared();
  const calls = view === "calls";
  const page = calls ? "traces" : id;
  const [shown, setShown] = useState<number | null>(null);
  const [searchError, setSearchError] = useState<string | null>(null);
  // The calls view's type: the route keeps the type whose operations the operation filter names.
  const chosenType = calls && type && operationChips(query) ? type : undefined;
  const go = (q: string, nextType: string | undefined) =>
    navigate({ name: "section", section: id, q: q || undefined, view, type: nextType }, true);
  const setQuery = (q: string) => go(q, operationChips(q) === operationChips(query) ? chosenType : undefined);
  const onShown = (n: number | null, error: string | null) => {
    setShown(n);
    setSearchError(error);
  };
  // Switching views keeps the filters that the other view's page knows, under its names: a filter
  // of whole groups that the traces page lacks becomes the list of those groups.
  const switchTo = async (toCalls: boolean) => {
    if (!toCalls) {
      const own = chosenType ? replaceChips(query, ["operation"], [`type:${chosenType}`]) : query;
      return navigate({ name: "section", section: id, q: sectionSearch(id, own, Object.keys(schema?.[id] ?? {})) || undefined });
    }
    let rows: GroupRow[] | null = null;
    if (needsGroups(id, query)) {
      try {
        rows = (await getJson<Record<string, GroupRow[]>>(id, { q: withService(listRead(id, query).q, service), limit: 500 }))[id] ?? [];
      } catch {
        return; /* the view stays; the refresh control reports an agent that isn't answering */
      }
    }
    const types = tokenize(query).filter((t) => t.key === "type" && t.op === ":");
    const type = id === "graphql" && types.length === 1 && !types[0].value.includes(",") ? types[0].value : undefined;
    navigate({ name: "section", section: id, q: keepKnown(tracesSearch(id, query, rows) ?? "", Object.keys(schema?.traces ?? {})) || undefined,
               view: "calls", type });
  };
  // The traces page has no key for the operation type: the calls view filters by the names of the
  // type's operations, as the GraphQL page lists them.
  const choosing = useRef(0);
  const latest = useRef(query);
  latest.current = query;
  const chooseType = async (t: string) => {
    const ask = ++choosing.current;
    if (!calls) return setQuery(replaceChips(query, ["type"], t === "All" ? [] : [`type:${t}`]));
    if (t === "All") return go(replaceChips(query, ["operation"], []), undefined);
    try {
      const answer = await getJson<{ graphql: GroupRow[] }>("graphql", { q: withService(`type:${t}`, service), limit: 500 });
      const names = answer.graphql.map((r) => r.operation).filter((n): n is string => typeof n === "string");
      if (ask === choosing.current) go(replaceChips(latest.current, ["operation"], [namesFilter("operation", names)]), t);
    } catch {
      /* the list stays as it is; the refresh control reports an agent that isn't answering */
    }
  };
  const currentType = calls ? chosenType : tokenize(query).find((t) => t.key === "type")?.value;
  const example = calls ? section.example : EXAMPLES[id];
  // An empty section with no search is its empty page alone: no cards, charts or search to use
  // yet. The counts tell it before the list has answered.
  const none = shown === 0 || (shown === null && counts?.sections[section.countKey] === 0);
  const full = !(none && !query && !service && !searchError);
  return (
    <div class="page">
      <SectionHeader title={section.title} description={section.description} />
      {full && id === "graphql" && (
        <div class="segmented" role="group" aria-label="Operation type">
          {["All", "query", "mutation", "subscription"].map((t) => {
            const on = t === "All" ? !currentType : currentType === t;
            return (
              <button type="button" aria-pressed={on} class={on ? "on" : ""} onClick={() => void chooseType(t)}>
                {t}
              </button>
            );
          })}
        </div>
      )}
      {full && <SearchBox page={page} query={query} onQuery={setQuery} example={example} error={searchError} shown={shown}
                 label={`Search ${section.title}`} />}
      {full && <FilterBar view={calls ? (id === "endpoints" || id === "tasks" ? `calls:${id}` : `calls:other`) : `overview:${id}`}
                 query={query} onQuery={setQuery} />}
      {full && <OverviewBlock section={section} query={query} period={periodChips(query)} onQuery={setQuery} />}
      {full && <div class="tabs" role="tablist">
        <a role="tab" aria-selected={!calls} class={!calls ? "on" : ""} href={formatRoute({ name: "section", section: id, q: query || undefined })}
           onClick={(e) => { e.preventDefault(); void switchTo(false); }}>By {section.group}</a>
        <a role="tab" aria-selected={calls} class={calls ? "on" : ""} href={formatRoute({ name: "section", section: id, q: query || undefined, view: "calls" })}
           onClick={(e) => { e.preventDefault(); void switchTo(true); }}>All {section.all}</a>
      </div>}
      {calls
        ? <CallsList section={section} query={query} from={hash} onShown={onShown} />
        : <GroupsList section={section} query={query} onShown={onShown} />}
    </div>
  );
}
