#pragma once
// The trace document: one unit of work of the application (a request, a task, a command, ...) with
// its spans, logs, errors, links and issues. SDKs send it; the analysis adds issues to it; the store
// keeps its text. These typed records keep only the fields the agent reads; the document's own
// text travels beside them (ReceivedTrace).
//
// Times are microseconds since the Unix epoch and durations microseconds, signed 64-bit, read as
// written (no sign or range check).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.hpp"

namespace qb::protocol {

inline constexpr std::string_view kDefaultStatus = "ok";

// Attribute maps: text keys to any JSON value, sorted by key bytes.
using Attrs = json::Object;

struct Span {
  std::string id;
  std::optional<std::string> parent_id;
  std::string kind;
  std::string name;
  std::int64_t start = 0;
  std::int64_t duration = 0;
  std::string status{kDefaultStatus};
  Attrs attrs;

  friend bool operator==(const Span&, const Span&) = default;
};

struct Log {
  std::int64_t time = 0;
  std::string level;
  std::string logger;
  std::string message;
  std::optional<std::string> exception;
  Attrs attrs;

  friend bool operator==(const Log&, const Log&) = default;
};

struct Link {
  std::string kind;
  std::string trace_id;
  std::string span_id;

  friend bool operator==(const Link&, const Link&) = default;
};

struct Issue {
  std::string fingerprint;
  std::int64_t fingerprint_version = 0;
  std::string kind;
  std::string title;
  std::optional<std::string> culprit;
  std::optional<std::string> hint;
  std::int64_t count = 0;
  std::vector<std::string> span_ids;

  friend bool operator==(const Issue&, const Issue&) = default;
};

struct Trace {
  std::string id;
  std::string kind;
  std::string name;
  std::int64_t start = 0;
  std::int64_t duration = 0;
  std::string status{kDefaultStatus};
  Attrs attrs;
  std::vector<Span> spans;
  std::vector<Log> logs;
  std::vector<json::Value> errors;  // ErrorRecord objects, but any JSON value is accepted
  std::vector<Link> links;
  std::vector<Issue> issues;

  friend bool operator==(const Trace&, const Trace&) = default;
};

// One decoded trace of a batch: the typed document and its exact JSON text. Until the analysis
// rewrites `json` (OpenTelemetry mapping, inserted issues), both describe the same document.
struct ReceivedTrace {
  Trace trace;
  std::string json;
};

}  // namespace qb::protocol
