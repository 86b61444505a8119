#pragma once
// Which other systems a trace talked to: the databases, caches, queues, HTTP servers and mail servers
// its spans reached and, for a task run, the queue it was taken from. The writer stores one `peers`
// row per peer and direction; the services map reads them. The same peer text names the server of a
// W3C 'out' row.
//
// Pure functions of one document; any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/trace.hpp"

namespace qb::store {

// What one span reaches, as a peer. Equal when every field is equal.
struct PeerRecord {
  std::string_view kind;  // "database", "cache", "queue", "http" or "mail"
  std::string system;     // database system, cache backend, broker, URL scheme, RPC or mail system
  std::optional<std::string> address;
  std::optional<std::int64_t> port;
  std::optional<std::string> namespace_;  // database, keyspace or namespace inside the system
  std::optional<std::string> alias;       // the application's name for the connection

  friend bool operator==(const PeerRecord&, const PeerRecord&) = default;
};

// One `peers` row of a trace before writing: the spans that reached one peer in one direction, added up.
struct TracePeer {
  PeerRecord peer;
  std::string_view direction;  // "out": a system the trace called; "in": the queue a task run came from
  std::int64_t calls = 0;
  std::int64_t duration = 0;  // microseconds
  std::int64_t errors = 0;

  friend bool operator==(const TracePeer&, const TracePeer&) = default;
};

// The peer a span reaches, or none when its kind and attributes name no server or system.
[[nodiscard]] std::optional<PeerRecord> classify_peer(const protocol::Span& span);

// "kind:system", then "address:port" (address "None" when only the port is known) or the address,
// then the namespace; empty parts left out, the rest joined with "/": database:postgresql/db:5432/shop.
[[nodiscard]] std::string peer_text(const PeerRecord& peer);

// The trace's peers: the "out" peers in the order of their first span, then, for a task run taken
// from a queue ("messaging.system" set), its "in" row.
[[nodiscard]] std::vector<TracePeer> trace_peers(const protocol::Trace& trace);

}  // namespace qb::store
