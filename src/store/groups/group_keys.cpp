/*
 * Turns a trace row into the key text that decides its group, and cuts two-part keys apart again.
 * The key functions only append to `out` and never clear it, so a caller that reuses the buffer
 * must empty it between rows.
 */
#include "store/groups/group_keys.hpp"

#include "analysis/attrs.hpp"

namespace qb::store {
namespace {

void two_part_key(const RowObject& row, std::string_view first, std::string_view second, std::string& out) {
  append_value_text(out, row.find(first));
  out += kKeySeparator;
  append_value_text(out, row.find(second));
}

// An HTTP endpoint is one method on one route pattern; a request without a route pattern keeps its
// name, as every other kind of trace does.
void overview_endpoint_key(const RowObject& row, std::string& out) {
  const json::Value* kind = row.find("kind");
  append_value_text(out, kind);
  out += kKeySeparator;
  const std::string* kind_text = kind != nullptr ? kind->as_string() : nullptr;
  const json::Value* route = row.find("route");
  // A null or empty route takes the other branch. With method GET and route /a the key is "http",
  // U+0000, "GET /a".
  if (kind_text != nullptr && *kind_text == "http" && analysis::truthy(route)) {
    append_value_text(out, row.find("method"));
    out += ' ';
    append_value_text(out, route);
  } else {
    append_value_text(out, row.find("name"));
  }
}

void overview_operation_key(const RowObject& row, std::string& out) { two_part_key(row, "kind", "name", out); }

}  // namespace

void name_key(const RowObject& row, std::string& out) { append_value_text(out, row.find("name")); }
void operation_key(const RowObject& row, std::string& out) { append_value_text(out, row.find("operation")); }
void view_key(const RowObject& row, std::string& out) { append_value_text(out, row.find("view")); }
void endpoint_key(const RowObject& row, std::string& out) { two_part_key(row, "method", "route", out); }
void overview_kind_key(const RowObject& row, std::string& out) { append_value_text(out, row.find("kind")); }

GroupKey overview_group_key(std::string_view group) {
  return group == "endpoint" ? overview_endpoint_key : overview_operation_key;
}

// The parts are views into `key`, which must outlive them.
KeyParts split_key(std::string_view key) {
  const std::size_t at = key.find(kKeySeparator);
  if (at == std::string_view::npos) return {};
  // Only the first separator cuts; a later one stays in the second part. With the separator last,
  // at + 1 equals the size and the second part is empty.
  return {key.substr(0, at), key.substr(at + 1)};
}

}  // namespace qb::store
