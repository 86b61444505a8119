#pragma once
// The services page: for the traces and peers that match a search, the applications that sent
// traces ("apps"), the calls between applications ("links"), the other systems they used
// ("services": databases, caches, queues, HTTP and mail servers, one per peer text) and the edges
// from applications to those systems ("edges"). Reads `traces`, `links` with `w3c`, and `peers`.
//
//   apps      {"service", "role" ("" without "service.role"), "traces", "errors", "total" (µs),
//              "last_seen" (µs since the epoch), "runtime" ("Python 3.12 · django 5.1", or null)},
//             by service, then role
//   links     {"service", "role", "to_service", "to_role" (null without "service.role"), "peer" (the
//              server the calling span reached, or null), "traces", "total", "errors"} of the called
//              traces, most traces first
//   services  {"id" (the peer text), "kind", "system", "address", "port", "namespace", "aliases"
//              (byte order), "calls", "total", "errors" (of calls out to it), "last_seen"}, by kind,
//              then summed total, largest first
//   edges     {"service", "role", "peer", "direction", "traces", "calls", "total", "errors"}, one per
//              service, role, peer and direction, largest total first

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "json/value.hpp"
#include "store/read/store_reader.hpp"
#include "store/store_error.hpp"

namespace qb::store {

// The services page's answer for `search` (the services page's language: the apps and links are
// narrowed by their traces, the services and edges by the peers rows; free text looks at service
// names and at peer texts and aliases). A search that does not compile is the search kind of
// error, returned before the store is opened; every database failure is the SQLite kind, and
// nothing partial is returned. Opens its own connection and changes nothing.
//
// The services and edges come from the peers' kept tallies where those can answer the search
// (kept_peer_groups.hpp); a search that keeps every trace or none (kind:) reads the apps and links
// as no search does, or not at all. Else, and for the apps and links, each list is read in key ranges or pages
// of an index (peers_group, traces_lookup, the links), or of the start times a since: or until:
// asks for, each a statement of its own that sees the store as of its own start (peer_groups.hpp,
// app_groups.hpp, service_links.hpp); nothing holds one snapshot for the whole read. The links are
// read meanwhile on a thread and connection of their own. A trace written meanwhile may show in one
// list and not in another, and in the ranges still to come but not in those read.
[[nodiscard]] std::expected<json::Object, StoreError> services_map(const StoreReader& reader, std::string_view search);

// "Python 3.12 · django 5.1" from python, 3.12.4 and django 5.1.3: the language with its first
// character upper-cased, the short version, and after a middle dot the framework with its short
// version. None without a language (or with an empty one).
[[nodiscard]] std::optional<std::string> runtime_label(std::optional<std::string_view> language,
                                                       std::optional<std::string_view> version,
                                                       std::optional<std::string_view> framework);

// The first two "."-separated pieces of a version: 3.12.4 gives 3.12, 3 gives 3.
[[nodiscard]] std::string_view short_version(std::string_view version);

// The trace attribute "service.role" of the traces table under `table`'s name:
// qb_attr(caller.attrs, 'service.role') for "caller".
[[nodiscard]] std::string role_expression(std::string_view table);

}  // namespace qb::store
