// Table pieces shared by the lists: rows that open like links, number cells and the p95 bar.
import type { ComponentChildren } from "preact";
import { navigate } from "../hooks";
import { clip } from "../format";

// A row that opens `href`: a click opens it here, with ⌘, Ctrl or Shift (or the middle button) in a
// new tab. Links and buttons inside the row keep their own behaviour.
export function LinkRow({ href, tone, children }: { href: string; tone?: "error" | "warning" | ""; children: ComponentChildren }) {
  const inner = (e: MouseEvent) => (e.target as HTMLElement).closest("a,button,input,select");
  return (
    <tr
      class={`row ${tone ? `tone-${tone}` : ""}`}
      data-row=""
      tabIndex={-1}
      data-href={href}
      data-key={href}
      onClick={(e) => {
        if (inner(e)) return;
        if (e.metaKey || e.ctrlKey || e.shiftKey) window.open(href, "_blank", "noopener");
        else navigate(href);
      }}
      onAuxClick={(e) => {
        if (e.button === 1 && !inner(e)) window.open(href, "_blank", "noopener");
      }}
      onKeyDown={(e) => {
        if (e.key === "Enter" && e.target === e.currentTarget) navigate(href);
      }}
    >
      {children}
    </tr>
  );
}

// One-line text cut with an ellipsis, the whole text in its title.
export const Cut = ({ text, class: cls = "" }: { text: string; class?: string }) => (
  <span class={`cut ${cls}`} title={clip(text)}>{text}</span>
);

// A number cell: zero reads "—".
export function Num({ value, text, title }: { value: number | null | undefined; text?: string; title?: string }) {
  return <td class="num" title={title}>{value ? (text ?? String(value)) : <span class="muted">—</span>}</td>;
}

// A value with a 3 px bar under it, scaled to the column's largest value.
export function BarCell({ value, max, text }: { value: number | null | undefined; max: number; text: string }) {
  const width = value && max > 0 ? Math.max(2, (100 * value) / max) : 0;
  return (
    <td class="num bar-cell">
      {value ? text : <span class="muted">—</span>}
      <span class="bar" style={{ width: `${width}%` }} />
    </td>
  );
}

export function Th({ children, num }: { children: ComponentChildren; num?: boolean }) {
  return <th class={num ? "num" : ""} scope="col">{children}</th>;
}
