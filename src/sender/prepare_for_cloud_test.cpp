/*
 * Runs prepare_for_cloud on literal texts and compares the result as compact JSON. The cases cover
 * when the environment label is added, which values are stripped and at what depth, and which
 * texts give no document.
 */
#include "sender/prepare_for_cloud.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "json/writer.hpp"

namespace qb::sender {
namespace {

// Fixes the environment to "staging" and turns the document back into text, so a comparison also
// covers key order and number format. A refused text stays an empty optional.
std::optional<std::string> prepared(std::string_view text) {
  auto document = prepare_for_cloud(text, "staging");
  if (!document) return std::nullopt;
  return json::to_compact(*document);
}

TEST(PrepareForCloud, LabelsTheEnvironmentUnlessTheTraceCarriesOne) {
  struct Case {
    const char* name;
    const char* text;
    const char* want;
  };
  const Case cases[] = {
      {"no attrs: added with the environment alone", R"({"id":"A"})",
       R"({"attrs":{"deployment.environment.name":"staging"},"id":"A"})"},
      {"other attrs: the environment joins them in key order", R"({"attrs":{"zz":1,"a":true},"id":"A"})",
       R"({"attrs":{"a":true,"deployment.environment.name":"staging","zz":1},"id":"A"})"},
      {"a null environment is replaced", R"({"attrs":{"deployment.environment.name":null}})",
       R"({"attrs":{"deployment.environment.name":"staging"}})"},
      {"an empty environment text is kept: it is not null", R"({"attrs":{"deployment.environment.name":""}})",
       R"({"attrs":{"deployment.environment.name":""}})"},
      {"an environment of another type is kept", R"({"attrs":{"deployment.environment.name":5}})",
       R"({"attrs":{"deployment.environment.name":5}})"},
      {"attrs null stays null, unlabelled", R"({"attrs":null,"id":"A"})", R"({"attrs":null,"id":"A"})"},
      {"attrs an array stays as it is", R"({"attrs":[1]})", R"({"attrs":[1]})"},
      {"keys come out sorted at every level, floats keep a fraction",
       R"({"z":{"b":1e2,"a":0},"attrs":{"deployment.environment.name":"p"}})",
       R"({"attrs":{"deployment.environment.name":"p"},"z":{"a":0,"b":100.0}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The expected text is wrapped in an optional so that a text refused by mistake fails as a
    // mismatch instead of dereferencing an empty result.
    EXPECT_EQ(prepared(c.text), std::optional<std::string>(c.want));
  }
}

TEST(PrepareForCloud, StripsSensitiveValuesAfterLabelling) {
  // Pairs what must go with near misses that must stay: "user.email" goes but "user.emails" stays,
  // while "extra." and "extra.user" both go. Locals become null rather than vanish, whether they
  // were an object or an array, also in frames nested under chain. The bare 7 among the spans and
  // the frame without locals must pass through unchanged.
  const auto got = prepared(R"({
    "attrs": {"db.params": "[1]", "extra.": 1, "extra.user": "x", "code.origin": "app.py"},
    "spans": [{"id": "s", "attrs": {"user.email": "a@b", "http.route": "/"}}, 7],
    "logs": [{"attrs": {"mail.body": "hi", "user.emails": "kept"}}],
    "errors": [{"frames": [{"locals": {"password": "p"}, "context": ["x = 1"]}, {"lineno": 3}],
                "chain": [{"frames": [{"locals": [1, 2]}]}]}]
  })");
  EXPECT_EQ(got, std::optional<std::string>(
                     R"({"attrs":{"code.origin":"app.py","deployment.environment.name":"staging"},)"
                     R"("errors":[{"chain":[{"frames":[{"locals":null}]}],)"
                     R"("frames":[{"context":["x = 1"],"locals":null},{"lineno":3}]}],)"
                     R"("logs":[{"attrs":{"user.emails":"kept"}}],)"
                     R"("spans":[{"attrs":{"http.route":"/"},"id":"s"},7]})"));
}

TEST(PrepareForCloud, RefusesWhatIsNotOneJsonObject) {
  // Covers both ways to be refused: broken JSON, and valid JSON that is an array, null or a
  // string. One text is a whole object followed by more characters; the last opens 300 arrays and
  // closes none.
  const std::string texts[] = {"", "not json", "[1,2]", "null", R"("text")", R"({"id":"A"} trailing)",
                                R"({"id":)", "{\"a\":" + std::string(300, '[')};
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    EXPECT_EQ(prepared(text), std::nullopt);
  }
}

}  // namespace
}  // namespace qb::sender
