// Errors and Issues: the issues of the store, split by kind.
import { ListPage } from "./list-page";

export const IssuesListView = ({ id }: { id: "errors" | "issues"; query: string }) => <ListPage id={id} />;
