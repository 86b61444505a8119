#include "analysis/analyze.hpp"

#include <algorithm>
#include <string_view>

#include "analysis/detail/json_value_end.hpp"
#include "analysis/otel/normalize.hpp"
#include "analysis/rules.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "protocol/issue_json.hpp"

// The stored text of a trace is what the SDK sent, byte for byte, except that the analysis puts its
// issues in. So the rewrite copies every top-level value as raw text and only writes "issues"
// anew: values the agent does not model (unknown keys, number spellings, white space inside
// values) survive untouched.

namespace qb::analysis {
namespace {

using protocol::Issue;

template <class V>
void append_all(std::vector<Issue>& out, V&& more) {
  out.insert(out.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
}

using Entry = std::pair<std::string_view, std::string_view>;  // key, raw value text

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Position just past the string whose opening quote is at `pos`, or npos.
std::size_t skip_string(std::string_view text, std::size_t pos) {
  const char* p = text.data() + pos + 1;
  const char* end = text.data() + text.size();
  while (p < end) {
    const char c = *p;
    if (c == '"') return static_cast<std::size_t>(p - text.data()) + 1;
    if (c == '\\' && end - p < 2) break;
    p += c == '\\' ? 2 : 1;  // an escape's second byte is never the closing quote
  }
  return std::string_view::npos;
}

// Position just past the value that starts at `pos`, or npos.
std::size_t skip_value(std::string_view text, std::size_t pos) {
  if (pos >= text.size()) return std::string_view::npos;
  const char first = text[pos];
  if (first == '"') return skip_string(text, pos);
  if (first != '{' && first != '[') {
    std::size_t end = pos;
    while (end < text.size() && text[end] != ',' && text[end] != '}' && text[end] != ']' && !is_ws(text[end])) ++end;
    return end == pos ? std::string_view::npos : end;
  }
  return detail::container_end_by_blocks(text, pos);
}

// The top-level members of a document text that was checked when the trace was decoded, so this
// split only follows strings and nesting, several times faster than checking every byte again.
// Anything it does not expect (not an object, a key with escapes) gives none, and the caller
// falls back to the checking reader.
std::optional<std::vector<Entry>> split_checked_object(std::string_view text) {
  std::vector<Entry> entries;
  std::size_t i = 0;
  auto skip_ws = [&] {
    while (i < text.size() && is_ws(text[i])) ++i;
  };
  skip_ws();
  if (i >= text.size() || text[i] != '{') return std::nullopt;
  ++i;
  skip_ws();
  if (i < text.size() && text[i] == '}') {
    ++i;
  } else {
    for (;;) {
      if (i >= text.size() || text[i] != '"') return std::nullopt;
      const std::size_t key_end = skip_string(text, i);
      if (key_end == std::string_view::npos) return std::nullopt;
      const std::string_view key = text.substr(i + 1, key_end - i - 2);
      if (key.find('\\') != std::string_view::npos) return std::nullopt;  // needs decoding
      i = key_end;
      skip_ws();
      if (i >= text.size() || text[i] != ':') return std::nullopt;
      ++i;
      skip_ws();
      const std::size_t value_end = skip_value(text, i);
      if (value_end == std::string_view::npos) return std::nullopt;
      entries.emplace_back(key, text.substr(i, value_end - i));
      i = value_end;
      skip_ws();
      if (i >= text.size()) return std::nullopt;
      if (text[i] == '}') {
        ++i;
        break;
      }
      if (text[i] != ',') return std::nullopt;
      ++i;
      skip_ws();
    }
  }
  skip_ws();
  if (i != text.size()) return std::nullopt;
  return entries;
}

// The document with its "issues" value replaced (or added), top-level keys in byte order, written
// compactly; none when the text is not one JSON object.
std::optional<std::string> with_issues(std::string_view text, std::string_view issues_json) {
  std::optional<std::vector<Entry>> split = split_checked_object(text);
  std::vector<json::RawMember> members;  // owns decoded keys on the slow path
  if (!split) {
    auto checked = json::object_members(text);
    if (!checked) return std::nullopt;
    members = std::move(*checked);
    split.emplace();
    split->reserve(members.size() + 1);
    for (const json::RawMember& m : members) split->emplace_back(m.key, m.value);
  }
  std::vector<Entry>& entries = *split;
  entries.emplace_back("issues", issues_json);  // after every "issues" of the text: it wins
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

  std::size_t size = 2;
  for (const auto& [key, value] : entries) size += key.size() + value.size() + 4;
  std::string out;
  out.reserve(size);
  out.push_back('{');
  bool first = true;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    // A key met again later in the text keeps only its last value.
    if (i + 1 < entries.size() && entries[i + 1].first == entries[i].first) continue;
    if (!first) out.push_back(',');
    first = false;
    json::append_string(out, entries[i].first);
    out.push_back(':');
    out.append(entries[i].second);
  }
  out.push_back('}');
  return out;
}

}  // namespace

std::vector<Issue> find_issues(const protocol::Trace& trace, const protocol::Thresholds& thresholds) {
  std::vector<Issue> issues = call_rules(trace, thresholds);
  append_all(issues, long_transaction_rule(trace, thresholds));
  append_all(issues, in_transaction_rule(trace));
  append_all(issues, htmx_rule(trace));
  append_all(issues, large_result_rule(trace, thresholds));
  append_all(issues, queue_wait_rule(trace, thresholds));
  append_all(issues, blocking_call_rule(trace));
  if (issues.size() >= 2) {
    std::stable_sort(issues.begin(), issues.end(), [](const Issue& a, const Issue& b) { return a.count > b.count; });
  }
  if (trace.errors.empty()) return issues;

  std::vector<Issue> all;
  all.reserve(trace.errors.size() + issues.size());
  for (const json::Value& error : trace.errors) all.push_back(error_rule(error));
  append_all(all, std::move(issues));
  return all;
}

void analyze_trace(protocol::ReceivedTrace& received, const protocol::Thresholds& thresholds) {
  otel::normalize_otel_spans(received);
  std::vector<Issue> issues = find_issues(received.trace, thresholds);
  if (issues.empty()) return;
  if (auto text = with_issues(received.json, protocol::issues_to_json(issues))) received.json = std::move(*text);
  received.trace.issues = std::move(issues);
}

}  // namespace qb::analysis
