// Search: every trace matching the search, newest first.
import { ListPage } from "./list-page";

export const SearchView = (_: { query: string; hash: string }) => <ListPage id="traces" />;
