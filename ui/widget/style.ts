// The widget's look, inside its shadow root: the badge, the hover card and the side panel.
export const CSS = `
:host{all:initial}
.qb{--bg:#fff;--raised:#fff;--border:#dde1e6;--fg:#1b1f24;--muted:#59626d;--accent:#0b63ce;--danger:#c22a2a;--warning:#8f5b00;--success:#1d7a3c;--hover:#eceff3;
--cat-framework:#7d8690;--cat-view:#4f6d91;--cat-code:#1f6a73;--cat-template:#9a6be0;--cat-database:#1f4fb5;--cat-redis:#d0487e;--cat-cache:#2c8549;--cat-datastore:#8a5330;--cat-messaging:#6b6200;--cat-external:#d0680a;--cat-email:#a43aa6;
font:13px/18px system-ui,-apple-system,"Segoe UI",sans-serif;color:var(--fg);color-scheme:light}
.qb.dark{--bg:#0f1217;--raised:#1b2028;--border:#2c333d;--fg:#e3e7ec;--muted:#9aa4b0;--accent:#5aa3ff;--danger:#ff7a70;--warning:#e3a83f;--success:#57c27a;--hover:#1d232b;
--cat-framework:#a9b1ba;--cat-view:#a3bbe0;--cat-code:#2f8891;--cat-template:#c3a7f7;--cat-database:#5a86e6;--cat-redis:#ff9cc2;--cat-cache:#5cc27c;--cat-datastore:#cf9266;--cat-messaging:#a8982a;--cat-external:#f7ad6a;--cat-email:#e08fe2;color-scheme:dark}
*{box-sizing:border-box}
button{font:inherit;color:inherit}
.badge{position:fixed;z-index:2147483000;right:16px;bottom:16px;display:flex;align-items:center;gap:8px;max-width:min(560px,calc(100vw - 32px));height:32px;padding:0 12px 0 8px;border:1px solid var(--border);border-radius:16px;background:var(--raised);box-shadow:0 4px 16px rgb(0 0 0/.18);cursor:pointer;font-variant-numeric:tabular-nums;white-space:nowrap}
.badge:focus-visible{outline:2px solid var(--accent);outline-offset:2px}
.badge.error{border:2px solid var(--danger)}.badge.warning{border:2px solid var(--warning)}
.logo{display:inline-grid;place-items:center;width:20px;height:20px;border-radius:10px;background:var(--accent);color:var(--bg);font-weight:700;font-size:12px;flex:none}
.name{overflow:hidden;text-overflow:ellipsis;max-width:26ch;font-family:ui-monospace,Menlo,monospace;font-size:12px}
.muted{color:var(--muted)}.t-error{color:var(--danger);font-weight:600}.t-warning{color:var(--warning);font-weight:600}.t-muted{color:var(--muted)}
.mark{display:inline-flex;align-items:center;gap:3px;color:var(--warning);font-weight:600}
.mark.pending{color:var(--muted);font-weight:400}
.bidi-mark{font-family:ui-monospace,Menlo,monospace;font-size:.85em;color:var(--warning);background:color-mix(in srgb,var(--warning) 12%,transparent);border-radius:3px;padding:0 2px}
.sep{width:1px;height:16px;background:var(--border)}
.card{position:fixed;z-index:2147483001;right:16px;bottom:56px;width:360px;max-width:calc(100vw - 32px);max-height:min(520px,calc(100vh - 80px));overflow:auto;padding:12px 14px;border:1px solid var(--border);border-radius:10px;background:var(--raised);box-shadow:0 8px 24px rgb(0 0 0/.2);display:flex;flex-direction:column;gap:8px}
.card h2{margin:0;font-size:12px;line-height:16px;text-transform:uppercase;letter-spacing:.04em;color:var(--muted);font-weight:600}
.card h3{margin:4px 0 0;font-size:12px;font-weight:600}
.line{display:flex;gap:8px;align-items:baseline;min-width:0}
.line .name{max-width:none;flex:1}
.bar{display:flex;height:8px;border-radius:4px;overflow:hidden;background:var(--hover)}
.bar span{min-width:2px}
.legend{display:flex;flex-wrap:wrap;gap:4px 10px;font-size:12px}
.dot{display:inline-block;width:8px;height:8px;border-radius:2px;margin-right:4px}
ul{list-style:none;margin:0;padding:0;display:flex;flex-direction:column;gap:2px}
li button{display:flex;gap:6px;align-items:baseline;width:100%;text-align:left;background:none;border:0;padding:3px 4px;border-radius:4px;cursor:pointer}
li button:hover{background:var(--hover)}
.kind{font-size:11px;font-weight:600;padding:0 5px;border-radius:3px;background:var(--hover);color:var(--warning)}
.kind.error{color:var(--danger)}
.more{background:none;border:0;padding:0;color:var(--accent);cursor:pointer;font-size:12px;text-align:left}
.panel{position:fixed;z-index:2147483002;background:var(--bg);border:0 solid var(--border);box-shadow:0 0 24px rgb(0 0 0/.25);display:flex}
.panel.right{top:0;right:0;bottom:0;border-left-width:1px}
.panel.bottom{left:0;right:0;bottom:0;border-top-width:1px}
.panel iframe{flex:1;border:0;width:100%;height:100%;background:var(--bg)}
.grip{position:absolute;z-index:1;background:transparent}
.panel.right .grip{left:-4px;top:0;bottom:0;width:8px;cursor:col-resize}
.panel.bottom .grip{top:-4px;left:0;right:0;height:8px;cursor:row-resize}
.grip:hover,.grip:focus-visible{background:var(--accent);outline:none}
.dragging iframe{pointer-events:none}
@media (prefers-reduced-motion:no-preference){.badge{transition:border-color .2s}}
`;
