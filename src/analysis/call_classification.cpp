#include "analysis/call.hpp"

#include <algorithm>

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

template <class FindParent>
std::string_view walk_via(const Trace& trace, const Span& span, FindParent find) {
  if (trace.spans.empty() || !span.parent_id) return kViaDirect;
  const std::string* id = &*span.parent_id;
  for (std::size_t step = 1;; ++step) {
    const Span* parent = find(*id);
    if (parent == nullptr) return kViaDirect;
    if (parent->kind == "task.enqueue") return kViaTask;
    if (parent->kind == "cache") return kViaCache;
    if (step >= trace.spans.size() || !parent->parent_id) return kViaDirect;
    id = &*parent->parent_id;
  }
}

template <class FindParent>
std::optional<Call> classify(const Trace& trace, const Span& span, FindParent find) {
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
    call.via = walk_via(trace, span, find);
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
  return walk_via(trace, span, [&](std::string_view id) -> const Span* {
    auto it = std::find_if(trace.spans.begin(), trace.spans.end(), [&](const Span& s) { return s.id == id; });
    return it == trace.spans.end() ? nullptr : &*it;
  });
}

std::optional<Call> classify_call(const Trace& trace, const Span& span) {
  return classify(trace, span, [&](std::string_view id) -> const Span* {
    auto it = std::find_if(trace.spans.begin(), trace.spans.end(), [&](const Span& s) { return s.id == id; });
    return it == trace.spans.end() ? nullptr : &*it;
  });
}

std::optional<Call> CallClassifier::classify(const Span& span) {
  return analysis::classify(*trace_, span, [this](std::string_view id) -> const Span* {
    if (!first_by_id_) first_by_id_.emplace(trace_->spans, SpanIndex::Duplicates::kFirstWins);
    return first_by_id_->find(id);
  });
}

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

bool is_word(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}
bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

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

// One pass of "a maximal run of `in_run` characters, with no word character on either side and at
// least `min` long, becomes {id}": what \b[class]{min,}\b matches when the class holds only word
// characters, since a boundary inside such a run is impossible.
template <class InRun>
bool replace_runs(std::string_view s, InRun in_run, std::size_t min, std::string& out) {
  bool replaced = false;
  std::size_t copied = 0;
  for (std::size_t i = 0; i < s.size();) {
    if (!in_run(s[i])) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < s.size() && in_run(s[j])) ++j;
    const bool bounded = (i == 0 || !is_word(s[i - 1])) && (j == s.size() || !is_word(s[j]));
    if (bounded && j - i >= min) {
      out.append(s.substr(copied, i - copied)).append("{id}");
      copied = j;
      replaced = true;
    }
    i = j;
  }
  out.append(s.substr(copied));
  return replaced;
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

std::string templatize_ascii_ids(std::string_view text) {
  std::string current;
  current.reserve(text.size());
  // UUIDs: leftmost first, non-overlapping, each with a boundary on both sides.
  std::size_t copied = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (!is_hex(text[i]) || (i != 0 && is_word(text[i - 1]))) continue;
    const std::size_t len = uuid_at(text, i);
    if (len == 0 || (i + len < text.size() && is_word(text[i + len]))) continue;
    current.append(text.substr(copied, i - copied)).append("{id}");
    copied = i + len;
    i = copied - 1;
  }
  current.append(text.substr(copied));
  std::string next;
  next.reserve(current.size());
  if (replace_runs(current, is_hex, 16, next)) current.swap(next);
  next.clear();
  if (replace_runs(current, is_digit, 1, next)) current.swap(next);
  return current;
}

}  // namespace detail

std::string templatize_ids(std::string_view text) {
  const bool ascii =
      std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  return ascii ? detail::templatize_ascii_ids(text) : detail::templatize_ids_by_patterns(text);
}

std::string sql_verb(std::string_view text) {
  std::string_view word = first_word(text);
  if (word.empty()) word = "SQL";
  while (!word.empty() && word.front() == '(') word.remove_prefix(1);
  return base::to_upper(word);
}

}  // namespace qb::analysis
