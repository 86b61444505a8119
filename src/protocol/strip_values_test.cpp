/*
 * Checks the name rule on its own, then the stripping of whole documents by comparing compact JSON
 * text. Each document case is parsed, stripped twice and compared after both passes, so the result
 * and its stability under repetition are covered together.
 */
#include "protocol/strip_values.hpp"

#include <string>

#include <gtest/gtest.h>

#include "json/reader.hpp"
#include "json/writer.hpp"

namespace qb::protocol {
namespace {

TEST(IsSensitiveAttr, MatchesExactNamesAndTheExtraPrefix) {
  for (const char* name : {"db.params", "mail.body", "mail.html", "user.username", "user.email", "extra.", "extra.x"}) {
    EXPECT_TRUE(is_sensitive_attr(name)) << name;
  }
  // Near misses such as another letter case, the prefix without its dot, a longer name or a
  // leading space must be kept.
  for (const char* name : {"DB.PARAMS", "extra", "Extra.x", "user.emails", "user.email.verified", "mail.bodyx",
                           " db.params", "db.param", "", "code.origin"}) {
    EXPECT_FALSE(is_sensitive_attr(name)) << name;
  }
}

json::Value parse(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << v.error().message;
  // After a parse failure the test is already marked as failed; the default value lets the caller
  // go on without reading an empty result.
  return v ? std::move(*v) : json::Value{};
}

TEST(StripValues, RemovesOnlyWhatIsListed) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  // Expected texts list keys in byte order because parsed objects are sorted: "Extra.a" precedes
  // "code.origin" since 'E' is 0x45 and 'c' is 0x63. Only direct keys of attrs are tested, so
  // db.params under "nested" stays.
  const Case cases[] = {
      {"not an object", R"([{"attrs":{"db.params":1}}])", R"([{"attrs":{"db.params":1}}])"},
      {"null document", "null", "null"},
      {"trace attrs", R"({"attrs":{"db.params":[1],"extra.":1,"extra.user":2,"code.origin":"x","extra":3,"Extra.a":4,)"
                      R"("user.emails":5,"mail.bodyx":6}})",
       R"({"attrs":{"Extra.a":4,"code.origin":"x","extra":3,"mail.bodyx":6,"user.emails":5}})"},
      {"spans and logs, odd elements skipped",
       R"({"spans":[null,3,{"attrs":null},{"attrs":[1]},{"id":"s","attrs":{"user.email":"a","k":1}}],)"
       R"("logs":[{"attrs":{"mail.html":"<p>","level":"x"},"exception":"user.email"}]})",
       R"({"logs":[{"attrs":{"level":"x"},"exception":"user.email"}],)"
       R"("spans":[null,3,{"attrs":null},{"attrs":[1]},{"attrs":{"k":1},"id":"s"}]})"},
      {"locals of frames and chained frames",
       R"({"errors":[{"frames":[{"locals":{"pw":"x"},"context":["a"]},{"locals":5},{"lineno":3}],)"
       R"("chain":[{"frames":[{"locals":[1]}]},7]},"text"]})",
       R"({"errors":[{"chain":[{"frames":[{"locals":null}]},7],)"
       R"("frames":[{"context":["a"],"locals":null},{"locals":null},{"lineno":3}]},"text"]})"},
      {"frames elsewhere and sensitive keys deeper are untouched",
       R"({"spans":[{"attrs":{"frames":[{"locals":1}],"nested":{"db.params":1}}}],"errors":{"frames":[{"locals":1}]}})",
       R"({"errors":{"frames":[{"locals":1}]},"spans":[{"attrs":{"frames":[{"locals":1}],"nested":{"db.params":1}}}]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json::Value doc = parse(c.in);
    strip_values(doc);
    EXPECT_EQ(json::to_compact(doc), c.want);
    strip_values(doc);  // a second pass changes nothing
    EXPECT_EQ(json::to_compact(doc), c.want);
  }
}

}  // namespace
}  // namespace qb::protocol
