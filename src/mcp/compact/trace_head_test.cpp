// The pieces of a trace view read from the whole document: its head, its logs and the frames of
// its exceptions.
#include "mcp/compact/trace_head.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mcp/compact/frames_text.hpp"
#include "mcp/compact/logs_section.hpp"
#include "mcp/compact/testing/parsed_doc.hpp"

namespace qb::mcp {
namespace {

using testing::doc;

// Covers both forms of the head and what absent or mistyped members leave behind.
TEST(TraceHead, ReadsWhatRanFromTheAttributes) {
  struct Case {
    const char* name;
    const char* doc;
    const char* want;
  };
  // In the first row the two sql spans add up to 3100 µs and the view span is not counted. Without
  // a path the name stands in after the method, hence "GET GET /y". With neither kind nor name,
  // the blank between them meets the one that opens the separator, which gives two.
  const Case cases[] = {
      {"http with everything",
       R"({"kind":"http","name":"GET /orders","duration":12300,"attrs":{"http.method":"GET","http.path":"/orders",
           "http.status_code":200,"code.view":"orders.list"},
           "spans":[{"kind":"sql","duration":1000},{"kind":"sql","duration":2100},{"kind":"view","duration":9}]})",
       "GET /orders → 200 · 12.3 ms · 2 SQL (3.1 ms) · view orders.list"},
      {"http without a method: kind and name, the error mark; 404.0 is no status code",
       R"({"kind":"http","name":"GET /x","status":"error","duration":1000,"attrs":{"http.status_code":404.0}})",
       "http GET /x (error) · 1.0 ms"},
      {"http without a path: the name; a status code given as a fraction adds nothing",
       R"({"kind":"http","name":"GET /y","attrs":{"http.method":"GET","http.status_code":404.0}})",
       "GET GET /y · 0.0 ms"},
      {"a failed task; a task state is never shown",
       R"({"kind":"task","name":"send_mail","status":"error","duration":1200000,"attrs":{"task.state":"FAILURE"}})",
       "task send_mail (error) · 1200 ms"},
      {"SQL spans of 0 µs still count", R"({"kind":"x","name":"y","spans":[{"kind":"sql"},{"kind":"sql"}]})",
       "x y · 0.0 ms · 2 SQL (0.0 ms)"},
      {"no kind and no name: a single blank", R"({"duration":5})", "  · 0.0 ms"},
      {"not even an object", "[1,2]", "  · 0.0 ms"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(trace_head(doc(c.doc)), c.want);
  }
}

TEST(LogsSection, WarningsCappedAtTenAllAtTwoHundred) {
  std::vector<std::string> logs;
  for (int i = 0; i < 25; ++i) {
    logs.push_back(fmt::format(R"({{"level":"warning","logger":"app","message":"w{}"}})", i));
  }
  // These three count as below warning: levels are compared exactly, so neither "warn" nor "ERROR"
  // passes, and a missing level does not either.
  logs.push_back(R"({"level":"warn","logger":"app","message":"short level"})");
  logs.push_back(R"({"level":"ERROR","logger":"app","message":"capitals"})");
  logs.push_back(R"({"logger":"app","message":"no level"})");
  const json::Value many = doc(fmt::format(R"({{"logs":[{}]}})", fmt::join(logs, ",")));

  // The header gives the number of matching logs, 25, although only the first ten are listed.
  std::string warnings = "logs from warning (25):";
  for (int i = 0; i < 10; ++i) warnings += fmt::format("\n  warning app: w{}", i);
  EXPECT_EQ(logs_section(many, false), warnings);

  const std::optional<std::string> all = logs_section(many, true);
  ASSERT_TRUE(all.has_value());
  EXPECT_TRUE(all->starts_with("logs (28):\n  warning app: w0\n")) << *all;
  // An absent level leaves its place empty, so the indent of two is followed by the blank that
  // would have come after it.
  EXPECT_TRUE(all->ends_with("\n  warn app: short level\n  ERROR app: capitals\n   app: no level")) << *all;
}

TEST(LogsSection, PlacesAndAbsence) {
  const json::Value placed = doc(R"({"logs":[
      {"level":"error","logger":"db","message":"lost\n connection","attrs":{"code.filepath":"app/db.py","code.lineno":7}},
      {"level":"critical","logger":"db","message":"no line","attrs":{"code.filepath":"app/db.py","code.lineno":"7"}},
      {"level":"info","logger":"db","message":"fine"}]})");
  // The line break inside the message is squeezed to one blank. A line number given as text reads
  // as 0, but the place is still shown.
  EXPECT_EQ(logs_section(placed, false),
            "logs from warning (2):\n  error db: lost connection (app/db.py:7)\n  critical db: no line (app/db.py:0)");
  // With nothing to list there is no section at all, not an empty one; the same goes for logs that
  // are no list, even when all are asked for.
  EXPECT_EQ(logs_section(doc(R"({"logs":[{"level":"info"}]})"), false), std::nullopt);
  EXPECT_EQ(logs_section(doc(R"({"logs":"none"})"), true), std::nullopt);
}

// Twenty frames f0..f19; those at `in_app` positions are the application's own.
json::Value frames(const std::vector<int>& in_app) {
  std::vector<std::string> items;
  for (int i = 0; i < 20; ++i) {
    const bool own = std::find(in_app.begin(), in_app.end(), i) != in_app.end();
    items.push_back(fmt::format(R"({{"filename":"f{0}.py","lineno":{0},"function":"fn{0}","in_app":{1}}})", i,
                                own ? "true" : "false"));
  }
  return doc(fmt::format("[{}]", fmt::join(items, ",")));
}

TEST(FramesText, TheLastSixOfTheAppsOwnFrames) {
  // Nine frames are the application's own; the last six are shown and the note counts only the
  // other three, not the library frames passed over.
  std::string want_own = "\n    … 3 earlier frames";
  for (const int i : {7, 9, 11, 13, 15, 17}) want_own += fmt::format("\n    f{0}.py:{0} in fn{0}", i);
  EXPECT_EQ(frames_text(frames({1, 3, 5, 7, 9, 11, 13, 15, 17}), false), want_own);

  // Without any own frame all twenty take part: f14 to f19 are shown and 14 are earlier.
  std::string want_all = "\n    … 14 earlier frames";
  for (int i = 14; i < 20; ++i) want_all += fmt::format("\n    f{0}.py:{0} in fn{0}", i);
  EXPECT_EQ(frames_text(frames({}), false), want_all);

  EXPECT_EQ(frames_text(doc("[]"), false), "");
  EXPECT_EQ(frames_text(doc(R"({"not":"a list"})"), false), "");
}

TEST(FramesText, SourceLinesAndLocals) {
  const json::Value one = doc(R"([{"filename":"app/pay.py","lineno":12,"function":"charge","in_app":true,
      "context_start":10,"context":["a","b","   total = price * qty  ","d"],
      "locals":{"SESSION_ID":"abc","price":null,"qty":3,"items":[1,2],"opts":{"a":1},"ok":true,
                "note":"0123456789012345678901234567890123456789012345678901234567890123456789012345678901234"}}])");
  const std::string head = "\n    app/pay.py:12 in charge\n      > total = price * qty";
  EXPECT_EQ(frames_text(one, false), head);
  // Locals come only with the full view, sorted by byte value, so capitals precede small letters.
  // A secret name hides its value, a long text is cut, and lists and objects are written as JSON.
  EXPECT_EQ(frames_text(one, true),
            head + "\n      locals: SESSION_ID=***, items=[1,2], "
                   "note=01234567890123456789012345678901234567890123456789012345678901234567890123456789…, "
                   "ok=true, opts={\"a\":1}, price=null, qty=3");

  struct Case {
    const char* name;
    const char* frame;
  };
  // In the first two rows the offset is -7 and 1 for a context of one line, so both must be
  // refused before the list is read.
  const Case no_source[] = {
      {"line before the context", R"([{"lineno":3,"context_start":10,"context":["x"]}])"},
      {"line past the context", R"([{"lineno":11,"context_start":10,"context":["x"]}])"},
      {"a blank context line", R"([{"lineno":10,"context_start":10,"context":[" \t "]}])"},
      {"a context line that is no text", R"([{"lineno":10,"context_start":10,"context":[5]}])"},
      {"empty locals", R"([{"lineno":10,"context_start":20,"locals":{}}])"},
  };
  for (const Case& c : no_source) {
    SCOPED_TRACE(c.name);
    const std::string text = frames_text(doc(c.frame), true);
    // Source and locals lines are both indented by six blanks and the frame's own line by four, so
    // this one search rules out both.
    EXPECT_EQ(text.find("\n      "), std::string::npos) << text;
  }
}

TEST(IsSecretName, AnyOfTheWordsAnywhereInAsciiLowerCase) {
  // A word counts anywhere inside a name, which is why harmless ones such as "monkey" and
  // "passenger" are caught as well.
  for (const char* name : {"api_key", "Authorization", "monkey", "passenger", "SESSION_ID", "csrfToken", "x_SIGNATURE"}) {
    EXPECT_TRUE(is_secret_name(name)) << name;
  }
  // The letters of a word must stand together: "k_e_y" does not match.
  for (const char* name : {"user", "email", "k_e_y", "PASZ"}) EXPECT_FALSE(is_secret_name(name)) << name;
}

}  // namespace
}  // namespace qb::mcp
