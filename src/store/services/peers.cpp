#include "store/services/peers.hpp"

#include <fmt/format.h>

#include <functional>
#include <unordered_set>

#include "analysis/attrs.hpp"
#include "store/values/value_texts.hpp"

namespace qb::store {

namespace {

// The text of an attribute: none when missing, null or "".
std::optional<std::string> attr_text_of(const protocol::Attrs& attrs, std::string_view key) {
  return optional_attr_text(attrs.find(key));
}

// The integer of an attribute: a JSON integer within signed 64 bits; a float or a string is none.
std::optional<std::int64_t> attr_integer_of(const protocol::Attrs& attrs, std::string_view key) {
  const json::Value* value = attrs.find(key);
  if (value == nullptr) return std::nullopt;
  return value->as_int64();
}

std::string text_or(std::optional<std::string> text, std::string_view fallback) {
  return text ? std::move(*text) : std::string(fallback);
}

// Durations are read as written; a hostile document must not overflow a signed sum.
std::int64_t wrapping_add(std::int64_t a, std::int64_t b) {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) + static_cast<std::uint64_t>(b));
}

std::size_t hash_of(const PeerRecord& peer) {
  std::size_t h = std::hash<std::string_view>{}(peer.kind);
  auto mix = [&](std::size_t part) { h ^= part + 0x9e3779b97f4a7c15 + (h << 6) + (h >> 2); };
  auto mix_text = [&](const std::optional<std::string>& text) {
    mix(text ? std::hash<std::string_view>{}(*text) : 0x5bd1e995);  // absent is not the empty text
  };
  mix(std::hash<std::string_view>{}(peer.system));
  mix_text(peer.address);
  mix(peer.port ? std::hash<std::int64_t>{}(*peer.port) : 0x5bd1e995);
  mix_text(peer.namespace_);
  mix_text(peer.alias);
  return h;
}

// The rows of one trace, each found again by its record: a linear search while they are few (the
// usual handful), a hash set of their places once there are more, so that a trace whose every span
// reaches a peer of its own costs no rescan per span. The list alone decides the rows' order.
class PeerRows {
 public:
  std::vector<TracePeer> rows;

  TracePeer& row_of(PeerRecord record) {
    if (rows.size() < kFewRows) {
      for (TracePeer& existing : rows) {
        if (existing.peer == record) return existing;
      }
      rows.push_back(TracePeer{std::move(record), "out"});
      if (rows.size() == kFewRows) {
        for (std::size_t i = 0; i < rows.size(); ++i) places_.insert(i);
      }
      return rows.back();
    }
    rows.push_back(TracePeer{std::move(record), "out"});  // hashed in place, taken back when known
    const auto [place, added] = places_.insert(rows.size() - 1);
    if (!added) rows.pop_back();
    return rows[*place];
  }

 private:
  static constexpr std::size_t kFewRows = 16;
  struct Hash {
    const std::vector<TracePeer>* rows;
    std::size_t operator()(std::size_t i) const { return hash_of((*rows)[i].peer); }
  };
  struct Equal {
    const std::vector<TracePeer>* rows;
    bool operator()(std::size_t a, std::size_t b) const { return (*rows)[a].peer == (*rows)[b].peer; }
  };
  std::unordered_set<std::size_t, Hash, Equal> places_{kFewRows * 2, Hash{&rows}, Equal{&rows}};
};

bool is_one_of(std::string_view kind, std::initializer_list<std::string_view> kinds) {
  for (std::string_view k : kinds) {
    if (kind == k) return true;
  }
  return false;
}

}  // namespace

std::optional<PeerRecord> classify_peer(const protocol::Span& span) {
  const protocol::Attrs& attrs = span.attrs;
  PeerRecord peer;
  peer.address = attr_text_of(attrs, "server.address");
  peer.port = attr_integer_of(attrs, "server.port");
  const std::string_view kind = span.kind;

  if (kind == "sql") {
    peer.kind = "database";
    auto system = attr_text_of(attrs, "db.system");
    if (!system) system = attr_text_of(attrs, "db.vendor");
    peer.system = text_or(std::move(system), "sql");
    peer.alias = text_or(attr_text_of(attrs, "db.alias"), "default");
    // A local database (no server address) is told apart by its alias when it names no database.
    peer.namespace_ = attr_text_of(attrs, "db.namespace");
    if (!peer.namespace_ && !peer.address) peer.namespace_ = peer.alias;
    return peer;
  }
  if (kind == "redis") {
    peer.kind = "database";
    peer.system = text_or(attr_text_of(attrs, "db.system"), "redis");
    peer.namespace_ = attr_text_of(attrs, "db.namespace");
    peer.alias = truthy_attr_text(attrs, "redis.alias", "redis");
    return peer;
  }
  if (kind == "cache") {
    peer.kind = "cache";
    peer.system = text_or(attr_text_of(attrs, "cache.system"), "cache");
    peer.alias = text_or(attr_text_of(attrs, "cache.alias"), "default");
    // An in-process cache has no server: its alias is the only name that tells two of them apart.
    peer.namespace_ = peer.address ? attr_text_of(attrs, "db.namespace") : peer.alias;
    return peer;
  }
  if (kind == "mail") {
    peer.kind = "mail";
    peer.system = text_or(attr_text_of(attrs, "mail.system"), "mail");
    return peer;
  }
  if (kind == "http.client" && peer.address) {
    peer.kind = "http";
    peer.system = text_or(attr_text_of(attrs, "url.scheme"), "http");
    return peer;
  }
  if ((kind == "rpc" || kind == "grpc") && peer.address) {
    peer.kind = "http";
    peer.system = text_or(attr_text_of(attrs, "rpc.system"), kind);
    return peer;
  }
  if (is_one_of(kind, {"kafka", "rabbitmq", "sqs", "messaging"})) {
    peer.kind = "queue";
    peer.system = text_or(attr_text_of(attrs, "messaging.system"), kind);
    return peer;
  }
  if ((kind == "task.enqueue" || kind == "channel.send")) {
    const json::Value* messaging = attrs.find("messaging.system");
    if (analysis::truthy(messaging)) {
      peer.kind = "queue";
      peer.system = attr_text(*messaging);
      return peer;
    }
  }
  if (auto system = attr_text_of(attrs, "db.system")) {
    peer.kind = "database";
    peer.system = std::move(*system);
    peer.namespace_ = attr_text_of(attrs, "db.namespace");
    return peer;
  }
  return std::nullopt;
}

std::string peer_text(const PeerRecord& peer) {
  std::string out = fmt::format("{}:{}", peer.kind, peer.system);
  std::string host;
  if (peer.port) {
    host = fmt::format("{}:{}", peer.address ? std::string_view(*peer.address) : std::string_view("None"), *peer.port);
  } else if (peer.address) {
    host = *peer.address;
  }
  if (!host.empty()) {
    out += '/';
    out += host;
  }
  if (peer.namespace_ && !peer.namespace_->empty()) {
    out += '/';
    out += *peer.namespace_;
  }
  return out;
}

std::vector<TracePeer> trace_peers(const protocol::Trace& trace) {
  PeerRows found;
  for (const protocol::Span& span : trace.spans) {
    std::optional<PeerRecord> record = classify_peer(span);
    if (!record) continue;
    TracePeer& row = found.row_of(std::move(*record));
    row.calls += 1;
    row.duration = wrapping_add(row.duration, span.duration);
    row.errors += span.status == "error" ? 1 : 0;
  }
  std::vector<TracePeer> peers = std::move(found.rows);
  if (trace.kind == "task") {
    const json::Value* messaging = trace.attrs.find("messaging.system");
    if (analysis::truthy(messaging)) {
      TracePeer in;
      in.peer.kind = "queue";
      in.peer.system = attr_text(*messaging);
      in.peer.address = attr_text_of(trace.attrs, "server.address");
      in.peer.port = attr_integer_of(trace.attrs, "server.port");
      in.direction = "in";
      in.calls = 1;
      in.duration = attr_integer_of(trace.attrs, "task.queue_wait").value_or(0);
      peers.push_back(std::move(in));
    }
  }
  return peers;
}

}  // namespace qb::store
