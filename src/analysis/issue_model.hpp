#pragma once
// What every issue rule shares: how an Issue is built and fingerprinted, how the culprit of a group
// of spans is chosen, how thresholds in milliseconds meet durations in microseconds, and how
// milliseconds are shown in titles. Pure functions; thread-safe.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "protocol/trace.hpp"

namespace qb::analysis {

inline constexpr std::int64_t kFingerprintVersion = 1;
// An issue lists at most this many span ids; its count still covers all of them.
inline constexpr std::size_t kMaxSpanIds = 50;

// An Issue of the analysis: fingerprint_version 1, only the first kMaxSpanIds span ids kept.
// `count` above the signed 64-bit range is written as the largest signed value.
[[nodiscard]] protocol::Issue new_issue(std::string fingerprint, std::string_view kind, std::string title,
                                        std::optional<std::string> culprit, std::optional<std::string> hint,
                                        std::uint64_t count, std::vector<std::string> span_ids);

// The ids of the spans, in order, at most kMaxSpanIds of them (what new_issue would keep).
[[nodiscard]] std::vector<std::string> span_ids_of(std::span<const protocol::Span* const> spans);

// 16 lowercase hex digits: the first 8 bytes of SHA-1 over "1|<kind>|<part>|<part>...", an
// absent part joined as the empty text. Stable across runs, machines and versions of the agent.
[[nodiscard]] std::string issue_fingerprint(std::string_view kind,
                                            std::span<const std::optional<std::string_view>> parts);
[[nodiscard]] std::string issue_fingerprint(std::string_view kind,
                                            std::initializer_list<std::optional<std::string_view>> parts);

// Occurrences of each text, looked up by text: one sorted array of views (one allocation), for
// the groups that count parameter hashes and argument ids. Views must outlive the table.
class TextCounts {
 public:
  explicit TextCounts(std::vector<std::string_view> texts);
  [[nodiscard]] std::size_t distinct() const { return distinct_; }
  [[nodiscard]] std::size_t count(std::string_view text) const;

 private:
  std::vector<std::string_view> sorted_;
  std::size_t distinct_ = 0;
};

// The culprit without line numbers (":42 in " becomes " in "), so that moving code within a file
// keeps an issue's fingerprint. An absent or empty text gives none.
[[nodiscard]] std::optional<std::string> strip_line_numbers(std::optional<std::string_view> text);

// The most frequent text and its count; of equally frequent ones, the first met. None when empty.
[[nodiscard]] std::optional<std::pair<std::string_view, std::size_t>> most_common(
    std::span<const std::string_view> texts);

// Where in the application a group of spans came from: the most common string `code.origin`, the
// most common string `code.template`, both as "<template> (rendered from <origin>)", or whichever
// exists. None when neither does (or the group is empty).
[[nodiscard]] std::optional<std::string> culprit_of(std::span<const protocol::Span* const> spans);
[[nodiscard]] std::optional<std::string> culprit_of(const protocol::Span& span);
// culprit_of(span) written into `out` instead of a new string (for loops over many spans): true
// when the span has a culprit; false, with `out` empty, when it has none.
[[nodiscard]] bool culprit_into(const protocol::Span& span, std::string& out);

// A one-line title of at most 200 characters from free text: the first non-blank line, white space
// runs made single spaces, and when too long cut (at a word boundary when one is near the end),
// stripped of trailing " ,.:;" and ended with "…".
[[nodiscard]] std::string short_title(std::string_view text);

// Span id -> span over all spans of a trace; of spans sharing an id, the later one (or, built with
// kFirstWins, the earlier one). An open-addressing table in one allocation, built in one pass.
// Views and pointers point into the spans, which must outlive the index and not change.
class SpanIndex {
 public:
  enum class Duplicates : std::uint8_t { kLastWins, kFirstWins };
  explicit SpanIndex(std::span<const protocol::Span> spans, Duplicates duplicates = Duplicates::kLastWins);
  [[nodiscard]] const protocol::Span* find(std::string_view id) const;
  [[nodiscard]] std::size_t size() const { return size_; }

 private:
  std::vector<const protocol::Span*> slots_;  // a power of two, at most half full; nullptr is empty
  std::size_t size_ = 0;
};
[[nodiscard]] SpanIndex index_spans_by_id(std::span<const protocol::Span> spans);

// A threshold in milliseconds as microseconds, saturating at the signed 64-bit limits: an absurd
// limit stays absurd instead of wrapping negative and flagging every span.
[[nodiscard]] constexpr std::int64_t ms_to_micros(std::int64_t ms) {
  constexpr std::int64_t kMax = INT64_MAX / 1000;
  constexpr std::int64_t kMin = INT64_MIN / 1000;
  if (ms > kMax) return INT64_MAX;
  if (ms < kMin) return INT64_MIN;
  return ms * 1000;
}

// Microseconds shown as whole milliseconds: value / 1000 rounded to nearest, halves to even
// (1500 -> 2, 2500 -> 2, 2501 -> 3). Floor division, so negative values round the same way.
[[nodiscard]] constexpr std::int64_t round_ms(std::int64_t micros) {
  std::int64_t q = micros / 1000;
  std::int64_t r = micros % 1000;
  if (r < 0) {
    q -= 1;
    r += 1000;
  }
  if (r > 500 || (r == 500 && (q & 1) != 0)) q += 1;
  return q;
}

}  // namespace qb::analysis
