// Any search text, on every page that takes one: compiling gives a condition or a message, never a
// crash. A condition must carry one parameter per "?" (the pages' own SQL fragments hold no other
// "?"), and a message must say something.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "store/search/store_page_searches.hpp"

namespace {

void check(std::string_view text, const qb::store::PageSearch& page) {
  auto where = qb::store::build_where(text, page);
  if (!where) {
    if (where.error().message.empty()) std::abort();
    return;
  }
  std::size_t placeholders = 0;
  for (char c : where->sql) placeholders += c == '?' ? 1 : 0;
  if (placeholders != where->params.size()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check(text, qb::store::kTracesSearch);
  check(text, qb::store::logs_search(true));
  check(text, qb::store::logs_search(false));
  check(text, qb::store::kCallsSearch);
  check(text, qb::store::kMailsSearch);
  check(text, qb::store::kIssuesSearch);
  check(text, qb::store::kServicesSearch);
  check(text, qb::store::kPeersSearch);
  return 0;
}
