#pragma once
// What the OpenTelemetry mapping makes of one span: the agent's own kind, name and attributes.

#include <string>

#include "protocol/trace.hpp"

namespace qb::analysis::otel {

struct MappedSpan {
  std::string kind;       // "sql", "redis", "http.client", ... or "function" when nothing applied
  std::string name;
  protocol::Attrs attrs;  // replaces the span's attributes whole
  bool error = false;     // the span failed (set only by the RPC and HTTP client conventions)

  friend bool operator==(const MappedSpan&, const MappedSpan&) = default;
};

}  // namespace qb::analysis::otel
