#include "analysis/otel/sql_span.hpp"

#include <string>
#include <utility>

#include "analysis/otel/otel_attrs.hpp"
#include "analysis/otel/sql_params.hpp"
#include "analysis/otel/sql_text.hpp"

namespace qb::analysis::otel {
namespace {

// The text after the last of `separators`, or the whole text when it holds none.
std::string_view after_last_of(std::string_view text, std::string_view separators) {
  const auto cut = text.find_last_of(separators);
  return cut == std::string_view::npos ? text : text.substr(cut + 1);
}

// The instrumentation library's short name from its scope: "opentelemetry.instrumentation.psycopg2"
// -> "psycopg2", "@opentelemetry/instrumentation-pg" -> "pg"; "otel" when nothing is left.
std::string client_name(const json::Object& attrs) {
  std::string scratch;
  const std::string_view scope = first_attr_view(attrs, {"otel.scope"}, scratch).value_or("");
  std::string_view client = after_last_of(scope, "/.");
  constexpr std::string_view kPrefix = "instrumentation-";
  while (client.starts_with(kPrefix)) client.remove_prefix(kPrefix.size());
  return client.empty() ? std::string("otel") : std::string(client);
}

}  // namespace

MappedSpan sql_span(std::string_view /*name*/, const json::Object& attrs, std::string_view system) {
  std::string scratch;
  const std::string_view statement = first_attr_view(attrs, {"db.query.text", "db.statement"}, scratch).value_or("");
  std::string collapsed = collapse_space(statement);
  std::string fingerprint = sql_fingerprint_of_collapsed(collapsed);
  std::string span_name = sql_span_name(collapsed);
  const std::string_view vendor = system == "mariadb" ? std::string_view("mysql") : system;

  std::optional<std::string> alias = first_attr_text(attrs, {"db.namespace", "db.name"});
  // SQLite names its database by file path; the file name is what tells two databases apart.
  if (alias && vendor == "sqlite") alias = std::string(after_last_of(*alias, "/\\"));

  AttrsBuilder out;
  add_kept_attrs(attrs, out);
  out.set("db.client", json::Value(client_name(attrs)));
  out.set("db.system", json::Value(system));
  out.set("db.vendor", json::Value(vendor));
  out.set("db.alias", json::Value(alias ? std::string_view(*alias) : system));
  if (alias) out.set("db.namespace", json::Value(*alias));
  out.set("db.statement", json::Value(std::move(collapsed)));
  out.set("db.fingerprint", json::Value(std::move(fingerprint)));
  add_server_attrs(attrs, out);
  if (auto params = find_sql_params(attrs)) add_sql_params(std::move(*params), out);
  return MappedSpan{"sql", std::move(span_name), std::move(out).take(), false};
}

}  // namespace qb::analysis::otel
