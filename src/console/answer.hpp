#pragma once
// What a console handler answers, before the router turns it into an HTTP response with the
// request's version and keep-alive: a status, a content type and a body. The JSON answers are
// written compactly with sorted keys; every error body is {"error": message}.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/payload_body.hpp"
#include "json/value.hpp"

namespace qb::console {

inline constexpr std::string_view kJsonType = "application/json";
inline constexpr std::string_view kTextType = "text/plain; charset=utf-8";

struct Answer {
  std::uint16_t status = 200;
  std::string content_type;        // none when empty
  http::Payload body;              // owned, or a view of the program's embedded files
  std::string allow;               // the Allow header of a 405 from the router; none when empty
  std::string_view cache_control;  // a constant text; none when empty
};

// A handler's error answer: the status and the message sent unchanged.
struct ApiError {
  std::uint16_t status = 500;
  std::string message;
};

// 200 with `body` as it is, Content-Type application/json: for texts already JSON (a stored
// document, the embedded search schema).
[[nodiscard]] Answer json_text(std::string body);

// 200 with the value.
[[nodiscard]] Answer json_ok(const json::Value& value);

// 200 with the value, 404 {"error":"not found"} without one.
[[nodiscard]] Answer json_or_not_found(const std::optional<json::Value>& value);

// The status with `text` and a line feed in plain text: the router's own refusals and the
// answers outside the JSON API.
[[nodiscard]] Answer plain_text(std::uint16_t status, std::string_view text);

// {key: [rows...]}: the list answers (issues, calls, grouped pages).
[[nodiscard]] json::Value keyed_list(std::string key, std::vector<json::Object> rows);

// {key: [rows...], "next": cursor or null}: the paged answers (traces, logs, mails).
[[nodiscard]] json::Value cursor_list(std::string key, std::vector<json::Object> rows, std::optional<std::int64_t> next);

// 404 {"error":"not found"}.
[[nodiscard]] Answer not_found();

// The error's status with {"error": message}.
[[nodiscard]] Answer api_error(const ApiError& error);

}  // namespace qb::console
