#include "analysis/detail/call_keys.hpp"

#include <algorithm>
#include <array>

#include "analysis/attrs.hpp"
#include "base/unicode_case.hpp"

// The call rules read every HTTP, Redis and cache span of a trace, and those are most of its calls:
// building a Call for each (a dozen strings: name, statement, target, template...) was most of
// the rules' cost. The reader below writes the same keys straight from the span's attributes into
// buffers that live as long as the reader. keys_of_call stays the definition, for the other
// families and for the test that holds the two equal.

namespace qb::analysis::detail {
namespace {

using protocol::Span;

constexpr std::array<std::string_view, 21> kKeyReads{
    "get",     "mget",      "hget",  "hmget", "hgetall", "hexists", "exists", "has_key", "get_many", "smembers", "sismember",
    "scard",   "zcard",     "zrange", "zscore", "lrange", "lindex",  "llen",   "strlen",  "ttl",      "type"};
constexpr std::array<std::string_view, 19> kDatastoreReads{
    "find",  "findone", "find_one", "aggregate", "count", "countdocuments", "count_documents",
    "distinct", "get",  "gets",     "mget",      "search", "msearch",       "select",
    "match", "scan",    "query",    "getitem",   "batchgetitem"};

template <std::size_t N>
bool is_one_of(const std::array<std::string_view, N>& set, std::string_view text) {
  return std::find(set.begin(), set.end(), text) != set.end();
}

bool is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// base::to_upper and to_lower appended to `out`; ASCII, the usual verb, needs no temporary.
void append_upper(std::string& out, std::string_view text) {
  if (!is_ascii(text)) {
    out.append(base::to_upper(text));
    return;
  }
  for (char c : text) out.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c);
}
void append_lower(std::string& out, std::string_view text) {
  if (!is_ascii(text)) {
    out.append(base::to_lower(text));
    return;
  }
  for (char c : text) out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c);
}

// Whether a Redis command, upper-cased, lower-cases to one of the key reads; `lower` is a buffer.
bool is_key_read(std::string_view upper_op, std::string& lower) {
  lower.clear();
  append_lower(lower, upper_op);
  return is_one_of(kKeyReads, lower);
}

// attr_text_or(attrs, key, fallback) as a view: of the attribute's string, of `scratch`, or of the
// fallback.
std::string_view text_or(const json::Object& attrs, std::string_view key, std::string_view fallback,
                         std::string& scratch) {
  const json::Value* value = find_attr(attrs, key);
  return truthy(value) ? attr_text_view(value, scratch) : fallback;
}

void join_into(std::string& out, std::initializer_list<std::string_view> parts) {
  out.clear();
  bool first = true;
  for (std::string_view p : parts) {
    if (!first) out.push_back(' ');
    first = false;
    out.append(p);
  }
}

}  // namespace

void keys_of_call(const Span& span, const Call& call, CallKeys& keys) {
  keys.family = call.family;
  keys.system = call.system;
  keys.title_key_at = 0;
  keys.read = false;
  if (span.kind == "redis") {
    const std::string* raw_key = find_string(span.attrs, "redis.key");
    join_into(keys.identity, {call.target, trim_end(call.op), call.template_});
    keys.title_key_at = call.target.size() + 1;  // the command and its key
    join_into(keys.argument_id, {call.target, call.op, raw_key ? std::string_view(*raw_key) : std::string_view()});
    keys.read = raw_key != nullptr && is_one_of(kKeyReads, base::to_lower(call.op));
  } else if (span.kind == "cache") {
    const std::string* raw_key = find_string(span.attrs, "cache.key");
    join_into(keys.identity, {call.target, call.op, call.template_});
    keys.identity.resize(trim_end(keys.identity).size());
    join_into(keys.argument_id, {call.target, call.op, raw_key ? std::string_view(*raw_key) : std::string_view()});
    keys.read = raw_key != nullptr && is_one_of(kKeyReads, call.op);
  } else if (span.kind == "http.client") {
    const std::string* url = find_string(span.attrs, "url.full");
    keys.identity.assign(call.op).append(" ").append(call.target).append(call.template_);
    join_into(keys.argument_id, {call.op, url ? std::string_view(*url) : std::string_view(span.name)});
    keys.read = call.op == "GET" || call.op == "HEAD" || call.op == "OPTIONS";
  } else {
    const std::string_view verb = trim(call.op);
    join_into(keys.identity, {call.system, call.target, verb, call.template_});
    // The verb and template; for RPC the template alone ("service/method").
    keys.title_key_at = call.system.size() + 1 + call.target.size() + 1;
    if (call.family == kFamilyRpc) keys.title_key_at += verb.size() + 1;
    const bool by_statement = call.statement && contains_space(*call.statement);
    if (by_statement) {
      join_into(keys.argument_id, {call.target, *call.statement, call.params_hash.value_or("")});
      keys.argument_id.resize(trim_end(keys.argument_id).size());
      std::string op = base::to_lower(call.op);
      std::erase(op, ' ');
      keys.read = call.family == kFamilyRpc || is_one_of(kDatastoreReads, op);
    } else {
      keys.argument_id = span.id;
    }
  }
}

bool CallKeyReader::read(const Span& span, CallKeys& keys) {
  const std::optional<std::string_view> family = family_of_kind(span.kind);
  // SQL spans belong to the query rules.
  if (!family || *family == kFamilySql) return false;
  keys.title_key_at = 0;
  keys.read = false;
  if (*family == kFamilyHttp) {
    read_http(span, keys);
    return true;
  }
  if (*family == kFamilyRedis) {
    if (!via_) via_.emplace(*trace_);
    if (via_->of(span) != kViaDirect) return false;
    read_redis(span, keys);
    return true;
  }
  if (*family == kFamilyCache) {
    read_cache(span, keys);
    return true;
  }
  const std::optional<Call> call = classifier_.classify(span);
  if (!call || (call->via && *call->via != kViaDirect)) return false;
  keys_of_call(span, *call, keys);
  return true;
}

// http_parts and the HTTP keys of keys_of_call in one pass.
void CallKeyReader::read_http(const Span& span, CallKeys& keys) {
  keys.family = kFamilyHttp;
  keys.system = "http";
  op_.clear();
  append_upper(op_, text_or(span.attrs, "http.request.method", "GET", text_));
  const std::string* full = find_string(span.attrs, "url.full");
  const std::string_view url = full ? std::string_view(*full) : std::string_view(span.name);
  std::string_view rest = url;
  if (std::size_t scheme = url.find("://"); scheme != std::string_view::npos) rest = url.substr(scheme + 3);
  rest = rest.substr(0, std::find_if(rest.begin(), rest.end(), [](char c) { return c == '?' || c == '#'; }) - rest.begin());
  std::string_view authority = rest;
  std::string_view path;
  if (std::size_t slash = rest.find('/'); slash != std::string_view::npos) {
    authority = rest.substr(0, slash);
    path = rest.substr(slash + 1);
  }
  std::string_view target;
  if (const std::string* server = find_string(span.attrs, "server.address")) {
    target = *server;
  } else {
    std::string_view host_port = authority;
    if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) host_port = authority.substr(at + 1);
    target = host_port.substr(0, host_port.find(':'));
  }
  keys.identity.assign(op_).append(" ").append(target).append("/");
  templatize_ids_into(path, keys.identity, templatize_);
  join_into(keys.argument_id, {op_, url});
  keys.read = op_ == "GET" || op_ == "HEAD" || op_ == "OPTIONS";
}

// redis_parts and the Redis keys of keys_of_call in one pass.
void CallKeyReader::read_redis(const Span& span, CallKeys& keys) {
  keys.family = kFamilyRedis;
  keys.system = span.kind;
  const std::string_view target = text_or(span.attrs, "redis.alias", "redis", text_);
  const std::string* operation = find_string(span.attrs, "db.operation");
  op_.clear();
  append_upper(op_, operation ? std::string_view(*operation) : first_word(span.name));
  const std::string* raw_key = find_string(span.attrs, "redis.key");
  keys.identity.assign(target).append(" ").append(trim_end(op_)).append(" ");
  if (raw_key != nullptr) templatize_ids_into(*raw_key, keys.identity, templatize_);
  keys.title_key_at = target.size() + 1;  // the command and its key
  join_into(keys.argument_id, {target, op_, raw_key ? std::string_view(*raw_key) : std::string_view()});
  keys.read = raw_key != nullptr && is_key_read(op_, lower_);
}

// cache_parts and the cache keys of keys_of_call in one pass.
void CallKeyReader::read_cache(const Span& span, CallKeys& keys) {
  keys.family = kFamilyCache;
  keys.system = span.kind;
  const std::string_view target = text_or(span.attrs, "cache.alias", "default", text_);
  op_.clear();
  append_lower(op_, text_or(span.attrs, "cache.op", span.name, op_text_));
  const std::string* raw_key = find_string(span.attrs, "cache.key");
  keys.identity.assign(target).append(" ").append(op_).append(" ");
  if (raw_key != nullptr) templatize_ids_into(*raw_key, keys.identity, templatize_);
  keys.identity.resize(trim_end(keys.identity).size());
  join_into(keys.argument_id, {target, op_, raw_key ? std::string_view(*raw_key) : std::string_view()});
  keys.read = raw_key != nullptr && is_one_of(kKeyReads, op_);
}

}  // namespace qb::analysis::detail
