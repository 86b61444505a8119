/*
 * Turns a JSON list of stack frames into the indented text of a trace view. frames_text first
 * picks which frames to show, keeping pointers into the document instead of copies, then writes
 * each one's location, its source line from source_line and, with show_values, its locals through
 * local_text. local_text asks is_secret_name before it looks at the value. Missing or mistyped
 * fields read as empty text or 0, so a damaged frame still gets its line.
 */
#include "mcp/compact/frames_text.hpp"

#include <fmt/format.h>

#include <array>
#include <cstddef>
#include <vector>

#include "base/unicode_space.hpp"
#include "json/writer.hpp"
#include "mcp/compact/lenient.hpp"
#include "mcp/compact/text.hpp"

namespace qb::mcp {
namespace {

// The innermost frames say where it failed; the outer ones are mostly the framework.
constexpr std::size_t kFramesShown = 6;

// Entries must be lower case: is_secret_name lowers only the name, so a capital here would never
// match.
constexpr std::array<std::string_view, 9> kSecretWords = {"pass", "secret", "token",      "key",      "auth",
                                                          "cookie", "session", "credential", "signature"};

// The trimmed source line of the frame's own line number, when its context holds a non-blank one.
std::string_view source_line(const json::Value& frame) {
  const json::Value* context = frame.find("context");
  if (context == nullptr || context->as_array() == nullptr) return {};
  const json::Array& lines = *context->as_array();
  // Widened: both numbers come from the document and may be anything.
  const __int128 index = static_cast<__int128>(int_field(frame, "lineno")) - int_field(frame, "context_start");
  // With lineno 42 and context_start 40 the index is 2, the third context line; a missing lineno
  // would give -40 and no line.
  if (index < 0 || index >= static_cast<__int128>(lines.size())) return {};
  const std::string* line = lines[static_cast<std::size_t>(index)].as_string();
  return line != nullptr ? base::trim_white_space(*line) : std::string_view();
}

}  // namespace

bool is_secret_name(std::string_view name) {
  std::string lower(name);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (const std::string_view word : kSecretWords) {
    if (lower.find(word) != std::string::npos) return true;
  }
  return false;
}

std::string local_text(std::string_view name, const json::Value& value) {
  if (is_secret_name(name)) return fmt::format("{}=***", name);
  const std::string* text = value.as_string();
  return fmt::format("{}={}", name, one_line(text != nullptr ? *text : json::to_compact(value), 80));
}

std::string frames_text(const json::Value& frames, bool show_values) {
  std::vector<const json::Value*> shown;
  for (const json::Value& frame : array_of(frames)) {
    if (flag_of(frame, "in_app")) shown.push_back(&frame);
  }
  // When no frame is marked as the application's own, all frames are candidates, so the failure
  // still has a location.
  if (shown.empty()) {
    for (const json::Value& frame : array_of(frames)) shown.push_back(&frame);
  }
  std::string out;
  const std::size_t n = shown.size();
  if (n > kFramesShown) out += fmt::format("\n    … {} earlier frames", n - kFramesShown);
  // With 9 frames, i runs from 3 to 8; the test keeps the unsigned subtraction from wrapping when
  // n is below 6.
  for (std::size_t i = n > kFramesShown ? n - kFramesShown : 0; i < n; ++i) {
    const json::Value& frame = *shown[i];
    out += fmt::format("\n    {}:{} in {}", text_of(frame, "filename"), int_field(frame, "lineno"),
                       text_of(frame, "function"));
    if (const std::string_view line = source_line(frame); !line.empty()) out += fmt::format("\n      > {}", line);
    if (!show_values) continue;
    const json::Value* locals = frame.find("locals");
    if (locals == nullptr || locals->as_object() == nullptr || locals->as_object()->empty()) continue;
    std::string listed;
    for (const auto& [name, value] : *locals->as_object()) {
      if (!listed.empty()) listed += ", ";
      listed += local_text(name, value);
    }
    out += fmt::format("\n      locals: {}", listed);
  }
  return out;
}

}  // namespace qb::mcp
