#include "analysis/call.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

#include "analysis/attrs.hpp"
#include "analysis/detail/templatize_ids.hpp"
#include "analysis/patterns.hpp"
#include "base/unicode_case.hpp"

namespace qb::analysis {
namespace {

using protocol::Span;
using protocol::Trace;

// The system a call is listed under: for the generic kinds the system attribute, lower-cased.
std::string system_of(const Span& span) {
  auto named = [&](std::string_view key, std::string_view fallback) {
    const std::string* s = find_string(span.attrs, key);
    return s ? base::to_lower(*s) : std::string(fallback);
  };
  if (span.kind == "db") return named("db.system", "db");
  if (span.kind == "rpc") return named("rpc.system", "rpc");
  if (span.kind == "messaging") return named("messaging.system", "messaging");
  if (span.kind == "http.client") return "http";
  return span.kind;
}

// The text of a templated attribute, empty when it is not a string.
std::string templated(const Span& span, std::string_view key) {
  const std::string* s = find_string(span.attrs, key);
  return s ? templatize_ids(*s) : std::string();
}

// The call of a span; `via` gives a Redis command's reason (called for that family only).
template <class Via>
std::optional<Call> classify(const Span& span, Via via) {
  auto family = family_of_kind(span.kind);
  if (!family) return std::nullopt;
  Call call;
  call.system = system_of(span);
  call.name = span.name;
  call.family = *family;
  const json::Object& attrs = span.attrs;

  if (*family == kFamilySql) {
    const json::Value* fingerprint = attrs.find("db.fingerprint");
    std::string f = fingerprint != nullptr ? attr_text(fingerprint) : span.name;
    call.target = attr_text_or(attrs, "db.alias", "default");
    call.op = sql_verb(f);
    const std::string* statement = find_string(attrs, "db.statement");
    call.statement = statement ? *statement : f;
    call.template_ = std::move(f);
    if (truthy(attrs.find("db.system"))) {
      call.vendor = string_attr(attrs, "db.system");  // a truthy non-string system names no vendor
    } else {
      call.vendor = string_attr(attrs, "db.vendor");
    }
    call.params_hash = string_attr(attrs, "db.params_hash");
  } else if (*family == kFamilyRpc) {
    call.target = attr_text_or(attrs, "rpc.service", "");
    call.op = attr_text_or(attrs, "rpc.method", "");
    call.template_ = call.target + "/" + call.op;
  } else if (*family == kFamilyHttp) {
    HttpParts parts = http_parts(span);
    call.op = std::move(parts.op);
    call.target = std::move(parts.target);
    call.template_ = std::move(parts.template_);
    call.statement = string_attr(attrs, "url.full");
  } else if (*family == kFamilyRedis) {
    KeyParts parts = redis_parts(span);
    call.target = std::move(parts.target);
    call.op = std::move(parts.op);
    call.template_ = std::move(parts.template_);
    call.statement = span.name;
    call.via = via();
  } else if (*family == kFamilyCache) {
    KeyParts parts = cache_parts(span);
    call.target = std::move(parts.target);
    call.op = std::move(parts.op);
    call.template_ = std::move(parts.template_);
    call.vendor = string_attr(attrs, "cache.system");
    if (const json::Value* hit = attrs.find("cache.hit")) {
      if (const bool* b = hit->as_bool()) call.hit = *b;
    }
  } else if (*family == kFamilyDatastore) {
    const std::string* ns = find_string(attrs, "db.namespace");
    call.target = ns ? *ns : call.system;
    call.op = attr_text_or(attrs, "db.operation", "");
    call.template_ = templated(span, "db.collection.name");
    call.statement = string_attr(attrs, "db.statement");
    call.params_hash = string_attr(attrs, "db.params_hash");
  } else {  // messaging
    call.target = attr_text_or(attrs, "messaging.destination.name", "");
    call.op = attr_text_or(attrs, "messaging.operation", "publish");
    call.template_ = templatize_ids(call.target);
  }
  return call;
}

}  // namespace

std::optional<std::string_view> family_of_kind(std::string_view kind) {
  for (const auto& [k, family] : kKindFamilies) {
    if (k == kind) return family;
  }
  return std::nullopt;
}

std::string_view call_via(const Trace& trace, const Span& span) {
  if (!span.parent_id) return kViaDirect;  // no index to build
  return CallVia(trace).of(span);
}

std::optional<Call> classify_call(const Trace& trace, const Span& span) {
  return classify(span, [&] { return call_via(trace, span); });
}

std::optional<Call> CallClassifier::classify(const Span& span) {
  return analysis::classify(span, [&] {
    if (!via_) via_.emplace(*trace_);
    return via_->of(span);
  });
}

CallVia::CallVia(const Trace& trace)
    : spans_(trace.spans.data()),
      first_by_id_(trace.spans, SpanIndex::Duplicates::kFirstWins),
      reasons_(trace.spans.size(), Reason::kUnknown) {}

std::string_view CallVia::of(const Span& span) {
  const Span* parent = span.parent_id ? first_by_id_.find(*span.parent_id) : nullptr;
  switch (parent != nullptr ? reason_above(parent) : Reason::kDirect) {
    case Reason::kCache: return kViaCache;
    case Reason::kTask: return kViaTask;
    default: return kViaDirect;
  }
}

// The reason of the walk that starts at `start`: up to the first cache or task.enqueue span, a
// span already answered, a root, a missing parent, or a span of this walk (a cycle with neither
// kind in it). Every span passed gets that reason.
CallVia::Reason CallVia::reason_above(const Span* start) {
  path_.clear();
  Reason found = Reason::kDirect;
  for (const Span* a = start; a != nullptr;) {
    const Reason known = reason(a);
    if (known == Reason::kOnPath) break;
    if (known != Reason::kUnknown) {
      found = known;
      break;
    }
    const std::string_view kind = a->kind;
    if (kind == "task.enqueue" || kind == "cache") {
      found = kind == "cache" ? Reason::kCache : Reason::kTask;
      reason(a) = found;
      break;
    }
    reason(a) = Reason::kOnPath;
    path_.push_back(a);
    a = a->parent_id ? first_by_id_.find(*a->parent_id) : nullptr;
  }
  for (const Span* a : path_) reason(a) = found;
  return found;
}

// g++ 12 at -O2 reports a false -Wrestrict inside libstdc++'s std::string assignment below
// (`template_ = "/"`: the inlined memcpy "may overlap" at absurd offsets; GCC bug 105329). The
// source and target cannot overlap, and the warning would greet everyone building a release.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
#endif
HttpParts http_parts(const Span& span) {
  HttpParts parts;
  parts.op = base::to_upper(attr_text_or(span.attrs, "http.request.method", "GET"));
  const std::string* full = find_string(span.attrs, "url.full");
  std::string_view url = full ? std::string_view(*full) : std::string_view(span.name);
  std::string_view rest = url;
  if (std::size_t scheme = url.find("://"); scheme != std::string_view::npos) rest = url.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("?#"));
  std::string_view authority = rest;
  std::string_view path;
  if (std::size_t slash = rest.find('/'); slash != std::string_view::npos) {
    authority = rest.substr(0, slash);
    path = rest.substr(slash + 1);
  }
  std::string_view host_port = authority;
  if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) host_port = authority.substr(at + 1);
  if (const std::string* server = find_string(span.attrs, "server.address")) {
    parts.target = *server;
  } else {
    parts.target = std::string(host_port.substr(0, host_port.find(':')));
  }
  parts.template_ = "/";
  parts.template_.append(templatize_ids(path));
  return parts;
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

KeyParts redis_parts(const Span& span) {
  KeyParts parts;
  parts.target = attr_text_or(span.attrs, "redis.alias", "redis");
  const std::string* operation = find_string(span.attrs, "db.operation");
  parts.op = base::to_upper(operation ? std::string_view(*operation) : first_word(span.name));
  parts.template_ = templated(span, "redis.key");
  return parts;
}

KeyParts cache_parts(const Span& span) {
  KeyParts parts;
  parts.target = attr_text_or(span.attrs, "cache.alias", "default");
  parts.op = base::to_lower(attr_text_or(span.attrs, "cache.op", span.name));
  parts.template_ = templated(span, "cache.key");
  return parts;
}

namespace detail {
namespace {

// The byte classes of the scan, one table load each instead of a chain of comparisons per byte.
constexpr std::uint8_t kWord = 1;
constexpr std::uint8_t kHex = 2;
constexpr std::uint8_t kDigit = 4;
constexpr std::array<std::uint8_t, 256> kClasses = [] {
  std::array<std::uint8_t, 256> classes{};
  for (int c = 0; c < 256; ++c) {
    const bool digit = c >= '0' && c <= '9';
    const bool hex_letter = (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    const bool word = digit || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    classes[static_cast<std::size_t>(c)] = static_cast<std::uint8_t>((word ? kWord : 0) | (digit || hex_letter ? kHex : 0) |
                                                                     (digit ? kDigit : 0));
  }
  return classes;
}();

std::uint8_t class_of(char c) { return kClasses[static_cast<unsigned char>(c)]; }
bool is_word(char c) { return (class_of(c) & kWord) != 0; }
bool is_hex(char c) { return (class_of(c) & kHex) != 0; }

// Length of a UUID (8-4-4-4-12 hexadecimal digits) at `pos`, or 0.
std::size_t uuid_at(std::string_view s, std::size_t pos) {
  constexpr std::size_t kGroups[] = {8, 4, 4, 4, 12};
  std::size_t i = pos;
  for (std::size_t g = 0; g < 5; ++g) {
    if (g != 0) {
      if (i >= s.size() || s[i] != '-') return 0;
      ++i;
    }
    for (std::size_t k = 0; k < kGroups[g]; ++k, ++i) {
      if (i >= s.size() || !is_hex(s[i])) return 0;
    }
  }
  return i - pos;
}

// The hexadecimal and decimal passes in one. Each replaces whole words only (runs of word
// characters between non-word ones): a run of hexadecimal digits, or of digits, with no word
// character on either side is a whole word. And the first pass's "{id}" makes a word without a
// digit, so the second pass finds every other word as the first one left it: a word becomes "{id}"
// when it is all digits, or 16 or more hexadecimal digits. Appends to `out` in every case.
void replace_id_words(std::string_view s, std::string& out) {
  std::size_t copied = 0;
  for (std::size_t i = 0; i < s.size();) {
    if (!is_word(s[i])) {
      ++i;
      continue;
    }
    std::size_t j = i;
    std::uint8_t all = kHex | kDigit;  // the classes every byte of the word has
    for (; j < s.size(); ++j) {
      const std::uint8_t c = class_of(s[j]);
      if ((c & kWord) == 0) break;
      all &= c;
    }
    if ((all & kDigit) != 0 || ((all & kHex) != 0 && j - i >= 16)) {
      out.append(s.substr(copied, i - copied)).append("{id}");
      copied = j;
    }
    i = j;
  }
  out.append(s.substr(copied));
}

}  // namespace

std::string templatize_ids_by_patterns(std::string_view text) {
  std::string current(text);
  std::string next;
  auto pass = [&](const base::Regex& regex) {
    next.clear();
    if (regex.replace_all(current, "{id}", next)) current.swap(next);
  };
  pass(patterns::uuid_id());
  pass(patterns::hex_id());
  pass(patterns::number_id());
  return current;
}

namespace {

// Two passes, the second over the first one's output: UUIDs first, so that their groups are not
// taken for ids of their own, then the words that are hexadecimal ids or decimal numbers.
void templatize_ascii_ids_into(std::string_view text, std::string& out, TemplatizeScratch& scratch) {
  std::string_view current = text;
  // UUIDs: leftmost first, non-overlapping, each with a boundary on both sides. Most keys and paths
  // have no dash, and so no UUID.
  bool found = false;
  std::size_t copied = 0;
  const std::size_t scan_end = text.find('-') == std::string_view::npos ? 0 : text.size();
  for (std::size_t i = 0; i < scan_end; ++i) {
    if (!is_hex(text[i]) || (i != 0 && is_word(text[i - 1]))) continue;
    const std::size_t len = uuid_at(text, i);
    if (len == 0 || (i + len < text.size() && is_word(text[i + len]))) continue;
    if (!found) scratch.uuids.clear();
    found = true;
    scratch.uuids.append(text.substr(copied, i - copied)).append("{id}");
    copied = i + len;
    i = copied - 1;
  }
  if (found) {
    scratch.uuids.append(text.substr(copied));
    current = scratch.uuids;
  }
  replace_id_words(current, out);
}

}  // namespace

std::string templatize_ascii_ids(std::string_view text) {
  std::string out;
  TemplatizeScratch scratch;
  templatize_ascii_ids_into(text, out, scratch);
  return out;
}

void templatize_ids_into(std::string_view text, std::string& out, TemplatizeScratch& scratch) {
  const bool ascii =
      std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (ascii) {
    templatize_ascii_ids_into(text, out, scratch);
  } else {
    out.append(templatize_ids_by_patterns(text));
  }
}

}  // namespace detail

std::string templatize_ids(std::string_view text) {
  std::string out;
  detail::TemplatizeScratch scratch;
  detail::templatize_ids_into(text, out, scratch);
  return out;
}

std::string sql_verb(std::string_view text) {
  std::string_view word = first_word(text);
  if (word.empty()) word = "SQL";
  while (!word.empty() && word.front() == '(') word.remove_prefix(1);
  return base::to_upper(word);
}

}  // namespace qb::analysis
