// Named values in a list, each copyable, some with a button that narrows the list by it.
import { CopyButton } from "./copy";
import { Icon } from "./icons";

export function Fact({ name, value, filter }: { name: string; value: string; filter?: { label: string; apply: () => void } }) {
  return (
    <div>
      <dt class="mono">{name}</dt>
      <dd>
        <span class="mono fact-value">{value}</span>
        <CopyButton text={value} label={`Copy ${name}`} />
        {filter && (
          <button type="button" class="icon-button filter-by" title={filter.label} aria-label={filter.label} onClick={filter.apply}>
            <Icon name="filter" size={14} />
          </button>
        )}
      </dd>
    </div>
  );
}
