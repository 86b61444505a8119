/*
 * Gives each distinct pair of stored values a small number as rows are read, then turns the
 * numbers an issue holds back into labels.
 */
#include "store/read/detail/endpoint_table.hpp"

#include <sqlite3.h>

#include "base/utf8.hpp"

namespace qb::store::detail {
namespace {

std::string label_text(const std::string& bytes) {
  return base::is_valid_utf8(bytes) ? bytes : base::to_valid_utf8(bytes);
}

}  // namespace

EndpointValue EndpointValue::of(int sqlite_type, std::string_view bytes) {
  switch (sqlite_type) {
    case SQLITE_NULL: return {Kind::kNull, {}};
    case SQLITE_BLOB: return {Kind::kBlob, bytes};
    default: return {Kind::kText, bytes};
  }
}

std::size_t EndpointTable::number(EndpointValue method, EndpointValue route) {
  const View pair{method, route};
  // Less compares the view with the stored pairs directly, so a known pair costs no string copy.
  if (const auto found = numbers_.find(pair); found != numbers_.end()) return found->second;
  // Nothing is erased, so the size is the next free number: 0 for the first pair, 2 for the third.
  const std::size_t next = numbers_.size();
  numbers_.emplace(Pair{{method.kind, std::string(method.bytes)}, {route.kind, std::string(route.bytes)}}, next);
  return next;
}

std::vector<std::string> EndpointTable::labels(const IssueEndpoints& issue) const {
  std::vector<std::string> labels;
  for (const auto& [pair, number] : numbers_) {
    if (!issue.has(number)) continue;
    const auto& [method, route] = pair;
    std::string label = method.kind == EndpointValue::Kind::kNull ? "None" : label_text(method.bytes);
    label += ' ';
    label += route.kind == EndpointValue::Kind::kNull ? "None" : label_text(route.bytes);
    // Equal labels are not merged: a NULL method and the text "None" with the same route give two
    // entries.
    labels.push_back(std::move(label));
  }
  return labels;
}

}  // namespace qb::store::detail
