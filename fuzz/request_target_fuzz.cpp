// Any request target and Host header, read as the console reads them: the query map, its parameter
// readers, route matching and the host and origin checks never crash, and what they hand on keeps
// its promises (UTF-8 texts, a limit in 1..500, a before that is not negative, a segment without
// "/").
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/utf8.hpp"
#include "console/local_origin.hpp"
#include "console/params.hpp"
#include "console/query_map.hpp"
#include "console/route_match.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qb::console;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t nl = input.find('\n');
  const std::string_view target = input.substr(0, nl);
  const std::string_view host = nl == std::string_view::npos ? std::string_view{} : input.substr(nl + 1);

  const std::size_t question = target.find('?');
  const std::string_view path = target.substr(0, question);
  const QueryMap query = read_query(question == std::string_view::npos ? std::string_view{} : target.substr(question + 1));
  for (const auto& [name, value] : query) {
    if (!qb::base::is_valid_utf8(name) || !qb::base::is_valid_utf8(value)) std::abort();
  }
  const std::int64_t limit = param_limit(query);
  if (limit < 1 || limit > kMaxLimit) std::abort();
  if (const auto before = param_before(query); before && *before < 0) std::abort();
  const std::string search = query_with_system(query);
  if (!search.starts_with(param_search(query)) && !search.starts_with("system:\"")) std::abort();

  for (const std::string_view pattern : {"/api/traces", "/api/traces/{id}", "/api/traces/{id}/related"}) {
    if (const auto segment = match_route(pattern, path); segment && segment->find('/') != std::string_view::npos) {
      std::abort();
    }
  }
  (void)percent_decode(path, false);
  (void)is_trace_id(path);
  (void)is_loopback_host(host);
  (void)is_local_origin(host);
  return 0;
}
