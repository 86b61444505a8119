/*
 * Builds the cloud settings from variables read through a getter, which lets a caller supply
 * values without touching the process environment. The key comes first, and without a usable one
 * the others are never read. The URL and the environment start from their defaults, which a usable
 * value replaces if it passes its check and otherwise turns into an error.
 */
#include "cli/cloud_settings.hpp"

#include <fmt/format.h>

#include <cstdlib>

#include "base/unicode_space.hpp"
#include "base/utf8.hpp"

namespace qb::cli {
namespace {

// The variable's value unless it is unset, not UTF-8 or blank: those all mean "use the default".
std::optional<std::string> usable(const EnvironmentGetter& getenv, const char* name) {
  std::optional<std::string> value = getenv(name);
  // The UTF-8 check must come before the trim, which decodes without checking and could read past
  // the end of a cut sequence.
  if (!value || !base::is_valid_utf8(*value) || base::trim_white_space(*value).empty()) return std::nullopt;
  // The value goes back untrimmed, so "prod " counts as usable here and is then refused by
  // valid_environment for its space.
  return value;
}

}  // namespace

std::optional<std::string> process_environment(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  // Copied because a later change to the environment may invalidate the pointer.
  return std::string(value);
}

bool valid_environment(std::string_view text) {
  if (text.empty() || text.size() > 64) return false;
  for (const char c : text) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::expected<std::optional<CloudSettings>, std::string> read_cloud_settings(const EnvironmentGetter& getenv) {
  const std::optional<std::string> key = usable(getenv, "QUILLBROOK_KEY");
  if (!key) return std::nullopt;

  std::string url(kDefaultCloudUrl);
  if (std::optional<std::string> given = usable(getenv, "QUILLBROOK_CLOUD_URL")) {
    if (!given->starts_with("https://") && !given->starts_with("http://")) {
      return std::unexpected(fmt::format("QUILLBROOK_CLOUD_URL takes an http(s) URL, not {}", *given));
    }
    url = std::move(*given);
  }
  while (url.ends_with('/')) url.pop_back();

  std::string environment = "production";
  if (std::optional<std::string> given = usable(getenv, "QUILLBROOK_ENVIRONMENT")) {
    if (!valid_environment(*given)) {
      return std::unexpected(
          fmt::format("QUILLBROOK_ENVIRONMENT takes 1 to 64 of a-z, 0-9, '.', '_' and '-', not {}", *given));
    }
    environment = std::move(*given);
  }

  return CloudSettings{std::string(base::trim_white_space(*key)), std::move(url), std::move(environment)};
}

}  // namespace qb::cli
