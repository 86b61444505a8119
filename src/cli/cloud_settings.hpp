#pragma once
// Where and how the cloud sender uploads, read from the environment. The key is a secret: nothing
// in the agent prints it.

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace qb::cli {

inline constexpr std::string_view kDefaultCloudUrl = "https://ingest.quillbrook.dev";

struct CloudSettings {
  std::string key;          // bearer key, White_Space removed at both ends
  std::string url;          // base URL, every trailing '/' removed
  std::string environment;  // deployment environment label

  friend bool operator==(const CloudSettings&, const CloudSettings&) = default;
};

// Reads one environment variable: its bytes, or nothing when it is unset.
using EnvironmentGetter = std::function<std::optional<std::string>(const char* name)>;

// The process environment, for production use.
[[nodiscard]] std::optional<std::string> process_environment(const char* name);

// 1 to 64 bytes, each one of a-z, 0-9, '.', '_' and '-'.
[[nodiscard]] bool valid_environment(std::string_view text);

// Reads QUILLBROOK_KEY, QUILLBROOK_CLOUD_URL and QUILLBROOK_ENVIRONMENT. No (or a blank) key means
// no cloud sending: nothing else is read and the result holds no settings. A value that is unset,
// not UTF-8 or blank takes its default; a bad URL or environment is the error message to print.
[[nodiscard]] std::expected<std::optional<CloudSettings>, std::string> read_cloud_settings(
    const EnvironmentGetter& getenv = process_environment);

}  // namespace qb::cli
