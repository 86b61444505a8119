// The mails page: one row of `mails` per mail sent. Recipients (to and cc) are one list text
// (",a@x,b@y,"), matched item by item.

#include "store/search/detail/wrapped_clauses.hpp"
#include "store/search/key_compilers.hpp"
#include "store/search/search_values.hpp"
#include "store/search/store_page_searches.hpp"

namespace qb::store {
namespace {

// One of the recipients is the value, "*" matching any run of characters.
std::expected<Clause, std::string> recipient_clause(const SearchToken& token) {
  return detail::negate_for_not_equal(
      token, Clause{"mails.recipients LIKE ? ESCAPE '\\'", {"%," + glob_to_like(token.value) + ",%"}});
}

Clause mails_text(std::string_view text) {
  std::string pattern = contains_pattern(text);
  return Clause{"mails.subject LIKE ? ESCAPE '\\' OR mails.recipients LIKE ? ESCAPE '\\'", {pattern, pattern}};
}

PageSearch build_mails_search() {
  return build_page_search(
      "mails", {{"from", "mails.sender"}, {"since", "mails.time"}, {"until", "mails.time"}}, mails_text,
      {{"to", recipient_clause}, {"service", detail::in_traces_compiler(text_compiler("service"), "mails.trace_id")}},
      {});
}

}  // namespace

constinit const KeptPageSearch kMailsSearch{build_mails_search};

}  // namespace qb::store
