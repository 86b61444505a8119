#pragma once
// List columns: sets of texts stored as one text that a search matches with LIKE '%,item,%' and a
// reader splits at commas. A set is sorted by bytes (upper case before lower case) without repeats.

#include <string>
#include <vector>

#include "protocol/trace.hpp"

namespace qb::store {

// Sorted ascending by bytes, no duplicates.
using TextSet = std::vector<std::string>;

// Sorts the texts and drops repeats.
[[nodiscard]] TextSet make_text_set(std::vector<std::string> texts);

// "" for an empty set, else ",a,b,": a comma before, between and after the items.
[[nodiscard]] std::string list_text(const TextSet& set);

// The kinds of all the trace's issues ("error" included).
[[nodiscard]] TextSet issue_kind_set(const protocol::Trace& trace);
// The "db.alias" of every "sql" span, "default" where it is not truthy.
[[nodiscard]] TextSet db_alias_set(const protocol::Trace& trace);
// The "cache.alias" of every "cache" span, "default" where it is not truthy.
[[nodiscard]] TextSet cache_alias_set(const protocol::Trace& trace);
// attr_text of every element of the mail span's "mail.to" and then "mail.cc" arrays; an attribute
// that is missing or not an array adds nothing.
[[nodiscard]] TextSet recipient_set(const protocol::Span& span);

}  // namespace qb::store
