// A copy button: puts a text on the clipboard and says "Copied" where screen readers hear it.
import { useEffect, useState } from "preact/hooks";

export async function copyText(text: string): Promise<boolean> {
  try {
    await navigator.clipboard.writeText(text);
    return true;
  } catch {
    // Without the clipboard API (an insecure origin, a refused permission) a hidden text area and
    // the old copy command still work in most browsers.
    const area = document.createElement("textarea");
    area.value = text;
    area.setAttribute("readonly", "");
    area.style.position = "fixed";
    area.style.opacity = "0";
    document.body.append(area);
    area.select();
    const done = document.execCommand("copy");
    area.remove();
    return done;
  }
}

export function CopyButton({ text, label = "Copy", children }: { text: string; label?: string; children?: preact.ComponentChildren }) {
  const [state, setState] = useState<"" | "Copied" | "Couldn't copy">("");
  useEffect(() => {
    if (!state) return;
    const timer = setTimeout(() => setState(""), 1500);
    return () => clearTimeout(timer);
  }, [state]);
  return (
    <button type="button" class={`copy ${children ? "" : "icon-button"}`} title={label} aria-label={children ? undefined : label}
            onClick={async (e) => {
              e.stopPropagation();
              setState((await copyText(text)) ? "Copied" : "Couldn't copy");
            }}>
      {children ?? <CopyIcon />}
      <span class="copy-state" aria-live="polite">{state}</span>
    </button>
  );
}

const CopyIcon = () => (
  <svg class="icon" width={14} height={14} viewBox="0 0 16 16" aria-hidden="true" fill="none" stroke="currentColor"
       stroke-width="1.4" stroke-linejoin="round"><path d="M5.5 5.5h8v8h-8zM10.5 5.5v-3h-8v8h3" /></svg>
);
