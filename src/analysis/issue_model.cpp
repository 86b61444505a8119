#include "analysis/issue_model.hpp"

#include <algorithm>
#include <cstdint>
#include <unordered_map>

#include "analysis/attrs.hpp"
#include "analysis/patterns.hpp"
#include "base/sha1.hpp"

namespace qb::analysis {
namespace {

constexpr std::size_t kMaxTitleChars = 200;
// A cut title ends at a word boundary only when that keeps more than half of it: a single long
// token (a URL, a hash) is cut in the middle instead of leaving a stub.
constexpr std::size_t kMinCharsBeforeWordCut = 101;

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

std::size_t count_chars(std::string_view s) {
  return static_cast<std::size_t>(std::count_if(s.begin(), s.end(), [](char c) { return !is_continuation(c); }));
}

// Byte length of the first `chars` characters of `s`.
std::size_t prefix_bytes(std::string_view s, std::size_t chars) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (!is_continuation(s[i])) {
      if (seen == chars) return i;
      ++seen;
    }
  }
  return s.size();
}

// A span's code.origin and code.template, each when it is a string, in one pass over a small
// object (see find_attr) or one binary search in a large one: the two keys sort next to each
// other, with seldom a key between them.
std::pair<const std::string*, const std::string*> culprit_strings(const json::Object& attrs) {
  constexpr std::string_view kOrigin = "code.origin";
  constexpr std::string_view kTemplate = "code.template";
  constexpr std::size_t kMaxScanned = 16;
  const std::string* origin = nullptr;
  if (attrs.size() <= kMaxScanned) {
    const std::string* templ = nullptr;
    for (const auto& [name, value] : attrs) {
      const std::string_view key = name;
      if (key == kOrigin) origin = value.as_string();
      if (key == kTemplate) templ = value.as_string();
    }
    return {origin, templ};
  }
  auto it = std::lower_bound(attrs.begin(), attrs.end(), kOrigin,
                             [](const json::Object::Member& m, std::string_view k) { return std::string_view(m.first) < k; });
  if (it != attrs.end() && it->first == kOrigin) {
    origin = it->second.as_string();
    ++it;
  }
  for (int step = 0; step < 4; ++step, ++it) {
    if (it == attrs.end() || std::string_view(it->first) > kTemplate) return {origin, nullptr};
    if (it->first == kTemplate) return {origin, it->second.as_string()};
  }
  return {origin, find_string(attrs, kTemplate)};
}

// Span ids are short (a counter, 16 hex digits, a ULID): FNV-1a inline hashes them in less time
// than the call to the library's general hash takes. The index uses the low bits, so the result is
// mixed once more at the end.
std::size_t id_hash(std::string_view id) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (char c : id) h = (h ^ static_cast<unsigned char>(c)) * 0x100000001b3ULL;
  return static_cast<std::size_t>(h ^ (h >> 29));
}

}  // namespace

protocol::Issue new_issue(std::string fingerprint, std::string_view kind, std::string title,
                          std::optional<std::string> culprit, std::optional<std::string> hint, std::uint64_t count,
                          std::vector<std::string> span_ids) {
  if (span_ids.size() > kMaxSpanIds) span_ids.resize(kMaxSpanIds);
  protocol::Issue issue;
  issue.fingerprint = std::move(fingerprint);
  issue.fingerprint_version = kFingerprintVersion;
  issue.kind = std::string(kind);
  issue.title = std::move(title);
  issue.culprit = std::move(culprit);
  issue.hint = std::move(hint);
  issue.count = count > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(count);
  issue.span_ids = std::move(span_ids);
  return issue;
}

std::vector<std::string> span_ids_of(std::span<const protocol::Span* const> spans) {
  std::vector<std::string> ids;
  std::size_t n = std::min(spans.size(), kMaxSpanIds);
  ids.reserve(n);
  for (std::size_t i = 0; i < n; ++i) ids.push_back(spans[i]->id);
  return ids;
}

std::string issue_fingerprint(std::string_view kind, std::span<const std::optional<std::string_view>> parts) {
  std::string text = "1|";
  text.append(kind);
  for (const auto& part : parts) {
    text.push_back('|');
    if (part) text.append(*part);
  }
  return base::sha1_hex(text, 8);
}

std::string issue_fingerprint(std::string_view kind, std::initializer_list<std::optional<std::string_view>> parts) {
  return issue_fingerprint(kind, std::span<const std::optional<std::string_view>>(parts.begin(), parts.size()));
}

std::optional<std::string> strip_line_numbers(std::optional<std::string_view> text) {
  if (!text || text->empty()) return std::nullopt;
  return patterns::line_number_in().replace_all(*text, " in ");
}

std::optional<std::pair<std::string_view, std::size_t>> most_common(std::span<const std::string_view> texts) {
  // Distinct culprits of one group are few, so a list scan beats hashing; past a handful of them
  // (a group whose every span comes from another line) a map finds each text's place in the list.
  // First-seen order breaks ties because only a strictly higher count displaces the choice.
  constexpr std::size_t kFewTexts = 16;
  std::vector<std::pair<std::string_view, std::size_t>> counts;
  std::unordered_map<std::string_view, std::size_t> places;
  for (std::string_view text : texts) {
    std::size_t place = counts.size();
    if (counts.size() <= kFewTexts) {
      place = static_cast<std::size_t>(
          std::find_if(counts.begin(), counts.end(), [&](const auto& c) { return c.first == text; }) - counts.begin());
    } else if (auto it = places.find(text); it != places.end()) {
      place = it->second;
    }
    if (place < counts.size()) {
      ++counts[place].second;
      continue;
    }
    counts.emplace_back(text, 1);
    if (counts.size() == kFewTexts + 1) {
      for (std::size_t i = 0; i < counts.size(); ++i) places.emplace(counts[i].first, i);
    } else if (counts.size() > kFewTexts + 1) {
      places.emplace(text, place);
    }
  }
  if (counts.empty()) return std::nullopt;
  auto best = counts.begin();
  for (auto it = counts.begin(); it != counts.end(); ++it) {
    if (it->second > best->second) best = it;
  }
  return *best;
}

TextCounts::TextCounts(std::vector<std::string_view> texts) : sorted_(std::move(texts)) {
  std::sort(sorted_.begin(), sorted_.end());
  for (std::size_t i = 0; i < sorted_.size(); ++i) {
    if (i == 0 || sorted_[i] != sorted_[i - 1]) ++distinct_;
  }
}

std::size_t TextCounts::count(std::string_view text) const {
  auto [first, last] = std::equal_range(sorted_.begin(), sorted_.end(), text);
  return static_cast<std::size_t>(last - first);
}

std::optional<std::string> culprit_of(std::span<const protocol::Span* const> spans) {
  if (spans.size() == 1) {  // the common single-span culprit needs no counting
    std::string out;
    if (!culprit_into(*spans.front(), out)) return std::nullopt;
    return out;
  }
  std::vector<std::string_view> origins;
  std::vector<std::string_view> templates;
  origins.reserve(spans.size());
  templates.reserve(spans.size());
  for (const protocol::Span* span : spans) {
    const auto [origin, templ] = culprit_strings(span->attrs);
    if (origin != nullptr) origins.push_back(*origin);
    if (templ != nullptr) templates.push_back(*templ);
  }
  const auto origin = most_common(origins);
  const auto templ = most_common(templates);
  if (origin && templ) {
    std::string out;
    out.reserve(templ->first.size() + origin->first.size() + 17);
    out.append(templ->first).append(" (rendered from ").append(origin->first).push_back(')');
    return out;
  }
  if (templ) return std::string(templ->first);
  if (origin) return std::string(origin->first);
  return std::nullopt;
}

std::optional<std::string> culprit_of(const protocol::Span& span) {
  std::string out;
  if (!culprit_into(span, out)) return std::nullopt;
  return out;
}

bool culprit_into(const protocol::Span& span, std::string& out) {
  out.clear();
  const auto [origin, templ] = culprit_strings(span.attrs);
  if (templ != nullptr) {
    out.append(*templ);
    if (origin != nullptr) out.append(" (rendered from ").append(*origin).push_back(')');
    return true;
  }
  if (origin == nullptr) return false;
  out.append(*origin);
  return true;
}

std::string short_title(std::string_view text) {
  std::string_view line;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    std::size_t nl = text.find('\n', pos);
    std::string_view raw = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    std::string_view trimmed = trim(raw);
    if (!trimmed.empty()) {
      line = trimmed;
      break;
    }
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  std::string title(trim(patterns::space_run().replace_all(line, " ")));
  if (count_chars(title) <= kMaxTitleChars) return title;

  std::string_view prefix = std::string_view(title).substr(0, prefix_bytes(title, kMaxTitleChars - 1));
  std::size_t last_space = prefix.rfind(' ');
  if (last_space != std::string_view::npos && count_chars(prefix.substr(0, last_space)) >= kMinCharsBeforeWordCut) {
    prefix = prefix.substr(0, last_space);
  }
  while (!prefix.empty() && std::string_view(" ,.:;").find(prefix.back()) != std::string_view::npos) {
    prefix.remove_suffix(1);
  }
  std::string out(prefix);
  out.append("\xE2\x80\xA6");  // …
  return out;
}

SpanIndex::SpanIndex(std::span<const protocol::Span> spans, Duplicates duplicates) {
  std::size_t capacity = 8;
  while (capacity < spans.size() * 2) capacity *= 2;
  slots_.assign(capacity, nullptr);
  const std::size_t mask = capacity - 1;
  for (const protocol::Span& span : spans) {
    for (std::size_t i = id_hash(span.id) & mask;; i = (i + 1) & mask) {
      const protocol::Span*& slot = slots_[i];
      if (slot == nullptr) {
        slot = &span;
        ++size_;
        break;
      }
      if (slot->id == span.id) {
        if (duplicates == Duplicates::kLastWins) slot = &span;
        break;
      }
    }
  }
}

const protocol::Span* SpanIndex::find(std::string_view id) const {
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = id_hash(id) & mask;; i = (i + 1) & mask) {
    const protocol::Span* slot = slots_[i];
    if (slot == nullptr || slot->id == id) return slot;
  }
}

SpanIndex index_spans_by_id(std::span<const protocol::Span> spans) { return SpanIndex(spans); }

}  // namespace qb::analysis
