// A calls section: every call of one call system, grouped by statement.
import { SectionHeader } from "./grouped";
import { callSystem } from "../sections";
import { useShared } from "../state";
import { callSection } from "../sections";

export function CallsView({ system }: { system: string; query: string; open?: string }) {
  const { counts } = useShared();
  const known = counts?.sections.systems.find((s) => callSection(s.system) === system);
  const info = callSystem(system, known?.family, known?.label);
  return (
    <div class="page">
      <SectionHeader title={info.label} description={info.description} auto={false} />
    </div>
  );
}
