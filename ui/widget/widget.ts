// The in-page widget: loaded by the application's pages, it shows each request's verdict in a badge
// in a corner, a card of the latest request on hover, and the console in a side panel. It never
// interrupts the page: the page's own requests, responses and errors pass through unchanged, and
// every failure of the widget itself is swallowed.
import { MARK_CLASS, bidiRuns, hasBidi, markBidi } from "../src/bidi";
import { CATEGORIES } from "../src/trace/calls";
import { readDoc, type TraceDoc } from "../src/trace/doc";
import { issueKindLabel } from "../src/sections";
import { spanParents, timeByCategory } from "../src/trace/tree";
import {
  addStored, badgeLabel, clampHeight, clampWidth, entryFrom, failedEntry, hasIssues, issuesText, pageEntry, pathOf, plural,
  readPanel, readStored, refreshStored, statusTone, timeText, timeTone, triggerName, verdict, PANEL_HEIGHT, PANEL_WIDTH,
  type Entry, type PanelState, type Stored,
} from "./entries";
import { CSS } from "./style";

type Win = Window & { __quillbrook?: boolean };
const win = window as Win;

const RETRIES = 6;
const RETRY_MS = 300;
const CARD_OPEN_MS = 250;
const CARD_CLOSE_MS = 180;

const guard = (fn: () => void) => {
  try {
    fn();
  } catch {
    /* the widget never breaks the page */
  }
};

const session = {
  get(key: string): string | null {
    try {
      return sessionStorage.getItem(key);
    } catch {
      return null;
    }
  },
  set(key: string, value: string) {
    try {
      sessionStorage.setItem(key, value);
    } catch {
      /* full or refused: this page only */
    }
  },
};

// Elements built from text only: names and values from responses never become markup, and their
// bidirectional controls are shown as marks, not obeyed.
function h(tag: string, attrs: Record<string, string> = {}, ...kids: (Node | string | null | false)[]): HTMLElement {
  const el = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs)) el.setAttribute(k, k === "title" || k === "aria-label" ? markBidi(v) : v);
  for (const k of kids) {
    if (k === null || k === false) continue;
    if (typeof k !== "string" || !hasBidi(k)) el.append(k);
    else for (const r of bidiRuns(k)) el.append(r.mark ? h("span", { class: MARK_CLASS }, r.text) : r.text);
  }
  return el;
}

function start(script: HTMLScriptElement | null) {
  const data = { ...(script?.dataset ?? {}) } as Record<string, string | undefined>;
  let base: URL;
  try {
    base = new URL(data.quillbrookApi || "/", location.href);
    if (!base.pathname.endsWith("/")) base.pathname += "/";
    base.hash = "";
    base.search = "";
  } catch {
    return;
  }
  const consoleOrigin = base.origin;
  const apiUrl = (path: string) => new URL(`api/${path}`, base).toString();
  const runtime = data.quillbrookRuntime ?? "";
  const nativeFetch = window.fetch.bind(window);
  const readApi = (path: string) =>
    nativeFetch(apiUrl(path), { credentials: "same-origin", headers: { Accept: "application/json" } })
      .then((r) => (r.ok ? r.json() : Promise.reject(new Error(String(r.status)))));

  // The page's requests: the page request first, then the requests it made.
  let page: Entry[] = [pageEntry(data, location.href, Date.now())];
  let stored: Stored[] = readStored(session.get("quillbrook:tab"));
  const saveStored = () => session.set("quillbrook:tab", JSON.stringify(stored));
  const remember = (e: Entry, parent: string | null) => {
    stored = addStored(stored, e, parent);
    saveStored();
  };
  remember(page[0], null);
  let panel: PanelState = readPanel(session.get("quillbrook:panel"));
  const savePanel = () => session.set("quillbrook:panel", JSON.stringify(panel));

  // The host element, put back whenever the page removes it (a boosted swap of the body, say).
  const host = document.createElement("quillbrook-widget");
  const root = host.attachShadow({ mode: "open" });
  root.append(h("style", {}, CSS));
  const box = h("div", { class: "qb" });
  root.append(box);
  const badge = h("button", { class: "badge", type: "button" });
  box.append(badge);
  const attach = () => {
    if (!host.isConnected && document.body) document.body.append(host);
  };
  attach();
  const observer = new MutationObserver(attach);
  observer.observe(document.documentElement, { childList: true, subtree: true });

  // The theme follows the console's choice, else the system's.
  const applyTheme = () => guard(() => {
    let theme: string | null = null;
    try {
      theme = localStorage.getItem("quillbrook:theme");
    } catch {
      /* no storage */
    }
    const dark = theme === "dark" || (theme !== "light" && matchMedia("(prefers-color-scheme: dark)").matches);
    box.classList.toggle("dark", dark);
  });
  applyTheme();
  guard(() => matchMedia("(prefers-color-scheme: dark)").addEventListener("change", applyTheme));

  // The badge: the latest request, the page's verdict as its outline.
  const renderBadge = () => guard(() => {
    const latest = page[page.length - 1];
    badge.replaceChildren();
    badge.className = `badge ${verdict(page)}`;
    badge.setAttribute("aria-label", markBidi(badgeLabel(page, runtime)));
    badge.append(h("span", { class: "logo", "aria-hidden": "true" }, "q"));
    badge.append(h("span", { class: "name" }, latest.name));
    if (latest.status) badge.append(h("span", { class: `t-${statusTone(latest.status)}` }, String(latest.status)));
    if (latest.total !== null) badge.append(h("span", { class: `t-${timeTone(latest.total)}` }, timeText(latest.total)));
    if (latest.queries !== null) badge.append(h("span", { class: "muted" }, plural(latest.queries, "query", "queries")));
    if (latest.issues === "pending") badge.append(h("span", { class: "mark pending", title: "Issues pending" }, "…"));
    else if (hasIssues(latest)) badge.append(h("span", { class: "mark", title: issuesText(latest) }, "⚠", String(latest.issues)));
    if (page.length > 1) {
      const failed = page.filter(failedEntry).length;
      badge.append(h("span", { class: "sep" }), h("span", { class: "muted" }, plural(page.length, "request", "requests")));
      if (failed) badge.append(h("span", { class: "t-error" }, `${failed} failed`));
    }
    place();
  });

  // Pending issues: asked at once, then again up to 6 times, 300 ms times the attempt apart.
  const settle = (e: Entry) => {
    if (e.issues !== "pending" || !e.id) return;
    let attempt = -1;
    const next = () => {
      if (++attempt > RETRIES) return;
      setTimeout(() => {
        readApi(`traces?ids=${encodeURIComponent(e.id)}`).then((answer) => {
          const row = (answer?.traces ?? []).find((t: { id?: string }) => t.id === e.id);
          if (!row || typeof row.issues !== "number") return next();
          e.issues = row.issues;
          e.kinds = Array.isArray(row.issue_kinds) ? row.issue_kinds.filter((k: unknown) => typeof k === "string") : [];
          // Its place and parent stay those it was stored with, though a boosted navigation may
          // have begun another page meanwhile.
          stored = refreshStored(stored, e);
          saveStored();
          renderBadge();
          sendTab();
        }, next);
      }, RETRY_MS * attempt);
    };
    next();
  };

  const add = (e: Entry, boosted: boolean) => {
    if (boosted) {
      e.page = true;
      page = [e];
      remember(e, null);
    } else {
      page.push(e);
      remember(e, page[0].id || null);
    }
    renderBadge();
    settle(e);
    sendTab();
  };

  // htmx: the trigger, the target and whether the request is boosted, noted before it is sent.
  interface HxInfo { trigger: string; target: string; boosted: boolean }
  const hx = new WeakMap<object, HxInfo>();
  document.addEventListener("htmx:beforeRequest", (ev) => guard(() => {
    const d = (ev as CustomEvent).detail ?? {};
    const target = d.target as Element | undefined;
    const info: HxInfo = {
      trigger: triggerName(d.elt), boosted: d.boosted === true || d.requestConfig?.boosted === true,
      target: target ? (target.id ? `#${target.id}` : target.tagName.toLowerCase()) : "",
    };
    if (d.xhr) hx.set(d.xhr, info);
  }));

  const observe = (method: string, url: string, status: number, header: (n: string) => string | null, info?: HxInfo) => guard(() => {
    const e = entryFrom(method.toUpperCase(), url, status, header, Date.now());
    if (!e) return;
    if (info) {
      e.trigger = info.trigger;
      e.target = info.target;
    }
    add(e, info?.boosted === true);
  });

  // fetch: the page gets the very promise the browser gave; the widget only looks at the answer.
  const pageFetch = window.fetch;
  window.fetch = function (this: unknown, input: RequestInfo | URL, init?: RequestInit) {
    const answer = pageFetch.apply(this, [input, init] as [RequestInfo | URL, RequestInit | undefined]);
    guard(() => {
      const method = init?.method ?? (input instanceof Request ? input.method : "GET");
      const url = typeof input === "string" ? input : input instanceof URL ? input.href : input.url;
      answer.then((r) => observe(method, url, r.status, (n) => r.headers.get(n)), () => undefined);
    });
    return answer;
  } as typeof window.fetch;

  // XMLHttpRequest (htmx 1 and 2 use it).
  const xhrs = new WeakMap<XMLHttpRequest, { method: string; url: string }>();
  const proto = XMLHttpRequest.prototype;
  const open = proto.open;
  const send = proto.send;
  proto.open = function (this: XMLHttpRequest, method: string, url: string | URL) {
    guard(() => xhrs.set(this, { method, url: String(url) }));
    // eslint-disable-next-line prefer-rest-params
    return (open as (...a: unknown[]) => void).apply(this, arguments as unknown as unknown[]);
  } as typeof proto.open;
  proto.send = function (this: XMLHttpRequest, body?: Document | XMLHttpRequestBodyInit | null) {
    guard(() => this.addEventListener("loadend", () => {
      const req = xhrs.get(this);
      if (!req || !this.status) return;
      const url = this.responseURL || req.url;
      observe(req.method, url, this.status, (n) => {
        try {
          return this.getResponseHeader(n);
        } catch {
          return null;
        }
      }, hx.get(this));
    }));
    return send.call(this, body);
  };

  // The hover card of the latest request.
  const docs = new Map<string, Promise<TraceDoc | null>>();
  const docOf = (id: string) => {
    let p = docs.get(id);
    if (!p) docs.set(id, (p = readApi(`traces/${encodeURIComponent(id)}`).then(readDoc, () => null)));
    return p;
  };
  let card: HTMLElement | null = null;
  let openTimer = 0;
  let closeTimer = 0;
  const closeCard = () => {
    card?.remove();
    card = null;
  };
  const line = (e: Entry) => h("span", { class: "line" },
    h("span", { class: "name" }, e.name),
    e.status ? h("span", { class: `t-${statusTone(e.status)}` }, String(e.status)) : null,
    h("span", { class: `t-${timeTone(e.total)}` }, timeText(e.total)));
  const showCard = () => guard(() => {
    closeCard();
    const latest = page[page.length - 1];
    card = h("div", { class: "card", role: "dialog", "aria-label": "This request at a glance" });
    card.addEventListener("pointerenter", () => clearTimeout(closeTimer));
    card.addEventListener("pointerleave", () => (closeTimer = window.setTimeout(closeCard, CARD_CLOSE_MS)));
    card.append(h("h2", {}, "This request at a glance"), h("div", { class: "line" },
      h("strong", {}, latest.method), h("span", { class: "name" }, pathOf(latest.url)),
      h("span", { class: `t-${timeTone(latest.total)}` }, timeText(latest.total))));
    const breakdown = h("div", {});
    card.append(breakdown);
    const others = page.slice(0, -1).reverse();
    if (others.length) {
      const list = h("ul", {});
      for (const o of others.slice(0, 5)) list.append(h("li", {}, h("button", { type: "button" }, line(o))));
      list.querySelectorAll("button").forEach((b, i) => b.addEventListener("click", () => openPanel(others[i].id)));
      card.append(h("h3", {}, `Other requests on this page · ${others.length}`), list);
      if (others.length > 5) {
        const more = h("button", { class: "more", type: "button" }, `+${others.length - 5} more in the panel →`);
        more.addEventListener("click", () => openPanel(latest.id));
        card.append(more);
      }
    }
    box.append(card);
    if (!latest.id) return;
    const shown = card;
    docOf(latest.id).then((doc) => guard(() => {
      if (!doc || card !== shown) return;
      const times = timeByCategory(doc, spanParents(doc));
      const sum = times.reduce((a, b) => a + b, 0);
      if (sum > 0) {
        const bar = h("div", { class: "bar", role: "img" });
        const legend = h("div", { class: "legend" });
        let most = 0;
        CATEGORIES.forEach(([id, label], i) => {
          if (!times[i]) return;
          if (times[i] > times[most]) most = i;
          const color = `background:var(--cat-${id})`;
          bar.append(h("span", { style: `${color};width:${(100 * times[i]) / sum}%`, title: label }));
          legend.append(h("span", {}, h("i", { class: "dot", style: color }), `${label} ${timeText(times[i] / 1000)}`));
        });
        bar.setAttribute("aria-label", legend.textContent ?? "");
        breakdown.append(bar, legend, h("div", { class: "muted" }, `Most time: ${CATEGORIES[most][1]}`));
      }
      const issues = [...doc.issues].sort((a, b) => Number(b.kind === "error") - Number(a.kind === "error"));
      if (issues.length) {
        const list = h("ul", {});
        for (const i of issues.slice(0, 5)) {
          const b = h("button", { type: "button", title: "Click to open it in the panel" },
            h("span", { class: `kind ${i.kind === "error" ? "error" : ""}` }, issueKindLabel(i.kind)), h("span", {}, i.title));
          b.addEventListener("click", () => openPanel(latest.id, i.kind === "error" ? "error" : "issues"));
          list.append(h("li", {}, b));
        }
        breakdown.append(h("h3", {}, "Fix first"), list);
      }
    }));
  });
  badge.addEventListener("pointerenter", () => {
    clearTimeout(closeTimer);
    if (!card) openTimer = window.setTimeout(showCard, CARD_OPEN_MS);
  });
  badge.addEventListener("pointerleave", () => {
    clearTimeout(openTimer);
    closeTimer = window.setTimeout(closeCard, CARD_CLOSE_MS);
  });

  // The side panel with the console in a frame.
  let frame: HTMLIFrameElement | null = null;
  let panelBox: HTMLElement | null = null;
  const post = (message: unknown) => guard(() => frame?.contentWindow?.postMessage(message, consoleOrigin));
  const sendTab = () => {
    if (!frame) return;
    post({ type: "quillbrook:tab", entries: stored, current: page[0].id || null, runtime });
  };
  const place = () => guard(() => {
    const right = panelBox && panel.dock === "right" ? clampWidth(panel.width, innerWidth) : 0;
    const bottom = panelBox && panel.dock === "bottom" ? clampHeight(panel.height, innerHeight) : 0;
    badge.style.right = `${16 + right}px`;
    badge.style.bottom = `${16 + bottom}px`;
    if (card) {
      card.style.right = `${16 + right}px`;
      card.style.bottom = `${56 + bottom}px`;
    }
    if (panelBox) {
      panelBox.className = `panel ${panel.dock}`;
      panelBox.style.width = panel.dock === "right" ? `${right}px` : "";
      panelBox.style.height = panel.dock === "bottom" ? `${bottom}px` : "";
    }
  });
  const closePanel = () => {
    panelBox?.remove();
    panelBox = null;
    frame = null;
    panel.open = false;
    savePanel();
    place();
  };
  const openPanel = (id: string, tab?: string) => guard(() => {
    closeCard();
    const fragment = id ? `#/t/${id}${tab ? `?tab=${tab}` : ""}` : "#/";
    const url = new URL(fragment, base).toString();
    panel.open = true;
    savePanel();
    if (frame) {
      frame.src = url;
      return;
    }
    frame = h("iframe", { title: "Quillbrook console", src: url }) as HTMLIFrameElement;
    const grip = h("div", { class: "grip", role: "separator", tabindex: "0", title: "Drag to resize · double-click to reset",
                            "aria-label": "Drag to resize · double-click to reset" });
    grip.addEventListener("dblclick", () => {
      panel.width = PANEL_WIDTH;
      panel.height = PANEL_HEIGHT;
      savePanel();
      place();
    });
    grip.addEventListener("pointerdown", (ev) => {
      ev.preventDefault();
      grip.setPointerCapture(ev.pointerId);
      box.classList.add("dragging");
      const move = (m: PointerEvent) => {
        if (panel.dock === "right") panel.width = clampWidth(innerWidth - m.clientX, innerWidth);
        else panel.height = clampHeight(innerHeight - m.clientY, innerHeight);
        place();
      };
      const up = () => {
        box.classList.remove("dragging");
        grip.removeEventListener("pointermove", move);
        grip.removeEventListener("pointerup", up);
        savePanel();
      };
      grip.addEventListener("pointermove", move);
      grip.addEventListener("pointerup", up);
    });
    panelBox = h("div", { class: `panel ${panel.dock}` }, grip, frame);
    box.append(panelBox);
    place();
  });
  badge.addEventListener("click", () => {
    if (panelBox) closePanel();
    else openPanel(page[page.length - 1].id);
  });
  addEventListener("keydown", (e) => {
    if (e.key === "Escape" && panelBox && !e.defaultPrevented) closePanel();
  });
  addEventListener("resize", place);

  // Messages from the console's frame, and only from it.
  addEventListener("message", (e) => guard(() => {
    if (!frame || e.source !== frame.contentWindow || e.origin !== consoleOrigin) return;
    const m = e.data ?? {};
    switch (m.type) {
      case "quillbrook:ready":
        post({ type: "quillbrook:dock", dock: panel.dock });
        sendTab();
        break;
      case "quillbrook:reload":
        location.reload();
        break;
      case "quillbrook:close":
        closePanel();
        break;
      case "quillbrook:dock":
        panel.dock = m.dock === "right" ? "right" : "bottom";
        savePanel();
        place();
        post({ type: "quillbrook:dock", dock: panel.dock });
        break;
      case "quillbrook:clear":
        stored = [];
        if (!m.all) remember(page[0], null);
        saveStored();
        page = [page[0]];
        renderBadge();
        sendTab();
        break;
      case "quillbrook:theme":
        if (m.theme === "light" || m.theme === "dark" || m.theme === "auto") {
          try {
            if (m.theme === "auto") localStorage.removeItem("quillbrook:theme");
            else localStorage.setItem("quillbrook:theme", m.theme);
          } catch {
            /* no storage */
          }
          applyTheme();
        }
        break;
    }
  }));

  renderBadge();
  settle(page[0]);
  if (panel.open) openPanel(page[page.length - 1].id);
}

if (!win.__quillbrook) {
  win.__quillbrook = true;
  const script = (document.currentScript as HTMLScriptElement | null) ??
    document.querySelector<HTMLScriptElement>("script[data-quillbrook-api]");
  const run = () => guard(() => start(script));
  if (document.body) run();
  else document.addEventListener("DOMContentLoaded", run, { once: true });
}
