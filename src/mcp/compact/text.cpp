#include "mcp/compact/text.hpp"

#include <fmt/format.h>

#include "base/unicode_space.hpp"
#include "base/utf8.hpp"

namespace qb::mcp {
namespace {

constexpr std::int64_t kMinute = 60'000'000;
constexpr std::int64_t kHour = 60 * kMinute;
constexpr std::int64_t kDay = 24 * kHour;

// The code point of the well-formed sequence of `len` bytes at text[i].
char32_t code_point(std::string_view text, std::size_t i, std::size_t len) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[i + k]); };
  switch (len) {
    case 1:
      return byte(0);
    case 2:
      return (char32_t{byte(0)} & 0x1F) << 6 | (byte(1) & 0x3F);
    case 3:
      return (char32_t{byte(0)} & 0x0F) << 12 | (char32_t{byte(1)} & 0x3F) << 6 | (byte(2) & 0x3F);
    default:
      return (char32_t{byte(0)} & 0x07) << 18 | (char32_t{byte(1)} & 0x3F) << 12 | (char32_t{byte(2)} & 0x3F) << 6 |
             (byte(3) & 0x3F);
  }
}

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

std::string duration_text(std::int64_t micros) {
  const double ms = static_cast<double>(micros) / 1000.0;
  if (ms >= 10000.0) return fmt::format("{:.1f} s", ms / 1000.0);
  if (ms >= 100.0) return fmt::format("{:.0f} ms", ms);
  return fmt::format("{:.1f} ms", ms);
}

std::string age_text(std::int64_t at, std::int64_t now) {
  // Widened: a time read from a document can be anything, and the difference must not overflow.
  const __int128 d = std::max<__int128>(0, static_cast<__int128>(now) - at);
  if (d < kMinute) return fmt::format("{}s ago", static_cast<std::int64_t>(d / 1'000'000));
  if (d < kHour) return fmt::format("{}m ago", static_cast<std::int64_t>(d / kMinute));
  if (d < kDay) return fmt::format("{}h ago", static_cast<std::int64_t>(d / kHour));
  return fmt::format("{}d ago", static_cast<std::int64_t>(d / kDay));
}

std::string one_line(std::string_view text, std::size_t max) {
  std::string out;
  out.reserve(std::min(text.size(), max) + 3);
  std::size_t chars = 0;
  bool pending_blank = false;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t len = base::utf8_sequence_length(text, i);
    const bool blank = len != 0 && base::is_white_space(code_point(text, i, len));
    if (len == 0) len = 1;  // a stray byte: one character of its own
    if (blank) {
      pending_blank = !out.empty();
      i += len;
      continue;
    }
    const std::size_t needed = pending_blank ? 2 : 1;
    if (chars + needed > max) {
      // Either the blank or this character is the one past max: keep what fits, then the mark.
      if (pending_blank && chars < max) out += ' ';
      out += "…";
      return out;
    }
    if (pending_blank) out += ' ';
    pending_blank = false;
    out.append(text.substr(i, len));
    chars += needed;
    i += len;
  }
  return out;
}

std::string cut_answer(std::string answer) {
  if (answer.size() <= kAnswerLimit) return answer;
  // A UTF-8 character is at most 4 bytes: byte kAnswerLimit is at most 3 past its start.
  std::size_t keep = kAnswerLimit;
  while (keep > kAnswerLimit - 3 && is_continuation(answer[keep])) --keep;
  const std::size_t line_break = std::string_view(answer).substr(0, keep).rfind('\n');
  const std::size_t cut = line_break != std::string_view::npos ? line_break : keep;
  const std::size_t dropped = answer.size() - cut;
  answer.resize(cut);
  answer += fmt::format("\n… cut: {} more characters (a narrower query or focus shows the rest)", dropped);
  return answer;
}

std::string join(std::span<const std::string> pieces, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) out += separator;
    out += pieces[i];
  }
  return out;
}

std::string join_listing(std::string_view header, std::span<const std::string> lines, std::string_view empty) {
  if (lines.empty()) return std::string(empty);
  std::string out(header);
  out += '\n';
  out += join(lines, "\n");
  return out;
}

}  // namespace qb::mcp
