// The services page: the applications (their traces, all of kind "app") and the peers they called
// (`peers` rows), both searched with the keys of the schema page "services".

#include "store/search/key_compilers.hpp"
#include "store/search/search_values.hpp"
#include "store/search/store_page_searches.hpp"

namespace qb::store {
namespace {

Clause services_text(std::string_view text) { return Clause{"service LIKE ? ESCAPE '\\'", {contains_pattern(text)}}; }

Clause peers_text(std::string_view text) {
  std::string pattern = contains_pattern(text);
  return Clause{"(peer LIKE ? ESCAPE '\\' OR alias LIKE ? ESCAPE '\\')", {pattern, pattern}};
}

// Every trace stands for an application, so kind compares the constant 'app': kind:app keeps every
// trace and any other kind none.
PageSearch build_services_search() {
  return build_page_search("services",
                           {{"kind", "'app'"},
                            {"system", "qb_attr(attrs, 'telemetry.sdk.language')"},
                            {"role", "qb_attr(attrs, 'service.role')"},
                            {"service", "service"},
                            {"since", "start"},
                            {"until", "start"}},
                           services_text, {}, {});
}

PageSearch build_peers_search() {
  return build_page_search("services",
                           {{"kind", "kind"},
                            {"system", "system"},
                            {"role", "role"},
                            {"service", "service"},
                            {"since", "start"},
                            {"until", "start"}},
                           peers_text, {}, {});
}

}  // namespace

constinit const KeptPageSearch kServicesSearch{build_services_search};
constinit const KeptPageSearch kPeersSearch{build_peers_search};

}  // namespace qb::store
