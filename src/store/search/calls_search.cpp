// The calls page: one row of `calls` per outgoing call. Its service is that of the call's trace,
// so service: looks the trace up in `traces`.

#include "store/search/detail/wrapped_clauses.hpp"
#include "store/search/key_compilers.hpp"
#include "store/search/search_values.hpp"
#include "store/search/store_page_searches.hpp"

#include "base/unicode_case.hpp"

namespace qb::store {
namespace {

// Takes one whole word, not a comma list: failed:YES is lowercased to "yes" and gives "error = 1"
// with no parameters, while failed:yes,no gets the message.
std::expected<Clause, std::string> failed_clause(const SearchToken& token) {
  if (token.op != ":") return std::unexpected(std::string("failed supports only ':'"));
  const std::string value = base::to_lower(token.value);
  if (value == "1" || value == "yes" || value == "true") return Clause{"error = 1", {}};
  if (value == "0" || value == "no" || value == "false") return Clause{"error = 0", {}};
  return std::unexpected(std::string("failed expects true or false"));
}

// The pattern is repeated because each of the four "?" needs its own parameter. A NULL column
// doesn't spoil a match, since NULL OR true is true.
Clause calls_text(std::string_view text) {
  std::string pattern = contains_pattern(text);
  return Clause{"template LIKE ? ESCAPE '\\' OR name LIKE ? ESCAPE '\\' OR statement LIKE ? ESCAPE '\\' OR "
                "target LIKE ? ESCAPE '\\'",
                {pattern, pattern, pattern, pattern}};
}

// db and host both filter target. The op filter lowercases both sides, but via lowercases only the
// typed value, so an exact match relies on lowercase stored values. With service!=shop the NOT
// ends up inside the subquery: trace_id IN (SELECT id FROM traces WHERE NOT (service = ?)).
PageSearch build_calls_search() {
  return build_page_search(
      "calls",
      {{"system", "system"},
       {"target", "target"},
       {"db", "target"},
       {"host", "target"},
       {"family", "family"},
       {"key", "key"},
       {"since", "start"},
       {"until", "start"}},
      calls_text,
      {{"op", lowercase_compiler(text_compiler("lower(op)"))},
       {"failed", failed_clause},
       {"via", lowercase_compiler(text_compiler("via"))},
       {"service", detail::in_traces_compiler(text_compiler("service"), "trace_id")}},
      {});
}

}  // namespace

constinit const KeptPageSearch kCallsSearch{build_calls_search};

}  // namespace qb::store
