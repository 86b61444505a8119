// A row that opens in place: a click or Enter shows its details in the row below it, and again
// hides them. Links, buttons and text being selected inside the row keep their own behaviour.
import type { ComponentChildren } from "preact";

// `rowKey` names the row among the list's rows, as its focus is kept and given back.
export function OpenRow({ rowKey, open, onToggle, tone, children }: {
  rowKey: string; open: boolean; onToggle: () => void; tone?: "error" | "warning" | ""; children: ComponentChildren;
}) {
  return (
    <tr class={`row ${tone ? `tone-${tone}` : ""} ${open ? "opened" : ""}`} data-row="" data-key={rowKey} tabIndex={-1} aria-expanded={open}
        onClick={(e) => {
          if ((e.target as HTMLElement).closest("a,button,input,select")) return;
          if (String(window.getSelection?.() ?? "") !== "") return;
          onToggle();
        }}
        onKeyDown={(e) => {
          if (e.key === "Enter" && e.target === e.currentTarget) onToggle();
        }}>
      {children}
    </tr>
  );
}
