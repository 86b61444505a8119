/*
 * Writes the log records of a trace document as a text section. Selection comes first and the cap
 * second, so the header can count everything selected while the loop writes only the first ones in
 * document order: 12 warnings give "logs from warning (12):" and 10 lines.
 */
#include "mcp/compact/logs_section.hpp"

#include <fmt/format.h>

#include <cstddef>
#include <vector>

#include "mcp/compact/lenient.hpp"
#include "mcp/compact/text.hpp"

namespace qb::mcp {
namespace {

// A trace view is read by an AI agent: a few warnings say enough, all the logs only when asked.
constexpr std::size_t kWarningsShown = 10;
constexpr std::size_t kAllShown = 200;

}  // namespace

bool is_warning_or_worse(bool all, const json::Value& log) {
  if (all) return true;
  // A missing or non-string level reads as "" and is not selected.
  const std::string_view level = text_of(log, "level");
  return level == "warning" || level == "error" || level == "critical";
}

std::optional<std::string> logs_section(const json::Value& doc, bool all) {
  std::vector<const json::Value*> selected;
  for (const json::Value& log : list_of(doc, "logs")) {
    if (is_warning_or_worse(all, log)) selected.push_back(&log);
  }
  if (selected.empty()) return std::nullopt;
  std::string out = all ? fmt::format("logs ({}):", selected.size())
                        : fmt::format("logs from warning ({}):", selected.size());
  const std::size_t shown = std::min(selected.size(), all ? kAllShown : kWarningsShown);
  for (std::size_t i = 0; i < shown; ++i) {
    const json::Value& log = *selected[i];
    out += fmt::format("\n  {} {}: {}", text_of(log, "level"), text_of(log, "logger"),
                       one_line(text_of(log, "message"), 300));
    if (const std::string_view file = attr_text(log, "code.filepath"); !file.empty()) {
      const json::Value* attrs = log.find("attrs");
      out += fmt::format(" ({}:{})", file, attrs != nullptr ? int_field(*attrs, "code.lineno") : 0);
    }
  }
  return out;
}

}  // namespace qb::mcp
