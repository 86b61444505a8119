// Services: the apps and the systems they call, as a diagram laid out left to right and as a table.
import { useEffect, useMemo, useState } from "preact/hooks";
import { navigate, useApi, useWidth } from "../hooks";
import type { AppEntry, ServiceEntry, Services } from "../list-types";
import { withService } from "../query";
import { formatRoute } from "../routes";
import { EXAMPLES, filter } from "../sections";
import { layoutServices, roleLabel, servicesMermaid, type MapLayout } from "../services-map";
import { setShared, useShared } from "../state";
import { MAP_ZOOMS, storage } from "../storage";
import { age, count, duration, exactTime, plural } from "../format";
import { CopyButton } from "../components/copy";
import { Empty } from "../components/empty";
import { FilterBar } from "../components/filters";
import { SearchBox } from "../components/search-box";
import { Cut, LinkRow, Num, Th } from "../components/table";
import { ListPage } from "./list-page";

const cut = (text: string, max: number) => (text.length > max ? `${text.slice(0, max - 1)}…` : text);

// Below this zoom the names (13 px) are smaller than 12 px: a diagram too wide for it opens at it
// and scrolls sideways in its box, and the user may zoom out further.
export const READABLE_ZOOM = 0.9;

// The zoom a diagram opens at: the largest at which it fits the width it has, but none at which
// its names cannot be read.
export const fittingZoom = (width: number, available: number) =>
  [...MAP_ZOOMS].reverse().find((z) => width * z <= available || z <= READABLE_ZOOM) ?? READABLE_ZOOM;

function Diagram({ layout, map }: { layout: MapLayout; map: Services }) {
  const [box, available] = useWidth();
  const [zoom, setZoom] = useState(storage.mapZoom());
  const z = zoom ?? (available ? fittingZoom(layout.width, available - 2) : 1);
  const step = (dir: number) => {
    const at = MAP_ZOOMS.indexOf(z);
    const next = MAP_ZOOMS[Math.min(MAP_ZOOMS.length - 1, Math.max(0, (at < 0 ? 4 : at) + dir))];
    storage.setMapZoom(next);
    setZoom(next);
  };
  const mermaid = useMemo(() => servicesMermaid(map), [map]);
  return (
    <section class="map" aria-label="Services diagram">
      <div class="map-tools">
        <div class="segmented" role="group" aria-label="Zoom">
          <button type="button" title="Zoom out" aria-label="Zoom out" disabled={z <= MAP_ZOOMS[0]} onClick={() => step(-1)}>−</button>
          <span class="map-zoom muted" aria-live="polite">{Math.round(z * 100)}%</span>
          <button type="button" title="Zoom in" aria-label="Zoom in" disabled={z >= MAP_ZOOMS[MAP_ZOOMS.length - 1]} onClick={() => step(1)}>+</button>
        </div>
        {layout.hidden > 0 && (
          <span class="muted small">{plural(layout.hidden, "lighter system", "lighter systems")} left out here, listed in the table</span>
        )}
        <CopyButton text={mermaid} label="Copy as Mermaid, for a README or an issue">Copy as Mermaid</CopyButton>
      </div>
      <div class="map-scroll" ref={box}>
        <svg width={Math.ceil(layout.width * z)} height={Math.ceil(layout.height * z)} viewBox={`0 0 ${layout.width} ${layout.height}`}
             role="img" aria-label={`${plural(layout.apps.length, "app", "apps")} and ${plural(layout.hosts.length, "system", "systems")} they call`}>
          <defs>
            <marker id="qb-arrow" viewBox="0 0 8 8" refX="7" refY="4" markerUnits="userSpaceOnUse" markerWidth="10" markerHeight="10"
                    orient="auto-start-reverse">
              <path class="arrow-head" d="M0,0 L8,4 L0,8 z" />
            </marker>
            <marker id="qb-arrow-failed" viewBox="0 0 8 8" refX="7" refY="4" markerUnits="userSpaceOnUse" markerWidth="10" markerHeight="10"
                    orient="auto-start-reverse">
              <path class="arrow-head failed" d="M0,0 L8,4 L0,8 z" />
            </marker>
          </defs>
          {layout.edges.map((e) => (
            <a key={e.id} href={e.href} class={`map-edge ${e.failed ? "failed" : ""}`} aria-label={e.title}>
              <title>{e.title}</title>
              <path class="edge-hit" d={e.d} />
              <path class="edge-line" d={e.d} stroke-width={e.width}
                    {...{ [e.reverse ? "marker-start" : "marker-end"]: `url(#${e.failed ? "qb-arrow-failed" : "qb-arrow"})` }} />
            </a>
          ))}
          {layout.apps.map((a) => (
            <g key={a.id} class="map-app" transform={`translate(${a.x},${a.y})`}>
              <title>{a.service}</title>
              <rect class="app-box" width={a.w} height={a.h} rx={8} />
              <text class="app-name" x={12} y={21}>{a.name}</text>
              {a.roles.map((r, i) => (
                <g key={r.role}>
                  <rect class="role-row" x={6} y={32 + i * 24} width={a.w - 12} height={22} rx={4} />
                  <text class="role-text" x={14} y={32 + i * 24 + 15}>{cut(roleLabel(r), 30)}</text>
                </g>
              ))}
            </g>
          ))}
          {layout.hosts.map((h) => (
            <a key={h.id} href={formatRoute({ name: "section", section: "traces", q: filter("peer", String(h.entry.id)) })}
               class={`map-host kind-${String(h.entry.kind)}`} aria-label={`${h.label}: ${h.detail}`}>
              <title>{`${h.entry.id}\n${plural(Number(h.entry.calls) || 0, "call", "calls")}, ${duration(Number(h.entry.total) || 0)}`}</title>
              <g transform={`translate(${h.x},${h.y})`}>
                <rect class="host-box" width={h.w} height={h.h} rx={8} />
                <rect class="host-stripe" width={4} height={h.h - 12} x={6} y={6} rx={2} />
                <text class="host-name" x={18} y={19}>{h.lines[0]}</text>
                <text class="host-detail" x={18} y={35}>{h.lines[1]}</text>
              </g>
            </a>
          ))}
        </svg>
      </div>
    </section>
  );
}

interface AppRow {
  service: string;
  roles: AppEntry[];
  traces: number;
  total: number;
  errors: number;
  last: number;
}

function appRows(apps: AppEntry[]): AppRow[] {
  const rows = new Map<string, AppRow>();
  for (const a of apps) {
    const row = rows.get(a.service) ?? { service: a.service, roles: [], traces: 0, total: 0, errors: 0, last: 0 };
    row.roles.push(a);
    row.traces += a.traces || 0;
    row.total += a.total || 0;
    row.errors += a.errors || 0;
    row.last = Math.max(row.last, a.last_seen || 0);
    rows.set(a.service, row);
  }
  return [...rows.values()];
}

const When = ({ us }: { us: number }) => (
  <td class="num">{us ? <time dateTime={new Date(us / 1000).toISOString()} title={exactTime(us)}>{age(us)}</time> : <span class="muted">—</span>}</td>
);

function ServicesTable({ map }: { map: Services }) {
  const { apps } = useShared();
  const users = new Map<string, Set<string>>();
  for (const e of map.edges) {
    const set = users.get(e.peer) ?? new Set<string>();
    set.add(e.role ? `${e.service} ${e.role}` : e.service);
    users.set(e.peer, set);
  }
  const scope = apps.length > 1;
  return (
    <table class="table" aria-label="Services">
      <thead>
        <tr><Th>Service</Th><Th>Kind</Th><Th>Role · used by</Th><Th num>Calls</Th><Th num>Time</Th><Th num>Avg</Th><Th num>Errors</Th><Th num>Last</Th></tr>
      </thead>
      <tbody>
        {appRows(map.apps).map((a) => {
          const choose = () => {
            if (scope) {
              storage.setService(a.service);
              setShared({ service: a.service });
            } else {
              navigate(formatRoute({ name: "section", section: "traces", q: filter("service", a.service) }));
            }
          };
          return (
            <tr key={`app-${a.service}`} class={`row ${a.errors ? "tone-error" : ""}`} data-row="" tabIndex={-1}
                title={scope ? `Show only ${a.service}` : undefined} onClick={choose}
                onKeyDown={(e) => e.key === "Enter" && e.target === e.currentTarget && choose()}>
              <td class="name-cell"><Cut class="mono" text={a.service || "—"} /></td>
              <td><span class="badge kind">App</span></td>
              <td class="text-cell"><Cut text={a.roles.map((r) => roleLabel({ role: r.role, runtime: r.runtime, traces: 0, errors: 0 })).join(", ")} /></td>
              <Num value={a.traces} text={count(a.traces)} />
              <Num value={a.total} text={duration(a.total)} />
              <Num value={a.traces && a.total} text={duration(a.total / Math.max(1, a.traces))} />
              <Num value={a.errors} text={count(a.errors)} />
              <When us={a.last} />
            </tr>
          );
        })}
        {map.services.map((s: ServiceEntry) => {
          const href = formatRoute({ name: "section", section: "traces", q: filter("peer", s.id) });
          return (
            <LinkRow key={`peer-${s.id}`} href={href} tone={s.errors ? "error" : ""}>
              <td class="name-cell"><a href={href} class="row-link"><Cut class="mono" text={s.id} /></a></td>
              <td><span class={`badge kind kind-${s.kind}`}>{s.kind}</span></td>
              <td class="text-cell"><Cut text={[...(users.get(s.id) ?? [])].join(", ")} /></td>
              <Num value={s.calls} text={count(s.calls)} />
              <Num value={s.total} text={duration(s.total)} />
              <Num value={s.calls && s.total} text={duration(s.total / Math.max(1, s.calls))} />
              <Num value={s.errors} text={count(s.errors)} />
              <When us={s.last_seen} />
            </LinkRow>
          );
        })}
      </tbody>
    </table>
  );
}

const EMPTY_TEXT = "Databases, caches, mail servers and brokers appear here after the first call that uses them.";

export function ServicesView({ query }: { query: string }) {
  const { service } = useShared();
  const [searchError, setSearchError] = useState<string | null>(null);
  const { data, error } = useApi<Services>("services", { q: withService(query, service) });
  useEffect(() => setSearchError(error?.kind === "search" ? error.message : null), [error]);
  const setQuery = (q: string) => navigate({ name: "section", section: "services", q: q || undefined }, true);
  const map = data && error?.kind !== "search" ? data : null;
  const layout = useMemo(() => {
    if (!map) return null;
    performance.mark("quillbrook:services-layout:start");
    const l = layoutServices(map);
    performance.measure("quillbrook:services-layout", "quillbrook:services-layout:start");
    return l;
  }, [map]);
  const rows = map ? appRows(map.apps).length + map.services.length : null;
  return (
    <ListPage id="services" auto={false}>
      <SearchBox page="services" query={query} onQuery={setQuery} example={EXAMPLES.services} error={searchError} shown={rows}
                 label="Search Services" />
      <FilterBar view="services" query={query} onQuery={setQuery} />
      {map && layout && (rows === 0
        ? <Empty icon="services" title={query ? "No services match" : "No services yet"} text={EMPTY_TEXT} />
        : (
          <>
            <Diagram layout={layout} map={map} />
            <ServicesTable map={map} />
          </>
        ))}
    </ListPage>
  );
}
