/*
 * Builds the span of a sent message: the caller has already settled system, kind and operation, so
 * only the destination is looked up here.
 */
#include "analysis/otel/messaging_span.hpp"

#include <optional>
#include <string>

#include "analysis/otel/otel_attrs.hpp"

namespace qb::analysis::otel {

MappedSpan messaging_span(std::string_view name, const json::Object& attrs, std::string_view system,
                          std::string_view kind, std::string_view operation) {
  std::optional<std::string> destination =
      first_attr_text(attrs, {"messaging.destination.name", "messaging.destination"});
  // The name copies the destination before set_if moves it out. Without a destination the
  // operation shows only in the attributes.
  std::string span_name = destination ? std::string(operation) + " " + *destination : std::string(name);

  AttrsBuilder out;
  add_kept_attrs(attrs, out);
  out.set("messaging.system", json::Value(system));
  out.set("messaging.operation", json::Value(operation));
  set_if(out, "messaging.destination.name", std::move(destination));
  add_server_attrs(attrs, out);
  return MappedSpan{std::string(kind), std::move(span_name), std::move(out).take(), false};
}

}  // namespace qb::analysis::otel
