#include <fmt/format.h>

#include "analysis/attrs.hpp"
#include "analysis/issue_model.hpp"
#include "analysis/rules.hpp"

// One issue per recorded exception. The culprit is the innermost frame of the application's own
// code (library frames below it say less about what to fix), and the fingerprint leaves out line
// numbers and the message, so one bug stays one issue as code moves and messages vary.

namespace qb::analysis {

protocol::Issue error_rule(const json::Value& error) {
  std::optional<std::string> culprit;
  std::optional<std::string> location;  // module.function: the fingerprint's second part
  const json::Value* frames_value = error.find("frames");
  const json::Array* frames = frames_value != nullptr ? frames_value->as_array() : nullptr;
  if (frames != nullptr && !frames->empty()) {
    const json::Value* chosen = &frames->back();
    for (auto it = frames->rbegin(); it != frames->rend(); ++it) {
      const json::Value* in_app = it->find("in_app");
      if (in_app != nullptr && in_app->as_bool() != nullptr && *in_app->as_bool()) {
        chosen = &*it;
        break;
      }
    }
    culprit = fmt::format("{}:{} in {}", attr_text(chosen->find("filename")), attr_text(chosen->find("lineno")),
                          attr_text(chosen->find("function")));
    location = fmt::format("{}.{}", attr_text(chosen->find("module")), attr_text(chosen->find("function")));
  }
  const std::string type = attr_text(error.find("type"));
  const std::string message_text = attr_text(error.find("message"));
  std::string_view shown_type = type;
  if (shown_type.starts_with("builtins.")) shown_type.remove_prefix(9);
  std::vector<std::string> span_ids;
  if (const json::Value* span_id = error.find("span_id"); span_id != nullptr && span_id->as_string() != nullptr) {
    span_ids.push_back(*span_id->as_string());
  }
  return new_issue(issue_fingerprint("error", {std::string_view(type), std::optional<std::string_view>(location)}),
                   "error", short_title(fmt::format("{}: {}", shown_type, trim_start(message_text))),
                   std::move(culprit), std::nullopt, 1, std::move(span_ids));
}

}  // namespace qb::analysis
