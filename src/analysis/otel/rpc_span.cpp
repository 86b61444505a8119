/*
 * Reads the RPC attributes once, then derives the span's name, kind, output attributes and error
 * flag from those values.
 */
#include "analysis/otel/rpc_span.hpp"

#include <optional>
#include <string>

#include "analysis/otel/otel_attrs.hpp"
#include "base/unicode_case.hpp"

namespace qb::analysis::otel {

MappedSpan rpc_span(std::string_view name, const json::Object& attrs) {
  // Lower-casing lets "GRPC" match the kind test below; a missing system is written as an empty
  // string and gives kind "rpc".
  const std::string system = base::to_lower(first_attr_text(attrs, {"rpc.system"}).value_or(std::string()));
  std::optional<std::string> service = first_attr_text(attrs, {"rpc.service"});
  std::optional<std::string> method = first_attr_text(attrs, {"rpc.method"});
  const std::optional<std::int64_t> status = attr_int(attrs.find("rpc.grpc.status_code"));

  // Built before service and method are moved from below; if either is missing, the incoming name
  // stays.
  std::string span_name = service && method ? *service + "/" + *method : std::string(name);

  AttrsBuilder out;
  add_kept_attrs(attrs, out);
  out.set("rpc.system", json::Value(system));
  set_if(out, "rpc.service", std::move(service));
  set_if(out, "rpc.method", std::move(method));
  if (status) out.set("rpc.grpc.status_code", json_int(*status));
  add_server_attrs(attrs, out);
  const bool error = (status && *status != 0) || attrs.contains("error.type");
  return MappedSpan{system == "grpc" ? "grpc" : "rpc", std::move(span_name), std::move(out).take(), error};
}

}  // namespace qb::analysis::otel
