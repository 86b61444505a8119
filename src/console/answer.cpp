/*
 * Builds the console's answers in layers: json_ok serialises a value and hands it to json_text,
 * while not_found goes through api_error, so the shape of an error body is set in one place.
 */
#include "console/answer.hpp"

#include "json/writer.hpp"

namespace qb::console {

Answer json_text(std::string body) { return Answer{200, std::string(kJsonType), std::move(body), {}}; }

Answer json_ok(const json::Value& value) { return json_text(json::to_compact(value)); }

Answer json_or_not_found(const std::optional<json::Value>& value) {
  // Tests presence, not content: an optional holding a JSON null still answers 200.
  return value ? json_ok(*value) : not_found();
}

Answer plain_text(std::uint16_t status, std::string_view text) {
  return Answer{status, std::string(kTextType), std::string(text) + "\n", {}};
}

json::Value keyed_list(std::string key, std::vector<json::Object> rows) {
  json::Array list;
  list.reserve(rows.size());
  // Moves each row out of the by-value parameter; no rows give an empty array, not null.
  for (json::Object& row : rows) list.emplace_back(std::move(row));
  json::Object out;
  out.set(std::move(key), json::Value(std::move(list)));
  return json::Value(std::move(out));
}

json::Value cursor_list(std::string key, std::vector<json::Object> rows, std::optional<std::int64_t> next) {
  json::Value out = keyed_list(std::move(key), std::move(rows));
  // keyed_list built an object, so as_object() has one to extend. A cursor of 0 is still written
  // as 0; only an absent one becomes null.
  out.as_object()->set("next", next ? json::Value(*next) : json::Value(nullptr));
  return out;
}

Answer not_found() { return api_error(ApiError{404, "not found"}); }

Answer api_error(const ApiError& error) {
  json::Object body;
  body.set("error", json::Value(error.message));
  return Answer{error.status, std::string(kJsonType), json::to_compact(json::Value(std::move(body))), {}};
}

}  // namespace qb::console
