/*
 * Checks the issue writer against exact expected bytes, then places its output in a trace document
 * that the trace reader must turn back into equal records. A small factory supplies a fixed issue
 * whose title alone varies, so the escaping cases need to look at one field only.
 */
#include "protocol/issue_json.hpp"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "protocol/trace_reader.hpp"

namespace qb::protocol {
namespace {

Issue issue(std::string title) {
  return Issue{"f", 1, "n+1", std::move(title), std::nullopt, std::nullopt, 2, {"A", "B"}};
}

TEST(IssuesToJson, WritesCompactObjectsInDeclarationOrder) {
  const std::string want =
      R"([{"fingerprint":"f","fingerprint_version":1,"kind":"n+1","title":"t","culprit":null,"hint":null,)"
      R"("count":2,"span_ids":["A","B"]}])";
  ASSERT_EQ(want.size(), 128u);
  EXPECT_EQ(issues_to_json({issue("t")}), want);

  EXPECT_EQ(issues_to_json({}), "[]");

  // The empty title and hint are present, so they must appear as "", while the absent texts of the
  // first issue appear as null.
  Issue second{"g", -1, "slow-sql", "", "app/db.py", "", INT64_MIN, {}};
  EXPECT_EQ(issues_to_json({issue("t"), second}),
            R"([{"fingerprint":"f","fingerprint_version":1,"kind":"n+1","title":"t","culprit":null,"hint":null,)"
            R"("count":2,"span_ids":["A","B"]},{"fingerprint":"g","fingerprint_version":-1,"kind":"slow-sql",)"
            R"("title":"","culprit":"app/db.py","hint":"","count":-9223372036854775808,"span_ids":[]}])");
}

TEST(IssuesToJson, EscapesExactlyQuotesBackslashesAndControlBytes) {
  struct Case {
    const char* name;
    std::string title;
    std::string written;
  };
  // The title with other control bytes is given its length, 3, because a plain literal would end
  // at the NUL byte.
  const Case cases[] = {
      {"line break, tab and quote", "a\nb\tc\"d", R"("a\nb\tc\"d")"},
      {"backslash and the short escapes", "\\\b\f\r", R"("\\\b\f\r")"},
      {"other control bytes as \\u00xx lowercase", std::string("\x01\x1b\x00", 3), R"("\u0001\u001b\u0000")"},
      {"slash, DEL and non-ASCII raw", "/\x7f\xc3\xa9\xe2\x80\xa6", "\"/\x7f\xc3\xa9\xe2\x80\xa6\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = issues_to_json({issue(c.title)});
    const std::string key = R"("title":)";
    const auto at = text.find(key);
    ASSERT_NE(at, std::string::npos);
    // One byte more than the expected text is compared: the comma shows that the string ended
    // where it should.
    EXPECT_EQ(text.substr(at + key.size(), c.written.size() + 1), c.written + ",");
  }
}

TEST(IssuesToJson, ReadsBackIntoEqualIssues) {
  // Empty texts next to nullopt check that reading keeps present and absent apart.
  const std::vector<Issue> issues = {
      issue("N+1 \"query\"\n\x01 \xe2\x80\xa6"),
      Issue{"0123456789abcdef", INT64_MAX, "slow-http", "t", "a/b.py in f", "Use a session", INT64_MIN, {"s1"}},
      Issue{"", INT64_MIN, "", "", "", std::nullopt, -7, {"", "x\\y"}},
  };
  const std::string doc = R"({"id":"T","kind":"http","name":"n","start":1,"issues":)" + issues_to_json(issues) + "}";
  auto trace = trace_from_slice(doc);
  ASSERT_TRUE(trace) << trace.error().message;
  EXPECT_EQ(trace->issues, issues);
}

}  // namespace
}  // namespace qb::protocol
