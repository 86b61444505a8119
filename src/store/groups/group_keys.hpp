#pragma once
// The key texts by which the grouped views group their trace rows (GroupKey, page_group.hpp). Each
// reads only columns that its view's query selects.
//
//   view                                   key text
//   tasks, jobs, RPC                       name
//   GraphQL                                operation
//   websockets                             view
//   endpoints                              method U+0000 route
//   traces overview, kinds                 kind
//   traces overview, groups                kind U+0000 label, the label being the name, or, when
//                                          the overview groups by "endpoint", "{method} {route}"
//                                          of an "http" row whose route is set
//
// Every part is the column's value_text, so a null reads "None".

#include <string_view>

#include "store/groups/page_group.hpp"

namespace qb::store {

// Separates the two parts of a key text; the builders split at the first one.
inline constexpr char kKeySeparator = '\0';

void name_key(const RowObject& row, std::string& out);
void operation_key(const RowObject& row, std::string& out);
void view_key(const RowObject& row, std::string& out);
void endpoint_key(const RowObject& row, std::string& out);
void overview_kind_key(const RowObject& row, std::string& out);

// The overview's group key for its group text: "endpoint" labels HTTP traces by method and route;
// any other text, "operation" included, labels every trace by its name.
[[nodiscard]] GroupKey overview_group_key(std::string_view group);

// A key text cut at its first U+0000: the parts before and after it; two empty parts when it has
// none.
struct KeyParts {
  std::string_view first;
  std::string_view second;
};
[[nodiscard]] KeyParts split_key(std::string_view key);

}  // namespace qb::store
