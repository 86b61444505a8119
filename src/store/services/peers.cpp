#include "store/services/peers.hpp"

#include <fmt/format.h>

#include "analysis/attrs.hpp"
#include "store/values/value_texts.hpp"

namespace qb::store {

namespace {

// The text of an attribute: none when missing, null or "".
std::optional<std::string> text_of(const protocol::Attrs& attrs, std::string_view key) {
  return optional_attr_text(attrs.find(key));
}

// The integer of an attribute: a JSON integer within signed 64 bits; a float or a string is none.
std::optional<std::int64_t> integer_of(const protocol::Attrs& attrs, std::string_view key) {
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
  peer.address = text_of(attrs, "server.address");
  peer.port = integer_of(attrs, "server.port");
  const std::string_view kind = span.kind;

  if (kind == "sql") {
    peer.kind = "database";
    auto system = text_of(attrs, "db.system");
    if (!system) system = text_of(attrs, "db.vendor");
    peer.system = text_or(std::move(system), "sql");
    peer.alias = text_or(text_of(attrs, "db.alias"), "default");
    // A local database (no server address) is told apart by its alias when it names no database.
    peer.namespace_ = text_of(attrs, "db.namespace");
    if (!peer.namespace_ && !peer.address) peer.namespace_ = peer.alias;
    return peer;
  }
  if (kind == "redis") {
    peer.kind = "database";
    peer.system = text_or(text_of(attrs, "db.system"), "redis");
    peer.namespace_ = text_of(attrs, "db.namespace");
    peer.alias = truthy_attr_text(attrs, "redis.alias", "redis");
    return peer;
  }
  if (kind == "cache") {
    peer.kind = "cache";
    peer.system = text_or(text_of(attrs, "cache.system"), "cache");
    peer.alias = text_or(text_of(attrs, "cache.alias"), "default");
    // An in-process cache has no server: its alias is the only name that tells two of them apart.
    peer.namespace_ = peer.address ? text_of(attrs, "db.namespace") : peer.alias;
    return peer;
  }
  if (kind == "mail") {
    peer.kind = "mail";
    peer.system = text_or(text_of(attrs, "mail.system"), "mail");
    return peer;
  }
  if (kind == "http.client" && peer.address) {
    peer.kind = "http";
    peer.system = text_or(text_of(attrs, "url.scheme"), "http");
    return peer;
  }
  if ((kind == "rpc" || kind == "grpc") && peer.address) {
    peer.kind = "http";
    peer.system = text_or(text_of(attrs, "rpc.system"), kind);
    return peer;
  }
  if (is_one_of(kind, {"kafka", "rabbitmq", "sqs", "messaging"})) {
    peer.kind = "queue";
    peer.system = text_or(text_of(attrs, "messaging.system"), kind);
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
  if (auto system = text_of(attrs, "db.system")) {
    peer.kind = "database";
    peer.system = std::move(*system);
    peer.namespace_ = text_of(attrs, "db.namespace");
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
  // A trace reaches a handful of peers, so a linear search over the rows found so far beats a hash
  // map; the rows' order is the order of their first span either way.
  std::vector<TracePeer> peers;
  for (const protocol::Span& span : trace.spans) {
    std::optional<PeerRecord> record = classify_peer(span);
    if (!record) continue;
    TracePeer* row = nullptr;
    for (TracePeer& existing : peers) {
      if (existing.peer == *record) {
        row = &existing;
        break;
      }
    }
    if (row == nullptr) row = &peers.emplace_back(TracePeer{std::move(*record), "out"});
    row->calls += 1;
    row->duration = wrapping_add(row->duration, span.duration);
    row->errors += span.status == "error" ? 1 : 0;
  }
  if (trace.kind == "task") {
    const json::Value* messaging = trace.attrs.find("messaging.system");
    if (analysis::truthy(messaging)) {
      TracePeer in;
      in.peer.kind = "queue";
      in.peer.system = attr_text(*messaging);
      in.peer.address = text_of(trace.attrs, "server.address");
      in.peer.port = integer_of(trace.attrs, "server.port");
      in.direction = "in";
      in.calls = 1;
      in.duration = integer_of(trace.attrs, "task.queue_wait").value_or(0);
      peers.push_back(std::move(in));
    }
  }
  return peers;
}

}  // namespace qb::store
