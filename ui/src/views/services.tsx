// Services: the apps and the systems they call.
import { ListPage } from "./list-page";

export const ServicesView = (_: { query: string }) => <ListPage id="services" auto={false} />;
