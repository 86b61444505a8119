/*
 * Writes one decoded trace, with its JSON text, into the tables of the store. write_trace removes
 * a stored copy of the same id, derives the columns once and then runs one writer after another,
 * and the first failure ends the sequence and is returned. Nothing here begins or rolls back a
 * transaction, so rows written before a failure stay unless the caller holds one around the call.
 * Log texts for the full-text index are handed to log_text, which may be null.
 */
#include "store/write/trace_rows.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <string>

#include "analysis/call.hpp"
#include "store/services/peers.hpp"
#include "store/values/call_key.hpp"
#include "store/values/text_sets.hpp"
#include "store/values/value_texts.hpp"
#include "store/write/links.hpp"
#include "store/write/trace_columns.hpp"

namespace qb::store {

namespace {

// Every statement that runs per trace or per row comes from the connection's cache: prepared once,
// then only bound and stepped for every later trace.
constexpr std::string_view kTraceExists = "SELECT EXISTS (SELECT 1 FROM traces WHERE id = ?1)";
// The 26 placeholders follow the order of the column names, and write_trace_row binds them by
// number. A column put in the middle shifts every later number in both places.
constexpr std::string_view kInsertTrace =
    "INSERT OR REPLACE INTO traces (id, kind, name, start, duration, status, http_status, method, path, route, view,"
    " user_id, queries, db_time, issues, issue_kinds, errors, logs, mails, db_aliases, cache_aliases, task_state,"
    " htmx, service, attrs, doc) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17,"
    " ?18, ?19, ?20, ?21, ?22, ?23, ?24, ?25, ?26)";
constexpr std::string_view kInsertLog =
    "INSERT INTO logs (trace_id, time, level, level_no, logger, message, exception, attrs)"
    " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)";
constexpr std::string_view kInsertCall =
    "INSERT INTO calls (trace_id, span_id, key, system, family, target, op, template, name, statement, vendor,"
    " params_hash, via, hit, error, start, duration, origin)"
    " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18)";
// A trace's peers rows go in with as few statements as their count allows, up to this many rows
// each: every insert into peers runs in a statement journal of its own (its tally triggers), which
// copies each page the statement changes first, and a trace's rows share most of their pages.
constexpr std::size_t kPeerRowsAtOnce = 8;
// Must equal the number of columns named in peer_insert and the number of values write_peers binds
// per row. A full statement has 8 * 15 = 120 parameters.
constexpr int kPeerColumns = 15;

// The peers insert of `rows` rows (1 to kPeerRowsAtOnce), kept for the process's life, as the
// statement cache wants of its texts.
std::string_view peer_insert(std::size_t rows) {
  // All eight texts are made together on the first call and never change afterwards, so a view of
  // one stays valid and the same row count gives the same text each time. The text for n rows sits
  // at n - 1.
  static const std::array<std::string, kPeerRowsAtOnce> texts = [] {
    std::array<std::string, kPeerRowsAtOnce> made;
    for (std::size_t n = 1; n <= kPeerRowsAtOnce; ++n) {
      std::string& sql = made[n - 1];
      sql = "INSERT INTO peers (trace_id, start, service, role, peer, kind, system, address, port, namespace, alias,"
            " direction, calls, duration, errors) VALUES ";
      for (std::size_t row = 0; row < n; ++row) {
        sql += row == 0 ? "(" : ", (";
        for (int column = 1; column <= kPeerColumns; ++column) {
          // Numbers run on from row to row: the first row has ?1 to ?15, the second starts at 1 *
          // 15 + 1 = ?16, and the eighth ends at 7 * 15 + 15 = ?120. write_peers works out its
          // positions the same way.
          sql += fmt::format("{}?{}", column == 1 ? "" : ", ", row * kPeerColumns + column);
        }
        sql += ")";
      }
    }
    return made;
  }();
  // A count of 0 would wrap around and read outside the array. write_peers returns early when
  // there are no peers and caps each count at kPeerRowsAtOnce.
  return texts[rows - 1];
}
constexpr std::string_view kInsertLink =
    "INSERT INTO links (trace_id, kind, linked_trace, linked_span) VALUES (?1, ?2, ?3, ?4)";
constexpr std::string_view kInsertMail =
    "INSERT INTO mails (trace_id, span_id, time, subject, sender, recipients, sent, html)"
    " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)";
// A known fingerprint keeps its stored kind and fingerprint_version, which SET does not name,
// while title, culprit and hint come from the trace written last, even if it started earlier.
// Example: with last_seen at 50, a trace that started at 30 raises occurrences and may lower
// first_seen, but last_seen and last_trace_id stay. One that started at exactly 50 takes over
// last_trace_id.
constexpr std::string_view kUpsertIssue =
    "INSERT INTO issues (fingerprint, fingerprint_version, kind, title, culprit, hint,"
    " occurrences, first_seen, last_seen, last_trace_id) VALUES (?1, ?2, ?3, ?4, ?5, ?6, 1, ?7, ?8, ?9)"
    " ON CONFLICT (fingerprint) DO UPDATE SET"
    " title = excluded.title, culprit = excluded.culprit, hint = excluded.hint,"
    " occurrences = occurrences + 1,"
    // Traces reach the store out of order (a long task finishes after a short request): the seen
    // times span the starts, and the last trace is the one that started last. SET reads the old row.
    " first_seen = min(first_seen, excluded.first_seen), last_seen = max(last_seen, excluded.last_seen),"
    " last_trace_id = CASE WHEN excluded.last_seen >= last_seen THEN excluded.last_trace_id ELSE last_trace_id END";
// A trace may carry two issues with one fingerprint. IGNORE lets the repeated pair pass without an
// error, whereas the upsert above counts each of them as an occurrence.
constexpr std::string_view kInsertIssueTrace = "INSERT OR IGNORE INTO issue_traces (fingerprint, trace_id) VALUES (?1, ?2)";

using Result = std::expected<void, StoreError>;

// Hands the failed result itself back, so it fits only functions that return Result; the places
// that hold another expected type wrap the error in std::unexpected by hand. The do-while makes it
// a single statement, which write_trace relies on when it puts one after an if without braces.
#define QB_TRY(expr)                                        \
  do {                                                      \
    if (auto qb_done_ = (expr); !qb_done_) return qb_done_; \
  } while (false)

// SELECT EXISTS gives one row whether or not the trace is there, so the answer is in the column, 0
// or 1, and not in whether a row came back.
std::expected<bool, StoreError> trace_exists(sqlite::Connection& connection, std::string_view id) {
  auto statement = connection.cached(kTraceExists, "look for a stored copy");
  if (!statement) return std::unexpected(std::move(statement.error()));
  (*statement)->bind(1, id);
  auto row = (*statement)->step();
  if (!row) return std::unexpected(std::move(row.error()));
  return *row && (*statement)->column_int64(0) != 0;
}

// `json` is stored as the document just as it was passed in, not written anew from `trace`. The
// caller has to see to it that both describe the same trace.
Result write_trace_row(sqlite::Connection& connection, const protocol::Trace& trace, std::string_view json,
                       const TraceColumns& columns) {
  auto statement = connection.cached(kInsertTrace, "insert traces");
  if (!statement) return std::unexpected(std::move(statement.error()));
  sqlite::Statement& s = **statement;
  const protocol::Attrs& attrs = trace.attrs;
  s.bind(1, std::string_view(trace.id));
  s.bind(2, std::string_view(trace.kind));
  s.bind(3, std::string_view(trace.name));
  s.bind(4, trace.start);
  s.bind(5, trace.duration);
  s.bind(6, std::string_view(trace.status));
  // The attributes from here to user.id may be absent. What find returns goes straight to
  // attr_sql_value, which deals with that case as well as with the differing JSON types.
  s.bind(7, attr_sql_value(attrs.find("http.status_code")));
  s.bind(8, attr_sql_value(attrs.find("http.method")));
  s.bind(9, attr_sql_value(attrs.find("http.path")));
  s.bind(10, attr_sql_value(attrs.find("http.route")));
  s.bind(11, attr_sql_value(attrs.find("code.view")));
  s.bind(12, attr_sql_value(attrs.find("user.id")));
  s.bind(13, columns.queries);
  s.bind(14, columns.db_time);
  s.bind(15, columns.issues);
  s.bind(16, std::string_view(columns.issue_kinds));
  s.bind(17, columns.errors);
  s.bind(18, columns.logs);
  s.bind(19, columns.mails);
  s.bind(20, std::string_view(columns.db_aliases));
  s.bind(21, std::string_view(columns.cache_aliases));
  s.bind(22, columns.task_state);
  if (columns.htmx) {
    s.bind(23, *columns.htmx);
  } else {
    s.bind_null(23);
  }
  s.bind(24, std::string_view(columns.service));
  s.bind(25, std::string_view(columns.attrs));
  s.bind(26, json);
  return s.run();
}

// Rows go in one by one, because each log's rowid is needed to tie its text to the full-text
// index.
Result write_logs(sqlite::Connection& connection, PendingLogText* log_text, const protocol::Trace& trace) {
  for (const protocol::Log& log : trace.logs) {
    {
      auto statement = connection.cached(kInsertLog, "insert logs");
      if (!statement) return std::unexpected(std::move(statement.error()));
      sqlite::Statement& s = **statement;
      s.bind(1, std::string_view(trace.id));
      s.bind(2, log.time);
      s.bind(3, std::string_view(log.level));
      s.bind(4, level_number(log.level));
      s.bind(5, std::string_view(log.logger));
      s.bind(6, std::string_view(log.message));
      s.bind(7, log.exception);
      s.bind(8, std::string_view(object_json(log.attrs)));
      QB_TRY(s.run());
    }
    // The rowid has to be read before anything else is inserted on this connection, or the text
    // would be filed under another row. Without a log_text the log is stored all the same.
    if (log_text != nullptr) log_text->add(connection.last_insert_rowid(), log.message, log.logger);
  }
  return {};
}

Result write_calls(sqlite::Connection& connection, const protocol::Trace& trace) {
  // One classifier serves the whole trace and sees the spans in the order the trace lists them.
  analysis::CallClassifier classifier(trace);
  for (const protocol::Span& span : trace.spans) {
    std::optional<analysis::Call> call = classifier.classify(span);
    // Spans that are not calls leave no row, so a trace has at most as many calls rows as it has
    // spans.
    if (!call) continue;
    auto statement = connection.cached(kInsertCall, "insert calls");
    if (!statement) return std::unexpected(std::move(statement.error()));
    sqlite::Statement& s = **statement;
    s.bind(1, std::string_view(trace.id));
    s.bind(2, std::string_view(span.id));
    s.bind(3, std::string_view(call_key(*call)));
    s.bind(4, std::string_view(call->system));
    s.bind(5, call->family);
    s.bind(6, std::string_view(call->target));
    s.bind(7, std::string_view(call->op));
    s.bind(8, std::string_view(call->template_));
    s.bind(9, std::string_view(call->name));
    s.bind(10, call->statement);
    s.bind(11, call->vendor);
    s.bind(12, call->params_hash);
    if (call->via) {
      s.bind(13, *call->via);
    } else {
      s.bind_null(13);
    }
    // Three states are kept apart: 1 for a hit, 0 for a miss, and NULL when the call says nothing
    // about hits. Binding 0 for the last would make such calls look like misses.
    if (call->hit) {
      s.bind(14, std::int64_t{*call->hit ? 1 : 0});
    } else {
      s.bind_null(14);
    }
    // The error flag comes from the span's status, matched exactly, and not from the classified
    // call.
    s.bind(15, std::int64_t{span.status == "error" ? 1 : 0});
    s.bind(16, span.start);
    s.bind(17, span.duration);
    s.bind(18, attr_sql_value(span.attrs.find("code.origin")));
    QB_TRY(s.run());
  }
  return {};
}

// `service` is the value already derived for the traces row, passed in so that both tables name
// the service alike.
Result write_peers(sqlite::Connection& connection, const protocol::Trace& trace, std::string_view service) {
  std::vector<TracePeer> peers = trace_peers(trace);
  if (peers.empty()) return {};
  // A missing or falsy service.role falls back to the kind of the trace. The role is the same for
  // all of the trace's peers, so it is worked out once.
  const std::string role = truthy_attr_text(trace.attrs, "service.role", trace.kind);
  // With 19 peers the loop runs three times, for 8, 8 and 3 rows: the eight-row statement is used
  // twice and the three-row one once.
  for (std::size_t first = 0; first < peers.size(); first += kPeerRowsAtOnce) {
    const std::size_t rows = std::min(kPeerRowsAtOnce, peers.size() - first);
    auto statement = connection.cached(peer_insert(rows), "insert peers");
    if (!statement) return std::unexpected(std::move(statement.error()));
    sqlite::Statement& s = **statement;
    for (std::size_t i = 0; i < rows; ++i) {
      const TracePeer& row = peers[first + i];
      // The number of parameters before this row. For i = 1 it is 15, so trace_id goes to ?16, as
      // peer_insert numbered it. The row index is i within this statement, while first + i finds
      // the peer in the whole list.
      const int at = static_cast<int>(i) * kPeerColumns;
      s.bind(at + 1, std::string_view(trace.id));
      s.bind(at + 2, trace.start);
      s.bind(at + 3, service);
      s.bind(at + 4, std::string_view(role));
      s.bind(at + 5, std::string_view(peer_text(row.peer)));
      s.bind(at + 6, row.peer.kind);
      s.bind(at + 7, std::string_view(row.peer.system));
      s.bind(at + 8, row.peer.address);
      if (row.peer.port) {
        s.bind(at + 9, *row.peer.port);
      } else {
        s.bind_null(at + 9);
      }
      s.bind(at + 10, row.peer.namespace_);
      s.bind(at + 11, row.peer.alias);
      s.bind(at + 12, row.direction);
      s.bind(at + 13, row.calls);
      s.bind(at + 14, row.duration);
      s.bind(at + 15, row.errors);
    }
    QB_TRY(s.run());
  }
  return {};
}

// Stores the links the trace itself carries. The linked trace is not looked up, so a link may name
// one that has not arrived yet; write_task_links and write_w3c_links add theirs separately.
Result write_own_links(sqlite::Connection& connection, const protocol::Trace& trace) {
  for (const protocol::Link& link : trace.links) {
    auto statement = connection.cached(kInsertLink, "insert links");
    if (!statement) return std::unexpected(std::move(statement.error()));
    sqlite::Statement& s = **statement;
    s.bind(1, std::string_view(trace.id));
    s.bind(2, std::string_view(link.kind));
    s.bind(3, std::string_view(link.trace_id));
    s.bind(4, std::string_view(link.span_id));
    QB_TRY(s.run());
  }
  return {};
}

Result write_mails(sqlite::Connection& connection, const protocol::Trace& trace) {
  for (const protocol::Span& span : trace.spans) {
    // The same test by which trace_columns counts mails, so the mails column of the traces row
    // equals the number of rows written here. Change both together.
    if (span.kind != "mail") continue;
    auto statement = connection.cached(kInsertMail, "insert mails");
    if (!statement) return std::unexpected(std::move(statement.error()));
    sqlite::Statement& s = **statement;
    const json::Value* html = span.attrs.find("mail.html");
    s.bind(1, std::string_view(trace.id));
    s.bind(2, std::string_view(span.id));
    s.bind(3, span.start);
    s.bind(4, std::string_view(truthy_attr_text(span.attrs, "mail.subject", "")));
    s.bind(5, attr_sql_value(span.attrs.find("mail.from")));
    // All recipients go into one column as list text, the form the alias columns of traces use
    // too.
    s.bind(6, std::string_view(list_text(recipient_set(span))));
    s.bind(7, attr_sql_value(span.attrs.find("mail.sent")));
    // Whether an HTML part exists, whatever it holds (the part itself may have been stripped to false).
    s.bind(8, std::int64_t{html != nullptr && !html->is_null() ? 1 : 0});
    QB_TRY(s.run());
  }
  return {};
}

// For each issue the upsert runs first, so the issue has its row before issue_traces ties the
// trace to it.
Result write_issues(sqlite::Connection& connection, const protocol::Trace& trace) {
  for (const protocol::Issue& issue : trace.issues) {
    {
      auto statement = connection.cached(kUpsertIssue, "upsert issues");
      if (!statement) return std::unexpected(std::move(statement.error()));
      sqlite::Statement& s = **statement;
      s.bind(1, std::string_view(issue.fingerprint));
      s.bind(2, issue.fingerprint_version);
      s.bind(3, std::string_view(issue.kind));
      s.bind(4, std::string_view(issue.title));
      s.bind(5, issue.culprit);
      s.bind(6, issue.hint);
      // The start is bound as both first and last seen. A new issue therefore begins with a span
      // of a single moment, and later traces widen it through min and max in the upsert.
      s.bind(7, trace.start);
      s.bind(8, trace.start);
      s.bind(9, std::string_view(trace.id));
      QB_TRY(s.run());
    }
    auto statement = connection.cached(kInsertIssueTrace, "insert issue_traces");
    if (!statement) return std::unexpected(std::move(statement.error()));
    (*statement)->bind(1, std::string_view(issue.fingerprint));
    (*statement)->bind(2, std::string_view(trace.id));
    QB_TRY((*statement)->run());
  }
  return {};
}

}  // namespace

// `log_text` is null when no full-text index is kept. `json` must be the text of `trace`, since
// the columns come from one and the stored document from the other.
std::expected<void, StoreError> write_trace(sqlite::Connection& connection, PendingLogText* log_text,
                                            const protocol::Trace& trace, std::string_view json) {
  auto exists = trace_exists(connection, trace.id);
  if (!exists) return std::unexpected(std::move(exists.error()));
  // This has to happen before any insert. Logs, calls, peers, links and mails use plain INSERTs,
  // so a trace sent twice would otherwise have their rows added to those of the first copy.
  // log_text goes along because the old copy's log texts concern the index as well.
  if (*exists) QB_TRY(detail::forget_stored_copy(connection, log_text, trace.id));

  // Derived once, before the first insert, and used twice: for the traces row and for the service
  // name of the peers.
  const TraceColumns columns = trace_columns(trace);
  QB_TRY(write_trace_row(connection, trace, json, columns));
  QB_TRY(write_logs(connection, log_text, trace));
  QB_TRY(write_calls(connection, trace));
  QB_TRY(write_peers(connection, trace, columns.service));
  QB_TRY(write_own_links(connection, trace));
  QB_TRY(write_task_links(connection, trace));
  QB_TRY(write_w3c_links(connection, trace));
  QB_TRY(write_mails(connection, trace));
  QB_TRY(write_issues(connection, trace));
  return {};
}

#undef QB_TRY

}  // namespace qb::store
