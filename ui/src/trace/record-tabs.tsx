// The Error, Issues and Logs tabs of the trace page.
import { useMemo, useState } from "preact/hooks";
import { attrText, type ErrorRec, type FrameRec, type LogRec, type TraceDoc } from "./doc";
import { issueKindLabel } from "../sections";
import { formatRoute } from "../routes";
import { plural } from "../format";
import { CopyButton } from "../components/copy";
import { AttrTable, LevelBadge, levelTone, offset } from "./parts";
import type { TraceTree } from "./tree";

const MAX_FRAMES = 60;

function Frame({ f }: { f: FrameRec }) {
  const [open, setOpen] = useState(f.inApp);
  const at = f.lineno - f.contextStart;
  const hasContext = f.context.length > 0;
  const locals = f.locals ? Object.entries(f.locals) : [];
  return (
    <li class={`frame ${f.inApp ? "in-app" : ""}`}>
      <button type="button" class="frame-head" aria-expanded={open} onClick={() => setOpen(!open)}>
        <span class="mono">{f.filename || f.module || "?"}<span class="muted">:{f.lineno}</span></span>
        <span class="muted">in</span><span class="mono">{f.function || "?"}</span>
        {f.inApp && <span class="badge in-app-badge">your code</span>}
      </button>
      {open && (hasContext || locals.length > 0) && (
        <div class="frame-body">
          {hasContext && (
            <pre class="code context">
              {f.context.map((line, i) => (
                <span key={i} class={i === at ? "current-line" : ""}>
                  <span class="line-no">{f.contextStart + i}</span>{line}{"\n"}
                </span>
              ))}
            </pre>
          )}
          {locals.length > 0 && (
            <table class="attrs" aria-label="Local variables">
              <tbody>{locals.slice(0, 200).map(([k, v]) => <tr key={k}><th scope="row" class="mono">{k}</th><td class="mono">{attrText(v)}</td></tr>)}</tbody>
            </table>
          )}
        </div>
      )}
    </li>
  );
}

// Frames innermost last, as Python prints them; very long stacks keep their last frames.
function Frames({ frames }: { frames: FrameRec[] }) {
  if (!frames.length) return <p class="muted small">No stack frames were recorded.</p>;
  const shown = frames.slice(-MAX_FRAMES);
  return (
    <ol class="frames">
      {frames.length > shown.length && <li class="muted small">… {frames.length - shown.length} earlier frames</li>}
      {shown.map((f, i) => <Frame key={i} f={f} />)}
    </ol>
  );
}

function ErrorBlock({ e, doc, onSpan }: { e: ErrorRec; doc: TraceDoc; onSpan: (ids: string[]) => void }) {
  return (
    <article class="error-block">
      <header class="error-head">
        <h2><strong>{e.type || "Error"}</strong></h2>
        <span class={`badge ${e.handled ? "" : "danger"}`}>{e.handled ? "handled" : "unhandled"}</span>
        {e.time > 0 && <span class="muted small">{offset(e.time, doc)}</span>}
        {e.spanId && doc.spans.some((s) => s.id === e.spanId) && (
          <button type="button" class="link-button" onClick={() => onSpan([e.spanId])}>Show its span</button>
        )}
      </header>
      {e.message && <p class="error-message">{e.message}</p>}
      <Frames frames={e.frames} />
      {e.chain.map((c, i) => (
        <section key={i} class="chain">
          <h3>{c.relation === "cause" ? "caused by" : "while handling"}</h3>
          <p><strong>{c.type}</strong> {c.message}</p>
          <Frames frames={c.frames} />
        </section>
      ))}
    </article>
  );
}

export function ErrorTab({ doc, onSpan }: { doc: TraceDoc; onSpan: (ids: string[]) => void }) {
  return <div class="tab-body">{doc.errors.map((e, i) => <ErrorBlock key={i} e={e} doc={doc} onSpan={onSpan} />)}</div>;
}

export function IssuesTab({ doc, onSpan }: { doc: TraceDoc; onSpan: (ids: string[]) => void }) {
  const issues = doc.issues.filter((i) => i.kind !== "error");
  return (
    <div class="tab-body">
      <ul class="issue-list">
        {issues.map((i, n) => {
          const spans = i.spanIds.filter((id) => doc.spans.some((s) => s.id === id));
          return (
            <li key={`${i.fingerprint}-${n}`} class="issue-item">
              <div class="issue-line">
                <span class="badge warning">{issueKindLabel(i.kind)}</span>
                {/^[0-9a-f]{16}$/.test(i.fingerprint)
                  ? <a class="issue-title" href={formatRoute({ name: "issue", fingerprint: i.fingerprint })}>{i.title}</a>
                  : <span class="issue-title">{i.title}</span>}
                {i.count > 1 && <span class="muted small">×{i.count}</span>}
              </div>
              {i.culprit && <p class="mono small culprit">{i.culprit}</p>}
              {i.hint && <p class="hint">{i.hint}</p>}
              {spans.length > 0 && (
                <button type="button" class="link-button" onClick={() => onSpan(spans)}>
                  Show {plural(spans.length, "span", "spans")}
                </button>
              )}
            </li>
          );
        })}
      </ul>
    </div>
  );
}

// The records' indices by time: SDKs flush handlers in their own order, so the document's order is
// not the order they were written in. Equal times keep the document's order.
export function logsByTime(logs: LogRec[]): Int32Array {
  return Int32Array.from(logs.keys()).sort((a, b) => logs[a].time - logs[b].time || a - b);
}

export function LogsTab({ doc, tree, onSpan }: { doc: TraceDoc; tree: TraceTree; onSpan: (ids: string[]) => void }) {
  const [open, setOpen] = useState(-1);
  const [limit, setLimit] = useState(1000);
  const order = useMemo(() => logsByTime(doc.logs), [doc]);
  if (!doc.logs.length) return <div class="tab-body"><p class="muted">This trace has no log records.</p></div>;
  return (
    <div class="tab-body">
      <table class="table logs-table" aria-label="Log records">
        <thead><tr><th class="num">Time</th><th>Level</th><th>Message</th><th>Logger</th><th /></tr></thead>
        <tbody>
          {Array.from(order.subarray(0, limit), (i) => {
            const l = doc.logs[i];
            const tone = levelTone(l.level);
            return [
              <tr key={i} class={`row ${tone === "danger" ? "tone-error" : tone === "warning" ? "tone-warning" : ""}`}
                  onClick={() => setOpen(open === i ? -1 : i)} aria-expanded={open === i}>
                <td class="num mono">{offset(l.time, doc)}</td>
                <td><LevelBadge level={l.level} /></td>
                <td class="name-cell"><span class="cut" title={l.message.slice(0, 1000)}>{l.message}</span></td>
                <td class="mono small">{l.logger}</td>
                <td>{tree.logSpan[i] >= 0 && (
                  <button type="button" class="link-button" onClick={(e) => {
                    e.stopPropagation();
                    const at = tree.logSpan[i];
                    if (at >= 0) onSpan([doc.spans[at].id]);
                  }}>Show its span</button>
                )}</td>
              </tr>,
              open === i && (
                <tr key={`${i}-open`} class="log-open">
                  <td colSpan={5}>
                    <pre class="code">{l.message}</pre>
                    <CopyButton text={l.message} label="Copy the message" />
                    {l.exception && <pre class="code">{l.exception}</pre>}
                    <AttrTable attrs={l.attrs} label="Log attributes" />
                  </td>
                </tr>
              ),
            ];
          })}
        </tbody>
      </table>
      {doc.logs.length > limit && (
        <button type="button" class="load-more" onClick={() => setLimit(limit + 1000)}>Show {plural(doc.logs.length - limit, "more record", "more records")}</button>
      )}
    </div>
  );
}
