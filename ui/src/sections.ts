// The console's fixed tables: the six grouped sections, the list sections, the call systems and the
// issue kinds, with every text the user reads about them.

export const GROUPED_IDS = ["endpoints", "graphql", "tasks", "websockets", "jobs", "rpc"] as const;
export type GroupedId = (typeof GROUPED_IDS)[number];

export interface GroupedSection {
  id: GroupedId;
  label: string;
  title: string;
  description: string;
  noun: string; // the items, capitalised: "Requests"
  scope: string; // the filter that selects the section's traces
  group: string; // "By {group}"
  all: string; // "All {all}"
  countKey: "http" | "graphql" | "tasks" | "websockets" | "jobs" | "rpc";
  badge: string; // kind badge of a group page
  example: string; // placeholder example of the calls view, which searches the traces page
  // What the error figures count where the list's columns count otherwise: a task run that is
  // retried ends in an error too, so the "Failed" column alone falls short of them.
  errorsAre?: string;
  // The filter that selects one group's traces on the traces page, without the scope filter when
  // the key alone selects them.
  groupFilter: (key: string) => string;
}

// A filter value as the search language reads it: quoted when it holds white space or a quote.
export function quoteValue(value: string): string {
  return /[\s"]/.test(value) || value === "" ? `"${value.replace(/"/g, '\\"')}"` : value;
}
export const filter = (key: string, value: string, op = ":") => `${key}${op}${quoteValue(value)}`;

function endpointFilter(key: string): string {
  const blank = key.indexOf(" ");
  const method = blank < 0 ? key : key.slice(0, blank);
  const route = blank < 0 ? "" : key.slice(blank + 1);
  return `${filter("method", method)} ${filter("route", route)}`;
}

export const GROUPED: Record<GroupedId, GroupedSection> = {
  endpoints: {
    id: "endpoints", label: "HTTP", title: "HTTP endpoints",
    description: "Traffic, latency and errors per URL pattern.",
    noun: "Requests", scope: "kind:http", group: "endpoint", all: "requests", countKey: "http", badge: "",
    example: "status>=500 since:1h", groupFilter: endpointFilter,
  },
  graphql: {
    id: "graphql", label: "GraphQL", title: "GraphQL operations",
    description: "Operations by name: traffic, latency, errors and queries per call.",
    noun: "Operations", scope: "operation:*", group: "operation", all: "operations", countKey: "graphql", badge: "GQL",
    example: "duration>500ms since:1h", groupFilter: (k) => filter("operation", k),
  },
  tasks: {
    id: "tasks", label: "Tasks", title: "Tasks",
    description: "Task runs (Celery, Dramatiq, RQ, Django Tasks): volume, failures, retries and time waiting in the queue.",
    noun: "Runs", scope: "kind:task", group: "task", all: "runs", countKey: "tasks", badge: "TASK",
    example: "state:failure since:1h", groupFilter: (k) => filter("task", k), errorsAre: "failed or retried",
  },
  websockets: {
    id: "websockets", label: "WebSockets", title: "WebSocket consumers",
    description: "Channels consumers: connections, messages, errors and handler time.",
    noun: "Events", scope: "kind:websocket", group: "consumer", all: "events", countKey: "websockets", badge: "WS",
    example: "has:error since:1h", groupFilter: (k) => filter("view", k),
  },
  jobs: {
    id: "jobs", label: "Jobs", title: "Jobs",
    description: "Management commands and quillbrook.trace() blocks: scripts, cron jobs, consumers.",
    noun: "Runs", scope: "kind:command", group: "job", all: "runs", countKey: "jobs", badge: "JOB",
    example: "has:error since:1d", groupFilter: (k) => filter("name", k),
  },
  rpc: {
    id: "rpc", label: "RPC", title: "RPC",
    description: "Calls the app served over gRPC and other RPC systems, by method.",
    noun: "Calls", scope: "kind:rpc", group: "method", all: "calls", countKey: "rpc", badge: "RPC",
    example: "has:error since:1h", groupFilter: (k) => filter("name", k),
  },
};

// The label of a section's error figures: "Errors", or what they count.
export const errorsLabel = (section: GroupedSection) => (section.errorsAre ? `Errors (${section.errorsAre})` : "Errors");

// The filter that selects one group's traces on the traces page, the scope filter included.
export function fullGroupFilter(section: GroupedSection, key: string): string {
  const own = section.groupFilter(key);
  return section.id === "graphql" || section.id === "tasks" ? own : `${section.scope} ${own}`;
}

export interface ListSection {
  id: string;
  label: string;
  description: string;
  example: string;
}

export const LISTS: Record<string, ListSection> = {
  services: { id: "services", label: "Services", example: "kind:database",
    description: "Your app's web, workers and commands, and the databases, caches, mail servers and brokers they call." },
  mails: { id: "mails", label: "Emails", example: "to:ada@example.com",
    description: "Every email your app sent, with the request that sent it." },
  logs: { id: "logs", label: "Logs", example: "level:error", description: "Log records from every request, task and job." },
  errors: { id: "errors", label: "Errors", example: "ZeroDivisionError route:/api/*",
    description: "Exceptions from requests, tasks and jobs, grouped by type and place." },
  issues: { id: "issues", label: "Issues", example: "kind:n+1",
    description: "What could be better: N+1 and duplicate calls, slow queries and calls, blocking calls, transactions." },
  traces: { id: "traces", label: "Search", example: "status>=500 since:1h",
    description: "Every trace matching the search, newest first." },
};

// Placeholder examples of the search boxes, by the search schema's page they search.
export const EXAMPLES: Record<string, string> = {
  traces: "status>=500 since:1h", endpoints: "route:/api/* since:1h", tasks: "state:failure",
  services: "kind:database", jobs: "source:custom", rpc: "rpc:helloworld.Greeter/*", websockets: "event:receive",
  graphql: "type:mutation", mails: "to:ada@example.com", logs: "level:error", errors: "ZeroDivisionError route:/api/*",
  issues: "kind:n+1",
};

export const ISSUE_KINDS: [string, string][] = [
  ["n+1", "N+1"], ["duplicates", "Duplicate queries"], ["slow-sql", "Slow query"], ["slow-http", "Slow HTTP call"],
  ["slow-call", "Slow call"], ["long-transaction", "Long transaction"], ["in-transaction", "Before commit"],
  ["htmx", "htmx"], ["queue-wait", "Queue wait"], ["blocking-call", "Blocking call"], ["large-result", "Large result"],
  ["error", "Error"],
];
export const issueKindLabel = (kind: string) => ISSUE_KINDS.find(([k]) => k === kind)?.[1] ?? kind;

export interface CallSystem {
  system: string;
  family: string;
  label: string;
  one: string;
  many: string;
  target: string;
  ops: string[];
  description: string;
}

type Known = [string, string, string, string, string, string, string, string];
const KNOWN: Known[] = [
  ["sql", "sql", "Database", "query", "queries", "Database", "SELECT INSERT UPDATE DELETE",
    "SQL statements across requests: how often they run, how long they take, and their query plans."],
  ["redis", "redis", "Redis", "Redis command", "Redis commands", "Instance", "GET SET MGET HGET HSET INCR DEL EXPIRE LPUSH PIPELINE",
    "Redis commands your app runs: which keys, how often, how long they take, how often they fail."],
  ["cache", "cache", "Cache", "cache call", "cache calls", "Cache", "get set add delete get_many set_many incr",
    "Cache reads and writes through your framework's cache: hit rate, keys, and time."],
  ["mongodb", "datastore", "MongoDB", "MongoDB command", "MongoDB commands", "Database", "find insert update delete aggregate count",
    "MongoDB commands your app runs: which collections, how often, how long they take."],
  ["elasticsearch", "datastore", "Elasticsearch", "Elasticsearch request", "Elasticsearch requests", "Cluster", "search index get bulk delete",
    "Elasticsearch and OpenSearch requests: which indices, how often, how long they take."],
  ["cassandra", "datastore", "Cassandra", "Cassandra query", "Cassandra queries", "Keyspace", "SELECT INSERT UPDATE DELETE",
    "Cassandra queries: which tables, how often, how long they take."],
  ["dynamodb", "datastore", "DynamoDB", "DynamoDB request", "DynamoDB requests", "Table", "GetItem PutItem Query Scan UpdateItem DeleteItem BatchGetItem",
    "DynamoDB requests: which tables, how often, how long they take."],
  ["memcached", "datastore", "Memcached", "Memcached command", "Memcached commands", "Server", "get set delete get_multi",
    "Memcached commands: which keys, how often, how long they take."],
  ["kafka", "messaging", "Kafka", "Kafka message", "Kafka messages", "Topic", "publish",
    "Messages your app publishes to Kafka: which topics, how often, how long sending takes."],
  ["rabbitmq", "messaging", "RabbitMQ", "RabbitMQ message", "RabbitMQ messages", "Queue", "publish",
    "Messages your app publishes to RabbitMQ: which exchanges and queues, how often."],
  ["sqs", "messaging", "Amazon SQS", "SQS message", "SQS messages", "Queue", "publish",
    "Messages your app sends to SQS: which queues, how often, how long sending takes."],
  ["grpc", "rpc", "gRPC", "gRPC call", "gRPC calls", "Service", "",
    "gRPC calls your app makes: which services and methods, how often, how often they fail."],
  ["http.client", "http", "HTTP calls", "HTTP call", "HTTP calls", "Host", "GET POST PUT PATCH DELETE",
    "The HTTP calls your app makes to other services: how often, how long they take, how often they fail."],
];
const NAMED: Record<string, string> = {
  opensearch: "OpenSearch", neo4j: "Neo4j", couchbase: "Couchbase", influxdb: "InfluxDB", nats: "NATS",
  pulsar: "Pulsar", google_pubsub: "Google Pub/Sub", thrift: "Thrift", jsonrpc: "JSON-RPC", "aws-api": "AWS",
};
const BY_FAMILY: Record<string, [string, string, string, string]> = {
  sql: ["query", "queries", "Database", ""], redis: ["command", "commands", "Instance", ""],
  cache: ["cache call", "cache calls", "Cache", ""], datastore: ["command", "commands", "Database", ""],
  messaging: ["message", "messages", "Destination", "publish"], rpc: ["call", "calls", "Service", ""],
  http: ["HTTP call", "HTTP calls", "Host", ""],
};

// The section name of a call system: the system http is written as http.client.
export const callSection = (system: string) => (system === "http" ? "http.client" : system);

export function callSystem(system: string, family = "", countsLabel = ""): CallSystem {
  const name = callSection(system);
  const known = KNOWN.find((k) => k[0] === name);
  if (known) {
    const [s, fam, label, one, many, target, ops, description] = known;
    return { system: s, family: fam, label, one, many, target, ops: ops ? ops.split(" ") : [], description };
  }
  const label = countsLabel || NAMED[name] || name.charAt(0).toUpperCase() + name.slice(1);
  const [one, many, target, op] = BY_FAMILY[family] ?? ["call", "calls", "Target", ""];
  const manyText = `${label} ${many}`;
  return {
    system: name, family, label, one: `${label} ${one}`, many: manyText, target, ops: op ? [op] : [],
    description: `${manyText} your app makes: how often, how long they take, how often they fail.`,
  };
}

export const TRACE_KINDS = ["http", "task", "websocket", "command", "rpc"];
