// Empty and not-found pages: a muted icon, a title and a line of help.
import type { ComponentChildren } from "preact";
import { Icon, sectionIcon } from "./icons";

export function Empty({ icon, title, text, children }: { icon: string; title: string; text?: string; children?: ComponentChildren }) {
  return (
    <div class="empty" role="status">
      <span class="empty-icon"><Icon name={sectionIcon(icon)} size={28} /></span>
      <h2>{title}</h2>
      {text && <p>{text}</p>}
      {children}
    </div>
  );
}
