// Logs: log records of every request, task and job.
import { ListPage } from "./list-page";

export const LogsView = (_: { query: string; open?: string }) => <ListPage id="logs" />;
