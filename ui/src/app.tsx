// The console: the shell around the view that the fragment names, the shared reads (counts, search
// box values, schema, apps) and the keys that work everywhere.
import { useEffect, useLayoutEffect, useRef, useState } from "preact/hooks";
import { ApiError, getJson } from "./api";
import { leaveTrace, pendingReads, useRoute } from "./hooks";
import { sameListOpened, type Route } from "./routes";
import { GROUPED_IDS, type GroupedId } from "./sections";
import { readFailed, readStarted, readSucceeded } from "./freshness";
import { entryState, patchEntry } from "./history-entry";
import { holdRestored, pauseHolding } from "./hold-place";
import { getShared, setShared, useShared } from "./state";
import { storage } from "./storage";
import type { Counts, Schema, ServicesMap, Values } from "./types";
import { ClearDialog } from "./components/clear-dialog";
import { Palette } from "./components/palette";
import { Shell } from "./components/shell";
import { CallsView } from "./views/calls";
import { GroupPage } from "./views/group-page";
import { GroupedView } from "./views/grouped";
import { IssueView } from "./views/issue";
import { IssuesListView } from "./views/issues-list";
import { LogsView } from "./views/logs";
import { MailsView } from "./views/mails";
import { SearchView } from "./views/search";
import { ServicesView } from "./views/services";
import { TraceView } from "./views/trace";

const failureText = (e: unknown) => (e instanceof ApiError ? e.message : String(e));

// The distinct services of the apps, by name.
export const appNames = (map: ServicesMap) =>
  [...new Set(map.apps.map((a) => a.service).filter((s): s is string => typeof s === "string" && s !== ""))].sort();

// Runs a read unless one of the same key is still under way: on a store slower than the refresh
// period, a tick that comes while a read is still running is skipped, as the views' reads are,
// instead of piling up reads of the same thing.
function useOneAtATime() {
  const running = useRef(new Set<string>());
  return (key: string, read: () => Promise<unknown>) => {
    if (running.current.has(key)) return;
    running.current.add(key);
    read().finally(() => running.current.delete(key));
  };
}

function useSharedReads() {
  const { tick, service, refresh } = useShared();
  const once = useOneAtATime();
  useEffect(() => {
    getJson<Schema>("search").then((schema) => setShared({ schema }), () => undefined);
  }, []);
  useEffect(() => {
    if (!refresh) return;
    const timer = setInterval(() => {
      if (document.visibilityState === "visible") setShared({ tick: getShared().tick + 1 });
    }, refresh);
    return () => clearInterval(timer);
  }, [refresh]);
  useEffect(() => {
    once(`counts\n${service}`, () => {
      const began = readStarted("counts", true);
      return getJson<Counts>("counts", { service }).then((counts) => {
        if (getShared().service === service) setShared({ counts });
        readSucceeded("counts", true, began);
      }, (e) => readFailed("counts", true, failureText(e)));
    });
  }, [tick, service]);
  const third = Math.floor(tick / 3);
  useEffect(() => {
    const load = () => {
      once(`values\n${service}`, () => getJson<Values>("values", { service }).then((values) => {
        if (getShared().service === service) setShared({ values });
      }, () => undefined));
      once("apps", () => getJson<ServicesMap>("services", { q: "kind:app" }).then((map) => {
        const apps = appNames(map);
        const patch: { apps: string[]; service?: string } = { apps };
        if (getShared().service && !apps.includes(getShared().service)) {
          storage.setService("");
          patch.service = "";
        }
        setShared(patch);
      }, () => undefined));
    };
    // The first time, the view's own reads go first: the suggestions and the apps can wait until
    // the page is idle.
    if (third > 0 || typeof requestIdleCallback !== "function") return load();
    const idle = requestIdleCallback(load, { timeout: 1000 });
    return () => cancelIdleCallback(idle);
  }, [third, service]);
}

// The scroll position of a list is kept with its history entry and restored on the way back,
// tried for 1.5 s and, while the view's reads are still under way (a slow store), for up to 10 s,
// until the user moves the page. Meanwhile the holding of rows in place (hold-place.ts) and the
// browser's scroll anchoring are off, or content that arrives above the rows would move the page
// away from the restored position. A scroll event belongs to the view that was scrolled: the
// one that fires while the next view replaces it (the page shrinking to the top as the old view
// goes) would otherwise be written into the entry that the user came back to, before its position
// is read. So a position is written only for the fragment it was taken under, and not while the
// restore is under way. Opening or closing a row in place changes only the fragment: the page
// stays where it is.
// The row last opened (clicked, or Enter), or else the link last followed, is kept with the entry
// too, and gets the focus back once it is in the page again, so that j and k go on from the row,
// and Tab from the link. Until the page is scrolled again, the restore puts that row or link back
// where it was on screen rather than at the saved position, and holds it there while the rest of
// the page comes in.
const USER_MOVES = ["wheel", "touchstart", "keydown", "mousedown"] as const;

const rowsOfList = () => [...document.querySelectorAll<HTMLElement>("main [data-row]")];

function useScrollMemory(hash: string) {
  const shown = useRef<string | null>(null);
  useLayoutEffect(() => {
    if ("scrollRestoration" in history) history.scrollRestoration = "manual";
    const remember = (e: Event) => {
      if (e instanceof KeyboardEvent && e.key !== "Enter") return;
      const target = e.target instanceof Element ? e.target : null;
      const row = target?.closest<HTMLElement>("main [data-row]");
      const a = target?.closest("main a[href]");
      const key = row?.dataset.key;
      const link = a?.getAttribute("href");
      if (key) patchEntry({ focus: key, link: null, top: row!.getBoundingClientRect().top });
      else if (link) patchEntry({ focus: null, link, top: a!.getBoundingClientRect().top });
    };
    document.addEventListener("click", remember, true);
    document.addEventListener("keydown", remember, true);
    return () => {
      document.removeEventListener("click", remember, true);
      document.removeEventListener("keydown", remember, true);
    };
  }, []);
  useEffect(() => {
    const inPlace = shown.current !== null && sameListOpened(shown.current, hash);
    shown.current = hash;
    const state = entryState();
    const saved = typeof state.scroll === "number" ? state.scroll : 0;
    const focusKey = typeof state.focus === "string" ? state.focus : null;
    const link = focusKey === null && typeof state.link === "string" ? state.link : null;
    // Where on screen the row or link was when it was opened: put back there rather than at the
    // saved scroll position, which rows added above it since would make point elsewhere.
    const top = typeof state.top === "number" ? state.top : null;
    let timer: number | undefined;
    let restoring = false;
    let focusing = focusKey !== null || link !== null;
    let resume = () => {};
    let moved = false;
    // A user's move ends the restore at once, so that the scroll it makes is the place remembered,
    // and gives the place the user moved to back to the holding of rows and the browser's anchoring.
    const onMove = () => {
      moved = true;
      restoring = false;
      resume();
    };
    const opened = (): HTMLElement | null => {
      if (link !== null) return [...document.querySelectorAll<HTMLElement>("main a[href]")].find((e) => e.getAttribute("href") === link) ?? null;
      return focusKey === null ? null : rowsOfList().find((r) => r.dataset.key === focusKey) ?? null;
    };
    const giveFocus = (el: HTMLElement) => {
      focusing = false;
      if (link === null) for (const r of rowsOfList()) r.tabIndex = r === el ? 0 : -1;
      el.focus({ preventScroll: true });
    };
    if (inPlace) {
      // A row opened or closed in place: nothing to restore.
    } else if (saved || focusing) {
      restoring = saved > 0;
      if (restoring) resume = pauseHolding();
      else window.scrollTo(0, 0);
      const until = Date.now() + 1500;
      const latest = Date.now() + 10000;
      // A page fills in over several reads, one started by another's answer, and a busy machine
      // renders them late: the restore gives up only once the page has stopped growing for a while
      // with no read in flight, rather than at a fixed time that a slow machine overshoots.
      let height = document.documentElement.scrollHeight;
      let grewAt = Date.now();
      const attempt = () => {
        const now = Date.now();
        const h = document.documentElement.scrollHeight;
        if (h !== height || pendingReads() > 0) {
          height = h;
          grewAt = now;
        }
        const el = moved || !(focusing || (restoring && top !== null)) ? null : opened();
        if (el && focusing) giveFocus(el);
        // Again at every attempt until the page settles, not only until first reached: content that
        // comes in above the place later (a card, a slow read) would otherwise push it out of view.
        // Once the row or link is back, the holding keeps it in its place between attempts.
        if (restoring && el && top !== null) {
          const by = el.getBoundingClientRect().top - top;
          if (Math.abs(by) >= 1) window.scrollBy(0, by);
          holdRestored(el);
        } else if (restoring) {
          window.scrollTo(0, saved);
        }
        const settled = now >= until && now - grewAt >= 1000;
        if (moved || now >= latest || settled) {
          restoring = false;
          focusing = false;
        }
        if (restoring || focusing || now < until || (!settled && now < latest)) timer = window.setTimeout(attempt, 100);
        else resume();
      };
      for (const type of USER_MOVES) window.addEventListener(type, onMove, { passive: true, capture: true });
      attempt();
    } else {
      window.scrollTo(0, 0);
    }
    let pending = 0;
    const onScroll = () => {
      if (restoring) return;
      cancelAnimationFrame(pending);
      pending = requestAnimationFrame(() => {
        if (location.hash !== hash || restoring) return;
        // The page has moved since the row was opened: its place on screen no longer tells where.
        patchEntry({ scroll: window.scrollY, top: null });
      });
    };
    window.addEventListener("scroll", onScroll, { passive: true });
    return () => {
      clearTimeout(timer);
      resume();
      cancelAnimationFrame(pending);
      window.removeEventListener("scroll", onScroll);
      for (const type of USER_MOVES) window.removeEventListener(type, onMove, { capture: true });
    };
  }, [hash]);
}

const typing = (el: EventTarget | null) =>
  el instanceof HTMLElement && (el.isContentEditable || ["INPUT", "TEXTAREA", "SELECT"].includes(el.tagName));

function View({ route, hash }: { route: Route; hash: string }) {
  switch (route.name) {
    case "home":
      return null;
    case "trace":
      return <TraceView id={route.id} from={route.from} tab={route.tab} span={route.span} />;
    case "issue":
      return <IssueView fingerprint={route.fingerprint} in={route.in} q={route.q} />;
    case "group":
      return <GroupPage key={`${route.section}/${route.key}`} section={route.section} groupKey={route.key} period={route.q ?? ""} hash={hash} />;
    case "section": {
      const s = route.section;
      const q = route.q ?? "";
      if ((GROUPED_IDS as readonly string[]).includes(s)) {
        return <GroupedView key={s} id={s as GroupedId} query={q} view={route.view} type={route.type} hash={hash} />;
      }
      if (s.startsWith("calls/")) return <CallsView key={s} system={s.slice(6)} query={q} open={route.open} />;
      switch (s) {
        case "traces": return <SearchView query={q} hash={hash} />;
        case "logs": return <LogsView query={q} open={route.open} />;
        case "mails": return <MailsView query={q} open={route.open} />;
        case "errors":
        case "issues": return <IssuesListView key={s} id={s} query={q} />;
        case "services": return <ServicesView query={q} />;
      }
      return null;
    }
  }
}

export function App() {
  const [route, hash] = useRoute();
  const [palette, setPalette] = useState(false);
  const [clearing, setClearing] = useState(false);
  const [collapsed, setCollapsedState] = useState(storage.sidebarCollapsed());
  const collapsedRef = useRef(collapsed);
  collapsedRef.current = collapsed;
  const setCollapsed = (c: boolean) => {
    storage.setSidebarCollapsed(c);
    setCollapsedState(c);
  };
  useSharedReads();
  useScrollMemory(hash);

  useEffect(() => {
    if (route.name === "home") location.replace("#/endpoints");
  }, [route.name]);

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      const mod = e.metaKey || e.ctrlKey;
      if (mod && e.key.toLowerCase() === "k") {
        e.preventDefault();
        setPalette(true);
      } else if (mod && e.key.toLowerCase() === "b") {
        e.preventDefault();
        setCollapsed(!collapsedRef.current);
      } else if (mod || e.altKey || typing(e.target) || document.querySelector("dialog[open]")) {
        return;
      } else if (e.key === "/") {
        const box = document.querySelector<HTMLInputElement>("[data-search-box]");
        if (box) {
          e.preventDefault();
          box.focus();
        }
      } else if (e.key === "j" || e.key === "k") {
        const rows = rowsOfList();
        if (!rows.length) return;
        // The row holding the focus, or holding the link or button that has it.
        const at = rows.indexOf(document.activeElement?.closest<HTMLElement>("[data-row]") as HTMLElement);
        const next = rows[Math.min(rows.length - 1, Math.max(0, at < 0 ? 0 : at + (e.key === "j" ? 1 : -1)))];
        for (const r of rows) r.tabIndex = r === next ? 0 : -1;
        next.focus();
        e.preventDefault();
      } else if (e.key === "Escape") {
        const r = routeRef.current;
        if (r.name === "trace" && r.from) leaveTrace(r.id, r.from);
      }
    };
    document.addEventListener("keydown", onKey);
    return () => document.removeEventListener("keydown", onKey);
  }, []);
  const routeRef = useRef(route);
  routeRef.current = route;

  return (
    <>
      <Shell route={route} onPalette={() => setPalette(true)} onClear={() => setClearing(true)}
             collapsed={collapsed} setCollapsed={setCollapsed}>
        <View route={route} hash={hash} />
      </Shell>
      {palette && <Palette onClose={() => setPalette(false)} />}
      {clearing && <ClearDialog onClose={() => setClearing(false)} />}
    </>
  );
}
