// The frame of a list section: its title, description and refresh control. The lists themselves
// come in their own views.
import type { ComponentChildren } from "preact";
import { LISTS } from "../sections";
import { SectionHeader } from "./grouped";

export function ListPage({ id, auto = true, children }: { id: string; auto?: boolean; children?: ComponentChildren }) {
  const section = LISTS[id];
  return (
    <div class="page">
      <SectionHeader title={section.label} description={section.description} auto={auto} />
      {children}
    </div>
  );
}
