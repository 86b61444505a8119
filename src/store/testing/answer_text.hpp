#pragma once
// For the store's tests that compare the answers of one read made two ways: an answer as one text,
// its compact JSON, "none" for no answer, or "error: " and the error's text.

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "json/value.hpp"
#include "json/writer.hpp"
#include "store/store_error.hpp"

namespace qb::store::testing {

inline std::string answer_text(const std::expected<json::Object, StoreError>& answer) {
  return answer ? json::to_compact(*answer) : "error: " + answer.error().text();
}

inline std::string answer_text(const std::expected<std::optional<json::Object>, StoreError>& answer) {
  if (!answer) return "error: " + answer.error().text();
  return *answer ? json::to_compact(**answer) : "none";
}

inline std::string answer_text(const std::expected<std::vector<json::Object>, StoreError>& answer) {
  return answer ? json::to_compact(json::Array(answer->begin(), answer->end())) : "error: " + answer.error().text();
}

}  // namespace qb::store::testing
