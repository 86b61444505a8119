// Search: every trace matching the search, newest first, with "Load older" for the next page.
import { useSectionList } from "../paged";
import { EXAMPLES } from "../sections";
import type { TraceRow } from "../types";
import { Empty } from "../components/empty";
import { FilterBar } from "../components/filters";
import { LoadOlder } from "../components/load-older";
import { SearchBox } from "../components/search-box";
import { TracesTable } from "../components/traces-table";
import { ListPage } from "./list-page";

export function SearchView({ query, hash }: { query: string; hash: string }) {
  const { paged, searchError, rows, setQuery } = useSectionList<TraceRow>("traces", "traces", "traces", query, (t) => t.id);
  return (
    <ListPage id="traces">
      <SearchBox page="traces" query={query} onQuery={setQuery} example={EXAMPLES.traces} error={searchError}
                 shown={rows?.length ?? null} label="Search traces" />
      <FilterBar view="traces" query={query} onQuery={setQuery} />
      {rows && (rows.length === 0
        ? <Empty icon="traces" title="No traces match" text="Search names and paths, or filter: status>=500, task:send_*, kind:command." />
        : (
          <>
            <TracesTable traces={rows} from={hash} label="Traces" />
            <LoadOlder paged={paged} label="Load older" />
          </>
        ))}
    </ListPage>
  );
}
