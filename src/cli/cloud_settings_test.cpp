/*
 * Checks read_cloud_settings against small maps that stand for the environment, so no test depends
 * on or changes the real one. One table holds inputs that must succeed, with the settings or their
 * absence; the other holds inputs that must fail, with the exact message. A last test checks the
 * length limits of valid_environment directly.
 */
#include "cli/cloud_settings.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace qb::cli {
namespace {

using Env = std::map<std::string, std::string>;

// A name missing from the map reads as unset, while one mapped to "" reads as set but empty; the
// two reach the default by different conditions. The lambda may hold env by reference because it
// is used only during this call.
std::expected<std::optional<CloudSettings>, std::string> read(const Env& env) {
  return read_cloud_settings([&](const char* name) -> std::optional<std::string> {
    const auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  });
}

TEST(CloudSettings, ReadsTheEnvironment) {
  struct Case {
    const char* name;
    Env env;
    std::optional<CloudSettings> want;
  };
  const std::string default_url(kDefaultCloudUrl);
  const std::vector<Case> cases = {
      {"no key: no settings, the bad URL unnoticed", {{"QUILLBROOK_CLOUD_URL", "ftp://x"}}, std::nullopt},
      {"a key of spaces only", {{"QUILLBROOK_KEY", " \t "}, {"QUILLBROOK_CLOUD_URL", "ftp://x"}}, std::nullopt},
      {"a key of Unicode spaces only", {{"QUILLBROOK_KEY", "\xE3\x80\x80\xC2\xA0"}}, std::nullopt},
      {"a key that is not UTF-8", {{"QUILLBROOK_KEY", "k\xFF"}}, std::nullopt},
      {"defaults", {{"QUILLBROOK_KEY", "k"}}, CloudSettings{"k", default_url, "production"}},
      {"the key is trimmed of Unicode White_Space",
       {{"QUILLBROOK_KEY", "\xC2\xA0 secret\n"}},
       CloudSettings{"secret", default_url, "production"}},
      {"every trailing slash goes",
       {{"QUILLBROOK_KEY", "k"}, {"QUILLBROOK_CLOUD_URL", "http://h:1/base///"}},
       CloudSettings{"k", "http://h:1/base", "production"}},
      {"http:// alone passes and becomes http:",
       {{"QUILLBROOK_KEY", "k"}, {"QUILLBROOK_CLOUD_URL", "http://"}},
       CloudSettings{"k", "http:", "production"}},
      {"a blank URL takes the default",
       {{"QUILLBROOK_KEY", "k"}, {"QUILLBROOK_CLOUD_URL", "  "}},
       CloudSettings{"k", default_url, "production"}},
      {"a URL that is not UTF-8 takes the default",
       {{"QUILLBROOK_KEY", "k"}, {"QUILLBROOK_CLOUD_URL", "https://\xC0"}},
       CloudSettings{"k", default_url, "production"}},
      {"an environment name",
       {{"QUILLBROOK_KEY", "k"}, {"QUILLBROOK_ENVIRONMENT", "eu-west.2_a"}},
       CloudSettings{"k", default_url, "eu-west.2_a"}},
      {"a single dash",
       {{"QUILLBROOK_KEY", "k"}, {"QUILLBROOK_ENVIRONMENT", "-"}},
       CloudSettings{"k", default_url, "-"}},
      {"a blank environment takes the default",
       {{"QUILLBROOK_KEY", "k"}, {"QUILLBROOK_ENVIRONMENT", ""}},
       CloudSettings{"k", default_url, "production"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = read(c.env);
    // ASSERT, not EXPECT, because dereferencing a result that holds an error is undefined; it
    // leaves the test at the first such row and prints the error.
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(CloudSettings, RefusesABadUrlOrEnvironment) {
  // One byte over the limit of 64, made only of allowed letters, so that length alone is the
  // reason for the refusal.
  const std::string sixty_five(65, 'a');
  struct Case {
    Env env;
    std::string want;
  };
  // The messages quote the value exactly as given. That is why the first has two spaces after
  // "not", one from the format and one from the value, and why "not prod " ends in a space.
  const std::vector<Case> cases = {
      {{{"QUILLBROOK_KEY", "k"}, {"QUILLBROOK_CLOUD_URL", " https://x"}},
       "QUILLBROOK_CLOUD_URL takes an http(s) URL, not  https://x"},
      {{{"QUILLBROOK_KEY", "k"}, {"QUILLBROOK_CLOUD_URL", "HTTPS://x"}},
       "QUILLBROOK_CLOUD_URL takes an http(s) URL, not HTTPS://x"},
      {{{"QUILLBROOK_KEY", "k"}, {"QUILLBROOK_ENVIRONMENT", "Prod"}},
       "QUILLBROOK_ENVIRONMENT takes 1 to 64 of a-z, 0-9, '.', '_' and '-', not Prod"},
      {{{"QUILLBROOK_KEY", "k"}, {"QUILLBROOK_ENVIRONMENT", "prod "}},
       "QUILLBROOK_ENVIRONMENT takes 1 to 64 of a-z, 0-9, '.', '_' and '-', not prod "},
      {{{"QUILLBROOK_KEY", "k"}, {"QUILLBROOK_ENVIRONMENT", sixty_five}},
       "QUILLBROOK_ENVIRONMENT takes 1 to 64 of a-z, 0-9, '.', '_' and '-', not " + sixty_five},
  };
  for (const Case& c : cases) {
    const auto got = read(c.env);
    // Calling error() on a result that holds a value is undefined, so the test stops here if the
    // input was accepted.
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), c.want);
  }
}

TEST(CloudSettings, ValidEnvironmentLengthBounds) {
  EXPECT_FALSE(valid_environment(""));
  // 64 and 65 bytes lie on either side of the limit.
  EXPECT_TRUE(valid_environment(std::string(64, 'z')));
  EXPECT_FALSE(valid_environment(std::string(65, 'z')));
  EXPECT_FALSE(valid_environment("a/b"));
}

}  // namespace
}  // namespace qb::cli
