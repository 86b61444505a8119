#include "analysis/otel/otel_to_span.hpp"

#include <optional>
#include <string>

#include "analysis/otel/datastore_span.hpp"
#include "analysis/otel/http_client_span.hpp"
#include "analysis/otel/messaging_span.hpp"
#include "analysis/otel/otel_attrs.hpp"
#include "analysis/otel/redis_span.hpp"
#include "analysis/otel/rpc_span.hpp"
#include "analysis/otel/sql_span.hpp"
#include "analysis/otel/systems.hpp"
#include "base/unicode_case.hpp"

namespace qb::analysis::otel {
namespace {

bool is_send(std::string_view operation) {
  return operation == "send" || operation == "create" || operation == "publish";
}

// Every span goes through these readings, most only to test or compare a value: they view the
// attributes' texts instead of copying them.
std::optional<MappedSpan> database_span(std::string_view name, const json::Object& attrs) {
  std::string scratch;
  const auto raw = first_attr_view(attrs, {"db.system.name", "db.system"}, scratch);
  if (!raw) return std::nullopt;
  const std::string lowered = base::to_lower(*raw);
  const std::string_view system = db_system_alias(lowered);
  if (is_sql_system(system)) {
    if (first_attr_view(attrs, {"db.query.text", "db.statement"}, scratch)) return sql_span(name, attrs, system);
    // An SQL span without its statement (a connect, a transaction) says nothing a query rule can
    // use; it may still be a client call that a later convention recognises.
    return std::nullopt;
  }
  if (system == "redis") return redis_span(name, attrs);
  if (const auto kind = datastore_kind(system)) return datastore_span(name, attrs, *kind, system);
  return datastore_span(name, attrs, "db", system);
}

}  // namespace

MappedSpan otel_to_span(std::string_view name, const json::Object& attrs) {
  if (auto mapped = convention_span(name, attrs)) return std::move(*mapped);
  return MappedSpan{"function", std::string(name), attrs, false};
}

std::optional<MappedSpan> convention_span(std::string_view name, const json::Object& attrs) {
  std::string scratch;
  const std::string span_kind(first_attr_view(attrs, {"otel.span_kind"}, scratch).value_or(""));

  if (auto mapped = database_span(name, attrs)) return mapped;

  // The AWS SDK reports DynamoDB calls as RPC, whatever span kind the exporter gives them.
  if (first_attr_view(attrs, {"rpc.system"}, scratch) == "aws-api" &&
      first_attr_view(attrs, {"rpc.service"}, scratch) == "DynamoDB") {
    return datastore_span(name, attrs, "dynamodb", "dynamodb");
  }

  if (const auto raw = first_attr_view(attrs, {"messaging.system"}, scratch)) {
    const std::string lowered = base::to_lower(*raw);
    const std::optional<std::string_view> known = messaging_system(lowered);
    const std::string_view system = known ? *known : std::string_view(lowered);
    const std::string_view kind = known ? *known : std::string_view("messaging");
    const std::string operation =
        first_attr_text(attrs, {"messaging.operation.type", "messaging.operation.name", "messaging.operation"})
            .value_or("publish");
    // Receiving and processing are not calls the application makes; they are left to the
    // conventions below.
    if (span_kind == "producer" || (span_kind == "client" && is_send(operation))) {
      return messaging_span(name, attrs, system, kind, operation);
    }
  }

  if (span_kind == "client") {
    if (first_attr_view(attrs, {"rpc.system"}, scratch)) return rpc_span(name, attrs);
    if (first_attr_view(attrs, {"http.request.method", "http.method"}, scratch)) return http_client_span(name, attrs);
  }

  return std::nullopt;
}

}  // namespace qb::analysis::otel
