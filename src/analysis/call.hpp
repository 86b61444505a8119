#pragma once
// Outgoing calls: one span of a trace read as a call the application made to another system (an SQL
// database, Redis, a cache, another datastore, a message broker, an RPC service, an HTTP service).
// The store writes one `calls` row per Call and counts by its system; the call rules group calls
// by family, system and what repeats share (the template). Pure functions over borrowed spans; any
// thread (the compiled patterns are shared read-only).

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "analysis/issue_model.hpp"
#include "protocol/trace.hpp"

namespace qb::analysis {

// The families, the rule sets that a call's issues follow. Static texts: compare by value.
inline constexpr std::string_view kFamilySql = "sql";
inline constexpr std::string_view kFamilyRedis = "redis";
inline constexpr std::string_view kFamilyCache = "cache";
inline constexpr std::string_view kFamilyDatastore = "datastore";
inline constexpr std::string_view kFamilyMessaging = "messaging";
inline constexpr std::string_view kFamilyRpc = "rpc";
inline constexpr std::string_view kFamilyHttp = "http";

// Span kind -> family. Only these kinds are calls; a kind matches byte for byte (no case folding).
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 16> kKindFamilies{{
    {"sql", kFamilySql},
    {"redis", kFamilyRedis},
    {"cache", kFamilyCache},
    {"mongodb", kFamilyDatastore},
    {"elasticsearch", kFamilyDatastore},
    {"cassandra", kFamilyDatastore},
    {"dynamodb", kFamilyDatastore},
    {"memcached", kFamilyDatastore},
    {"db", kFamilyDatastore},
    {"kafka", kFamilyMessaging},
    {"rabbitmq", kFamilyMessaging},
    {"sqs", kFamilyMessaging},
    {"messaging", kFamilyMessaging},
    {"grpc", kFamilyRpc},
    {"rpc", kFamilyRpc},
    {"http.client", kFamilyHttp},
}};

// Why a Redis command ran: on its own, for the cache layer, or for a task enqueue.
inline constexpr std::string_view kViaDirect = "direct";
inline constexpr std::string_view kViaCache = "cache";
inline constexpr std::string_view kViaTask = "task";

struct Call {
  std::string system;    // the span's kind; for db, rpc and messaging the system's own name; "http"
  std::string target;    // alias, instance, namespace, host, service or topic
  std::string op;        // the verb
  std::string template_;  // what repeats of the call share, ids as "{id}" ("template" is a C++ keyword)
  std::string name;      // the span's name
  std::optional<std::string> statement;    // as sent: SQL, URL, Redis command line, datastore statement
  std::optional<std::string> vendor;       // SQL's database or a cache's backend
  std::optional<std::string> params_hash;  // as the SDK computed it
  std::string_view family;                 // one of the kFamily texts
  std::optional<std::string_view> via;     // redis family only: kViaDirect, kViaCache or kViaTask
  std::optional<bool> hit;                 // cache family only: a get's outcome

  friend bool operator==(const Call&, const Call&) = default;
};

// The family of a span kind, or none when spans of that kind are not calls.
[[nodiscard]] std::optional<std::string_view> family_of_kind(std::string_view kind);

// The call a span stands for; none exactly when its kind has no family. Reads only the span's own
// attributes, and for Redis commands the kinds and parent ids of the trace's spans (call_via).
[[nodiscard]] std::optional<Call> classify_call(const protocol::Trace& trace, const protocol::Span& span);

// Why each Redis command of one trace ran (call_via), for many commands: every span's answer is
// worked out once. The walk up a command's ancestors stops at the nearest cache or task.enqueue
// span, and every span it passes on the way has the same answer as the command, so the answer is
// kept per span and a later walk that reaches such a span stops there: a chain of commands costs
// one pass, not one walk per command, and a cycle of parent ids is found by a mark per span. The
// parent of an id is the first span with that id, as for call_via. Borrows the trace, which must outlive it and not change; one thread.
class CallVia {
 public:
  explicit CallVia(const protocol::Trace& trace);
  // kViaDirect, kViaCache or kViaTask: the same as call_via(trace, span). The span need not be one
  // of the trace's: only its parent id is read.
  [[nodiscard]] std::string_view of(const protocol::Span& span);

 private:
  enum class Reason : std::uint8_t { kUnknown, kOnPath, kDirect, kCache, kTask };
  [[nodiscard]] Reason reason_above(const protocol::Span* start);
  [[nodiscard]] Reason& reason(const protocol::Span* span) {
    return reasons_[static_cast<std::size_t>(span - spans_)];
  }

  const protocol::Span* spans_;  // reasons_ is indexed by a span's place in the trace
  SpanIndex first_by_id_;
  std::vector<Reason> reasons_;  // of the walk that starts at the span (the span included)
  std::vector<const protocol::Span*> path_;
};

// Classifies many spans of one trace: the same results as classify_call, with the reasons of Redis
// commands worked out once per span of the trace (CallVia) instead of one walk up the
// ancestors per command. Borrows the trace, which must outlive it and not change.
class CallClassifier {
 public:
  explicit CallClassifier(const protocol::Trace& trace) : trace_(&trace) {}
  [[nodiscard]] std::optional<Call> classify(const protocol::Span& span);

 private:
  const protocol::Trace* trace_;
  std::optional<CallVia> via_;  // built on the first Redis command
};

// The family-specific parts, each read from the span's name and attributes alone.
struct HttpParts {
  std::string op;         // the method, upper-cased; "GET" by default
  std::string target;     // server.address, else the URL's host
  std::string template_;  // "/" and the URL's path with ids templated
};
struct KeyParts {
  std::string target;
  std::string op;
  std::string template_;
};
[[nodiscard]] HttpParts http_parts(const protocol::Span& span);
[[nodiscard]] KeyParts redis_parts(const protocol::Span& span);
[[nodiscard]] KeyParts cache_parts(const protocol::Span& span);

// The nearest ancestor of kind task.enqueue ("task") or cache ("cache") decides; else "direct". The
// parent of an id is the first span with that id; a cycle of parent ids without either kind in it
// is "direct". Linear in the trace's spans: for many commands use a CallVia.
[[nodiscard]] std::string_view call_via(const protocol::Trace& trace, const protocol::Span& span);

// Ids in free text made "{id}": UUIDs, then hexadecimal runs of 16 digits or more, then whole
// decimal numbers (Unicode digits and word boundaries). "/users/42" -> "/users/{id}"; "v2" stays.
[[nodiscard]] std::string templatize_ids(std::string_view text);

// The upper-cased first word of an SQL text without its leading "(", "SQL" for a text with no word.
[[nodiscard]] std::string sql_verb(std::string_view text);

}  // namespace qb::analysis
