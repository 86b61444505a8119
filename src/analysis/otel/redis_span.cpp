/*
 * Reduces a Redis span's attributes to a command, a key and a database index, then builds the
 * output attributes from them. A pipeline length decides command and key by itself; otherwise they
 * come from the operation attribute and the statement's first two words. The incoming span name is
 * ignored.
 */
#include "analysis/otel/redis_span.hpp"

#include <optional>
#include <string>

#include "analysis/attrs.hpp"
#include "analysis/otel/otel_attrs.hpp"
#include "base/unicode_case.hpp"

namespace qb::analysis::otel {

MappedSpan redis_span(std::string_view /*name*/, const json::Object& attrs) {
  // May back the view in statement, so it must outlive statement, first and second.
  std::string scratch;
  const std::string_view statement =
      first_attr_view(attrs, {"db.query.text", "db.statement"}, scratch).value_or(std::string_view());
  const std::string_view first = first_word(statement);
  // first_word gives a view into its argument: the second word starts after the first one's end.
  const std::size_t first_end = first.empty() ? statement.size() : first.data() - statement.data() + first.size();
  // For "GET user:1" first_end is 3, which leaves " user:1"; without a first word the rest is
  // empty, and so is second.
  const std::string_view second = first_word(statement.substr(first_end));

  std::string command;
  json::Value key;  // null: no key
  std::string span_name;
  if (const auto length = attr_int(attrs.find("db.redis.pipeline_length"))) {
    command = "PIPELINE";
    key = json_int(*length);
    span_name = command;
  } else {
    // The operation attribute takes precedence for the command only; the key still comes from the
    // statement.
    if (auto op = first_attr_text(attrs, {"db.operation.name", "db.operation"})) {
      command = base::to_upper(*op);
    } else if (!first.empty()) {
      command = base::to_upper(first);
    } else {
      command = "COMMAND";
    }
    // Instrumentations that hide values write "GET ?": the placeholder is no key.
    if (!second.empty() && second != "?") {
      key = json::Value(second);
      span_name = command + " " + std::string(second);
    } else {
      span_name = command;
    }
  }

  std::optional<std::int64_t> index = attr_int(attrs.find("db.redis.database_index"));
  if (!index) index = attr_int(attrs.find("db.namespace"));
  // Index 0 and no index both give the alias "redis"; index 2 gives "redis/2".
  const bool other_database = index && *index != 0;

  AttrsBuilder out;
  add_kept_attrs(attrs, out);
  out.set("db.system", json::Value("redis"));
  out.set("db.operation", json::Value(command));
  out.set("redis.key", std::move(key));
  out.set("redis.alias", json::Value(other_database ? "redis/" + std::to_string(*index) : std::string("redis")));
  if (other_database) out.set("db.namespace", json::Value(std::to_string(*index)));
  add_server_attrs(attrs, out);
  return MappedSpan{"redis", std::move(span_name), std::move(out).take(), false};
}

}  // namespace qb::analysis::otel
