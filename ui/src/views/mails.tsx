// Emails: every mail the app sent, with the request that sent it.
import { ListPage } from "./list-page";

export const MailsView = (_: { query: string; open?: string }) => <ListPage id="mails" />;
