-- One store file per format version, shared by every process of a project. While quillbrook-agent runs,
-- the agent writes this file instead of the SDKs and reads it too, so both writers write the same rows.
-- version: 19

CREATE TABLE IF NOT EXISTS meta (
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS traces (
    id TEXT PRIMARY KEY,
    kind TEXT NOT NULL,
    name TEXT NOT NULL,
    start INTEGER NOT NULL,
    duration INTEGER NOT NULL,
    status TEXT NOT NULL,
    http_status INTEGER,
    method TEXT,
    path TEXT,
    route TEXT,
    view TEXT,
    user_id TEXT,
    queries INTEGER NOT NULL,
    db_time INTEGER NOT NULL,
    issues INTEGER NOT NULL,
    issue_kinds TEXT NOT NULL,
    errors INTEGER NOT NULL,
    logs INTEGER NOT NULL,
    mails INTEGER NOT NULL,
    db_aliases TEXT NOT NULL,
    cache_aliases TEXT NOT NULL,
    task_state TEXT,
    htmx TEXT,
    service TEXT NOT NULL,
    attrs TEXT NOT NULL,
    doc TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS traces_start ON traces (start DESC);
CREATE INDEX IF NOT EXISTS traces_route ON traces (route);
CREATE INDEX IF NOT EXISTS traces_service ON traces (service);

-- One row per fingerprint; it outlives the traces that showed it.
CREATE TABLE IF NOT EXISTS issues (
    fingerprint TEXT PRIMARY KEY,
    fingerprint_version INTEGER NOT NULL,
    kind TEXT NOT NULL,
    title TEXT NOT NULL,
    culprit TEXT,
    hint TEXT,
    occurrences INTEGER NOT NULL,
    first_seen INTEGER NOT NULL,
    last_seen INTEGER NOT NULL,
    last_trace_id TEXT NOT NULL
);

-- Every table with rows per trace is indexed on trace_id: rotation and the replacement of a trace
-- sent again delete by it.
CREATE TABLE IF NOT EXISTS issue_traces (
    fingerprint TEXT NOT NULL,
    trace_id TEXT NOT NULL,
    PRIMARY KEY (fingerprint, trace_id)
);
CREATE INDEX IF NOT EXISTS issue_traces_trace ON issue_traces (trace_id);

CREATE TABLE IF NOT EXISTS logs (
    id INTEGER PRIMARY KEY,
    trace_id TEXT NOT NULL,
    time INTEGER NOT NULL,
    level TEXT NOT NULL,
    level_no INTEGER NOT NULL,
    logger TEXT NOT NULL,
    message TEXT NOT NULL,
    exception TEXT,
    attrs TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS logs_time ON logs (time DESC);
CREATE INDEX IF NOT EXISTS logs_trace ON logs (trace_id);

-- One row per call the application made to another system (one per classified span).
CREATE TABLE IF NOT EXISTS calls (
    trace_id TEXT NOT NULL,
    span_id TEXT NOT NULL,
    key TEXT NOT NULL,
    system TEXT NOT NULL,
    family TEXT NOT NULL,
    target TEXT NOT NULL,
    op TEXT NOT NULL,
    template TEXT NOT NULL,
    name TEXT NOT NULL,
    statement TEXT,
    vendor TEXT,
    params_hash TEXT,
    via TEXT,
    hit INTEGER,
    error INTEGER NOT NULL,
    start INTEGER NOT NULL,
    duration INTEGER NOT NULL,
    origin TEXT
);
-- Covers the call lists: group by key, count per trace, filter and find the latest call and the
-- commonest origin without reading the table.
CREATE INDEX IF NOT EXISTS calls_group ON calls (key, trace_id, error, duration, start, hit, system, family, target, origin);
CREATE INDEX IF NOT EXISTS calls_trace ON calls (trace_id);
-- Covers a system's calls page and summary, each trace's calls together (a store written before this
-- index was this wide has it rebuilt by the agent, as the read indexes below are built).
CREATE INDEX IF NOT EXISTS calls_system ON calls (system, trace_id, key, error, duration, start, hit, family);

CREATE TABLE IF NOT EXISTS mails (
    trace_id TEXT NOT NULL,
    span_id TEXT NOT NULL,
    time INTEGER NOT NULL,
    subject TEXT NOT NULL,
    sender TEXT,
    recipients TEXT NOT NULL,
    sent INTEGER,
    html INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS mails_time ON mails (time DESC);
CREATE INDEX IF NOT EXISTS mails_trace ON mails (trace_id);

CREATE TABLE IF NOT EXISTS links (
    trace_id TEXT NOT NULL,
    kind TEXT NOT NULL,
    linked_trace TEXT NOT NULL,
    linked_span TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS links_linked ON links (linked_trace);
CREATE INDEX IF NOT EXISTS links_trace ON links (trace_id);

-- W3C trace context ids: side 'in' is the caller's span id, side 'out' a span of this trace that
-- carried the W3C trace on (span_id) and the server it reached (peer).
CREATE TABLE IF NOT EXISTS w3c (
    trace_id TEXT NOT NULL,
    w3c_trace TEXT NOT NULL,
    w3c_span TEXT NOT NULL,
    side TEXT NOT NULL,
    span_id TEXT,
    peer TEXT
);
CREATE INDEX IF NOT EXISTS w3c_span ON w3c (w3c_trace, w3c_span);
CREATE INDEX IF NOT EXISTS w3c_trace ON w3c (trace_id);

CREATE TABLE IF NOT EXISTS peers (
    trace_id TEXT NOT NULL,
    start INTEGER NOT NULL,
    service TEXT NOT NULL,
    role TEXT NOT NULL,
    peer TEXT NOT NULL,
    kind TEXT NOT NULL,
    system TEXT NOT NULL,
    address TEXT,
    port INTEGER,
    namespace TEXT,
    alias TEXT,
    direction TEXT NOT NULL,
    calls INTEGER NOT NULL,
    duration INTEGER NOT NULL,
    errors INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS peers_trace ON peers (trace_id);
CREATE INDEX IF NOT EXISTS peers_start ON peers (start DESC);

-- Task runs whose queue carries no headers are linked to their enqueue by task id.
CREATE TABLE IF NOT EXISTS task_enqueues (
    task_id TEXT NOT NULL,
    trace_id TEXT NOT NULL,
    span_id TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS task_enqueues_task ON task_enqueues (task_id);
CREATE INDEX IF NOT EXISTS task_enqueues_trace ON task_enqueues (trace_id);

CREATE TABLE IF NOT EXISTS task_runs (
    task_id TEXT NOT NULL,
    trace_id TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS task_runs_task ON task_runs (task_id);
CREATE INDEX IF NOT EXISTS task_runs_trace ON task_runs (trace_id);

-- Kept by the agent's writer alone, for the search box: the names beginning "extra." of the log
-- records' attributes, each with the number of records that hold it, and the row '' while that is
-- exact. A writer that does not keep it (an SDK while no agent runs) leaves it for the agent to fill
-- again when it opens the file.
CREATE TABLE IF NOT EXISTS log_extra_keys (
    key TEXT PRIMARY KEY,
    logs INTEGER NOT NULL
) WITHOUT ROWID;

-- Read indexes: what the console's reads take of the traces, logs, calls and peers that they read
-- whole, so that they read an index a few hundred bytes a trace wide instead of rows of tens of
-- kilobytes. A store of this version written before them gets them when the agent opens it, or,
-- when it already holds many traces, from the agent's writer after the start, one at a time.
CREATE INDEX IF NOT EXISTS traces_kind ON traces (kind, start, id, name, duration, status, http_status, method, path, route, view, user_id, queries, db_time, issues, issue_kinds, errors, logs, mails, db_aliases, cache_aliases, task_state, htmx, service);
CREATE INDEX IF NOT EXISTS traces_lookup ON traces (id, service, start, duration, status, method, route, issues, queries, attrs);
CREATE INDEX IF NOT EXISTS logs_logger ON logs (logger);
CREATE INDEX IF NOT EXISTS calls_facets ON calls (system, family, target, op);
-- The calls of a since: or until: window, so that the call reads walk those alone.
CREATE INDEX IF NOT EXISTS calls_start ON calls (start);
-- Each key's calls by origin, so that the call lists count a key's origins without reading calls_group.
-- A large store written before it goes without it (its call lists walk calls_group instead): the
-- agent builds it only at the open of a store of few traces.
CREATE INDEX IF NOT EXISTS calls_origin ON calls (key, origin);
CREATE INDEX IF NOT EXISTS peers_group ON peers (service, role, peer, direction, trace_id, kind, system, address, port, namespace, alias, calls, duration, errors, start);

-- Kept tallies: the peers rows added up by service, role, peer, direction, kind and system, with the
-- distinct traces among them, and the aliases each such group holds, kept by triggers as rows are
-- written, replaced and deleted (by any writer of the file), so that the services map need not walk
-- every peers row. `odd` counts the rows holding values of other types than the agent writes, which
-- the map's reads leave to the rows themselves. The triggers use only statements that every SQLite
-- an SDK may bring parses (an update, and an insert where it changed nothing). A large store
-- written before them goes without them (the map walks the rows instead): the agent makes them only
-- at the open of a store of few traces, which this whole part, run as one, fills from the rows
-- already there, adding up as the triggers do.
DROP TRIGGER IF EXISTS peers_tally_insert;
DROP TRIGGER IF EXISTS peers_tally_delete;
DROP TRIGGER IF EXISTS peers_tally_update;
DROP TABLE IF EXISTS peer_tallies;
DROP TABLE IF EXISTS peer_alias_tallies;
CREATE TABLE peer_tallies (
    service, role, peer, direction, kind, system,
    traces INTEGER NOT NULL,
    row_count INTEGER NOT NULL,
    calls, total, errors,
    odd INTEGER NOT NULL,
    PRIMARY KEY (service, role, peer, direction, kind, system)
) WITHOUT ROWID;
CREATE TABLE peer_alias_tallies (
    service, role, peer, direction, kind, system, alias,
    row_count INTEGER NOT NULL,
    PRIMARY KEY (service, role, peer, direction, kind, system, alias)
) WITHOUT ROWID;
CREATE TRIGGER peers_tally_insert AFTER INSERT ON peers BEGIN
    UPDATE peer_tallies SET traces = traces + NOT EXISTS (SELECT 1 FROM peers WHERE trace_id = NEW.trace_id AND service = NEW.service AND role = NEW.role AND peer = NEW.peer AND direction = NEW.direction AND kind = NEW.kind AND system = NEW.system AND rowid <> NEW.rowid), row_count = row_count + 1, calls = calls + NEW.calls, total = total + NEW.duration, errors = errors + NEW.errors, odd = odd + (NOT (typeof(NEW.service) = 'text' AND typeof(NEW.role) = 'text' AND typeof(NEW.peer) = 'text' AND typeof(NEW.direction) = 'text' AND typeof(NEW.kind) = 'text' AND typeof(NEW.system) = 'text' AND typeof(NEW.trace_id) = 'text' AND typeof(NEW.alias) IN ('text', 'null') AND typeof(NEW.start) = 'integer' AND typeof(NEW.calls) = 'integer' AND NEW.calls >= 0 AND typeof(NEW.duration) = 'integer' AND NEW.duration >= 0 AND typeof(NEW.errors) = 'integer' AND NEW.errors >= 0))
        WHERE service = NEW.service AND role = NEW.role AND peer = NEW.peer AND direction = NEW.direction AND kind = NEW.kind AND system = NEW.system;
    INSERT INTO peer_tallies (service, role, peer, direction, kind, system, traces, row_count, calls, total, errors, odd)
        SELECT NEW.service, NEW.role, NEW.peer, NEW.direction, NEW.kind, NEW.system, NOT EXISTS (SELECT 1 FROM peers WHERE trace_id = NEW.trace_id AND service = NEW.service AND role = NEW.role AND peer = NEW.peer AND direction = NEW.direction AND kind = NEW.kind AND system = NEW.system AND rowid <> NEW.rowid), 1, NEW.calls, NEW.duration, NEW.errors, NOT (typeof(NEW.service) = 'text' AND typeof(NEW.role) = 'text' AND typeof(NEW.peer) = 'text' AND typeof(NEW.direction) = 'text' AND typeof(NEW.kind) = 'text' AND typeof(NEW.system) = 'text' AND typeof(NEW.trace_id) = 'text' AND typeof(NEW.alias) IN ('text', 'null') AND typeof(NEW.start) = 'integer' AND typeof(NEW.calls) = 'integer' AND NEW.calls >= 0 AND typeof(NEW.duration) = 'integer' AND NEW.duration >= 0 AND typeof(NEW.errors) = 'integer' AND NEW.errors >= 0) WHERE changes() = 0;
    UPDATE peer_alias_tallies SET row_count = row_count + 1 WHERE service = NEW.service AND role = NEW.role AND peer = NEW.peer AND direction = NEW.direction AND kind = NEW.kind AND system = NEW.system AND alias = NEW.alias;
    INSERT INTO peer_alias_tallies (service, role, peer, direction, kind, system, alias, row_count) SELECT NEW.service, NEW.role, NEW.peer, NEW.direction, NEW.kind, NEW.system, NEW.alias, 1 WHERE changes() = 0 AND NEW.alias IS NOT NULL;
END;
CREATE TRIGGER peers_tally_delete AFTER DELETE ON peers BEGIN
    UPDATE peer_tallies SET traces = traces - NOT EXISTS (SELECT 1 FROM peers WHERE trace_id = OLD.trace_id AND service = OLD.service AND role = OLD.role AND peer = OLD.peer AND direction = OLD.direction AND kind = OLD.kind AND system = OLD.system), row_count = row_count - 1, calls = calls - OLD.calls, total = total - OLD.duration, errors = errors - OLD.errors, odd = odd - (NOT (typeof(OLD.service) = 'text' AND typeof(OLD.role) = 'text' AND typeof(OLD.peer) = 'text' AND typeof(OLD.direction) = 'text' AND typeof(OLD.kind) = 'text' AND typeof(OLD.system) = 'text' AND typeof(OLD.trace_id) = 'text' AND typeof(OLD.alias) IN ('text', 'null') AND typeof(OLD.start) = 'integer' AND typeof(OLD.calls) = 'integer' AND OLD.calls >= 0 AND typeof(OLD.duration) = 'integer' AND OLD.duration >= 0 AND typeof(OLD.errors) = 'integer' AND OLD.errors >= 0))
        WHERE service = OLD.service AND role = OLD.role AND peer = OLD.peer AND direction = OLD.direction AND kind = OLD.kind AND system = OLD.system;
    DELETE FROM peer_tallies WHERE service = OLD.service AND role = OLD.role AND peer = OLD.peer AND direction = OLD.direction AND kind = OLD.kind AND system = OLD.system AND row_count <= 0;
    UPDATE peer_alias_tallies SET row_count = row_count - 1 WHERE service = OLD.service AND role = OLD.role AND peer = OLD.peer AND direction = OLD.direction AND kind = OLD.kind AND system = OLD.system AND alias = OLD.alias;
    DELETE FROM peer_alias_tallies WHERE service = OLD.service AND role = OLD.role AND peer = OLD.peer AND direction = OLD.direction AND kind = OLD.kind AND system = OLD.system AND alias = OLD.alias AND row_count <= 0;
END;
CREATE TRIGGER peers_tally_update AFTER UPDATE ON peers BEGIN
    UPDATE peer_tallies SET traces = traces - NOT EXISTS (SELECT 1 FROM peers WHERE trace_id = OLD.trace_id AND service = OLD.service AND role = OLD.role AND peer = OLD.peer AND direction = OLD.direction AND kind = OLD.kind AND system = OLD.system AND rowid <> NEW.rowid), row_count = row_count - 1, calls = calls - OLD.calls, total = total - OLD.duration, errors = errors - OLD.errors, odd = odd - (NOT (typeof(OLD.service) = 'text' AND typeof(OLD.role) = 'text' AND typeof(OLD.peer) = 'text' AND typeof(OLD.direction) = 'text' AND typeof(OLD.kind) = 'text' AND typeof(OLD.system) = 'text' AND typeof(OLD.trace_id) = 'text' AND typeof(OLD.alias) IN ('text', 'null') AND typeof(OLD.start) = 'integer' AND typeof(OLD.calls) = 'integer' AND OLD.calls >= 0 AND typeof(OLD.duration) = 'integer' AND OLD.duration >= 0 AND typeof(OLD.errors) = 'integer' AND OLD.errors >= 0))
        WHERE service = OLD.service AND role = OLD.role AND peer = OLD.peer AND direction = OLD.direction AND kind = OLD.kind AND system = OLD.system;
    DELETE FROM peer_tallies WHERE service = OLD.service AND role = OLD.role AND peer = OLD.peer AND direction = OLD.direction AND kind = OLD.kind AND system = OLD.system AND row_count <= 0;
    UPDATE peer_alias_tallies SET row_count = row_count - 1 WHERE service = OLD.service AND role = OLD.role AND peer = OLD.peer AND direction = OLD.direction AND kind = OLD.kind AND system = OLD.system AND alias = OLD.alias;
    DELETE FROM peer_alias_tallies WHERE service = OLD.service AND role = OLD.role AND peer = OLD.peer AND direction = OLD.direction AND kind = OLD.kind AND system = OLD.system AND alias = OLD.alias AND row_count <= 0;
    UPDATE peer_tallies SET traces = traces + NOT EXISTS (SELECT 1 FROM peers WHERE trace_id = NEW.trace_id AND service = NEW.service AND role = NEW.role AND peer = NEW.peer AND direction = NEW.direction AND kind = NEW.kind AND system = NEW.system AND rowid <> NEW.rowid), row_count = row_count + 1, calls = calls + NEW.calls, total = total + NEW.duration, errors = errors + NEW.errors, odd = odd + (NOT (typeof(NEW.service) = 'text' AND typeof(NEW.role) = 'text' AND typeof(NEW.peer) = 'text' AND typeof(NEW.direction) = 'text' AND typeof(NEW.kind) = 'text' AND typeof(NEW.system) = 'text' AND typeof(NEW.trace_id) = 'text' AND typeof(NEW.alias) IN ('text', 'null') AND typeof(NEW.start) = 'integer' AND typeof(NEW.calls) = 'integer' AND NEW.calls >= 0 AND typeof(NEW.duration) = 'integer' AND NEW.duration >= 0 AND typeof(NEW.errors) = 'integer' AND NEW.errors >= 0))
        WHERE service = NEW.service AND role = NEW.role AND peer = NEW.peer AND direction = NEW.direction AND kind = NEW.kind AND system = NEW.system;
    INSERT INTO peer_tallies (service, role, peer, direction, kind, system, traces, row_count, calls, total, errors, odd)
        SELECT NEW.service, NEW.role, NEW.peer, NEW.direction, NEW.kind, NEW.system, NOT EXISTS (SELECT 1 FROM peers WHERE trace_id = NEW.trace_id AND service = NEW.service AND role = NEW.role AND peer = NEW.peer AND direction = NEW.direction AND kind = NEW.kind AND system = NEW.system AND rowid <> NEW.rowid), 1, NEW.calls, NEW.duration, NEW.errors, NOT (typeof(NEW.service) = 'text' AND typeof(NEW.role) = 'text' AND typeof(NEW.peer) = 'text' AND typeof(NEW.direction) = 'text' AND typeof(NEW.kind) = 'text' AND typeof(NEW.system) = 'text' AND typeof(NEW.trace_id) = 'text' AND typeof(NEW.alias) IN ('text', 'null') AND typeof(NEW.start) = 'integer' AND typeof(NEW.calls) = 'integer' AND NEW.calls >= 0 AND typeof(NEW.duration) = 'integer' AND NEW.duration >= 0 AND typeof(NEW.errors) = 'integer' AND NEW.errors >= 0) WHERE changes() = 0;
    UPDATE peer_alias_tallies SET row_count = row_count + 1 WHERE service = NEW.service AND role = NEW.role AND peer = NEW.peer AND direction = NEW.direction AND kind = NEW.kind AND system = NEW.system AND alias = NEW.alias;
    INSERT INTO peer_alias_tallies (service, role, peer, direction, kind, system, alias, row_count) SELECT NEW.service, NEW.role, NEW.peer, NEW.direction, NEW.kind, NEW.system, NEW.alias, 1 WHERE changes() = 0 AND NEW.alias IS NOT NULL;
END;
INSERT INTO peer_tallies (service, role, peer, direction, kind, system, traces, row_count, calls, total, errors, odd)
    SELECT service, role, peer, direction, kind, system, NOT EXISTS (SELECT 1 FROM peers AS other WHERE other.trace_id = peers.trace_id AND other.service = peers.service AND other.role = peers.role AND other.peer = peers.peer AND other.direction = peers.direction AND other.kind = peers.kind AND other.system = peers.system AND other.rowid < peers.rowid), 1, calls, duration, errors, NOT (typeof(peers.service) = 'text' AND typeof(peers.role) = 'text' AND typeof(peers.peer) = 'text' AND typeof(peers.direction) = 'text' AND typeof(peers.kind) = 'text' AND typeof(peers.system) = 'text' AND typeof(peers.trace_id) = 'text' AND typeof(peers.alias) IN ('text', 'null') AND typeof(peers.start) = 'integer' AND typeof(peers.calls) = 'integer' AND peers.calls >= 0 AND typeof(peers.duration) = 'integer' AND peers.duration >= 0 AND typeof(peers.errors) = 'integer' AND peers.errors >= 0) FROM peers WHERE 1
    ON CONFLICT (service, role, peer, direction, kind, system) DO UPDATE SET traces = traces + excluded.traces, row_count = row_count + 1, calls = calls + excluded.calls, total = total + excluded.total, errors = errors + excluded.errors, odd = odd + excluded.odd;
INSERT INTO peer_alias_tallies (service, role, peer, direction, kind, system, alias, row_count) SELECT service, role, peer, direction, kind, system, alias, 1 FROM peers WHERE alias IS NOT NULL
    ON CONFLICT (service, role, peer, direction, kind, system, alias) DO UPDATE SET row_count = row_count + 1;
