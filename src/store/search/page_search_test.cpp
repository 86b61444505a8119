#include "store/search/page_search.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json/reader.hpp"
#include "store/search/key_compilers.hpp"
#include "store/search/search_schema.hpp"
#include "store/search/search_time.hpp"

namespace qb::store {
namespace {

// A page with one key of each compiler kind; its SQL is only compared, never run.
PageSearch sample_page() {
  PageSearch page;
  page.keys.emplace("route", text_compiler("route"));
  page.keys.emplace("status", number_compiler("http_status", parse_number, kNumberDescription));
  page.keys.emplace("duration", number_compiler("duration", parse_duration, kDurationDescription));
  page.keys.emplace("level", level_compiler("level_no"));
  // The case wrappers change the typed value, not the column. For op the column text is itself an
  // expression, lower(op), so both sides of the comparison are lowercase.
  page.keys.emplace("method", uppercase_compiler(text_compiler("method")));
  page.keys.emplace("op", lowercase_compiler(text_compiler("lower(op)")));
  page.keys.emplace("since", time_compiler("start", false));
  page.keys.emplace("until", time_compiler("start", true));
  // The prefix compiler puts the whole key into its column, so extra.order_id:42 must show up as
  // attr:extra.order_id; a stripped prefix would be noticed.
  page.prefixes.emplace_back("extra.", [](std::string_view key) { return text_compiler("attr:" + std::string(key)); });
  // Binds the free text as it comes, without wildcards, so the parameter shows exactly how the
  // words were joined.
  page.text = [](std::string_view text) { return Clause{"name LIKE ?", {std::string(text)}}; };
  return page;
}

using Params = std::vector<SqlValue>;

// Compares SQL and parameters exactly. The parameter's type counts as well as its value: numbers
// are expected as doubles (500.0) and text as std::string, because an SqlValue holding another
// type would not compare equal.
TEST(BuildWhere, CompilesEachValueTypeAndOperator) {
  struct Case {
    const char* search;
    const char* sql;
    Params params;
  };
  // Some rows worked out: 200ms is 200 * 1000 = 200000 microseconds. In route:100%_* the typed %
  // and _ are escaped and only the star becomes a LIKE wildcard. A quoted "500, 502" is still
  // split at the comma, and the number parser trims the space. Commas widen one filter with OR,
  // while repeating a key narrows with AND. Uppercasing may lengthen a value, as in STRASSE.
  const Case cases[] = {
      {"", "1 = 1", {}},
      {" \t ", "1 = 1", {}},
      {"status:500", "(http_status = ?)", {500.0}},
      {"status:500,502", "(http_status IN (?, ?))", {500.0, 502.0}},
      {"status!=500,502", "(http_status NOT IN (?, ?))", {500.0, 502.0}},
      {"status!=500", "(http_status != ?)", {500.0}},
      {"status>=500", "(http_status >= ?)", {500.0}},
      {"status<300", "(http_status < ?)", {300.0}},
      {"status:\"500, 502\"", "(http_status IN (?, ?))", {500.0, 502.0}},
      {"duration>200ms", "(duration > ?)", {200000.0}},
      {"duration<=1.5s", "(duration <= ?)", {1500000.0}},
      {"level>=warning", "(level_no >= ?)", {30.0}},
      {"level:ERROR,critical", "(level_no IN (?, ?))", {40.0, 50.0}},
      {"route:/api/orders", "(route = ?)", {std::string("/api/orders")}},
      {"route!=/api/*,/admin", "(NOT (route LIKE ? ESCAPE '\\' OR route = ?))",
       {std::string("/api/%"), std::string("/admin")}},
      {"route:100%_*", "(route LIKE ? ESCAPE '\\')", {std::string("100\\%\\_%")}},
      {"route:\"\"", "(route = ?)", {std::string("")}},
      {"method:get,post", "(method = ? OR method = ?)", {std::string("GET"), std::string("POST")}},
      {"method:stra\u00dfe", "(method = ?)", {std::string("STRASSE")}},
      {"op:SELECT", "(lower(op) = ?)", {std::string("select")}},
      {"extra.order_id:42", "(attr:extra.order_id = ?)", {std::string("42")}},
      {"route:a route:b", "(route = ?) AND (route = ?)", {std::string("a"), std::string("b")}},
      {"timeout status>=500 reset", "(http_status >= ?) AND (name LIKE ?)", {500.0, std::string("timeout reset")}},
      {"\"connection reset\" x status:1", "(http_status = ?) AND (name LIKE ?)",
       {1.0, std::string("connection reset x")}},
      {"'; DROP TABLE traces; --", "(name LIKE ?)", {std::string("'; DROP TABLE traces; --")}},
  };
  const PageSearch page = sample_page();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.search);
    auto where = build_where(c.search, page);
    // The message is streamed only when the assertion fails, so error() is not read on a result
    // that holds a value.
    ASSERT_TRUE(where.has_value()) << where.error().message;
    EXPECT_EQ(where->sql, c.sql);
    EXPECT_EQ(where->params, c.params);
  }
}

// Pins the exact wording, since these messages reach the user unchanged. Each compiler rejects its
// own operators and values, and build_where returns at the first refusal.
TEST(BuildWhere, GivesTheFirstMessageInTextOrder) {
  struct Case {
    const char* search;
    const char* message;
  };
  // A bad list item is reported with the whole value ('500,x'), not the item alone. Quoting
  // switches to double quotes when the value holds a single quote, and a tab is shown as \t. The
  // list of known filters is sorted and leaves out prefix keys such as extra. The last two rows
  // hold the same two bad filters in both orders, so only the text order can decide which message
  // wins.
  const Case cases[] = {
      {"status:abc", "status expects a number, got 'abc'"},
      {"status:it's", "status expects a number, got \"it's\""},
      {"status>500,502", "status expects a number, got '500,502'"},
      {"status:500,x", "status expects a number, got '500,x'"},
      {"duration>fast", "duration expects a duration like 200ms or 1.5s, got 'fast'"},
      {"level:warn", "level expects a level (debug, info, warning, error, critical), got 'warn'"},
      {"route>5", "route supports only : and !="},
      {"method<=get", "method supports only : and !="},
      {"since>5m", "since supports only :, like since:15m"},
      {"until!=5m", "until supports only :, like until:15m"},
      {"since:soon", "since expects a time like 15m, 2h, 1d or 2026-10-07T13:30, got 'soon'"},
      {"since:\"a\tb\"", "since expects a time like 15m, 2h, 1d or 2026-10-07T13:30, got 'a\\tb'"},
      {"foo:1", "Unknown filter 'foo'. Use one of: duration, level, method, op, route, since, status, until"},
      {"extra.:1", "Unknown filter 'extra.'. Use one of: duration, level, method, op, route, since, status, until"},
      {"status:500 foo:1", "Unknown filter 'foo'. Use one of: duration, level, method, op, route, since, status, until"},
      {"status:abc route>5", "status expects a number, got 'abc'"},
      {"route>5 status:abc", "route supports only : and !="},
  };
  const PageSearch page = sample_page();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.search);
    auto where = build_where(c.search, page);
    ASSERT_FALSE(where.has_value());
    EXPECT_EQ(where.error().kind, StoreError::Kind::kSearch);
    EXPECT_EQ(where.error().message, c.message);
  }
}

// A relative time depends on the clock at compile time, so the clock is read before and after the
// call. The bound value must lie between those readings less 15 minutes, which is 15 * 60 *
// 1000000 = 900000000 microseconds.
TEST(BuildWhere, TimesAreBoundAsIntegersFromTheClock) {
  const PageSearch page = sample_page();
  const std::int64_t before = now_micros();
  auto where = build_where("since:15m until:2026-10-07T13:30:00Z", page);
  const std::int64_t after = now_micros();
  ASSERT_TRUE(where.has_value());
  EXPECT_EQ(where->sql, "(start >= ?) AND (start < ?)");
  ASSERT_EQ(where->params.size(), 2u);
  // get_if gives null when the value is held as another type, so a time bound as a double fails
  // here.
  const auto* since = std::get_if<std::int64_t>(&where->params[0]);
  ASSERT_NE(since, nullptr);
  EXPECT_GE(*since, before - 15 * 60 * 1000000LL);
  EXPECT_LE(*since, after - 15 * 60 * 1000000LL);
  // 1791379800 is 2026-10-07T13:30:00Z in Unix seconds, scaled to microseconds. An absolute time
  // needs no tolerance.
  EXPECT_EQ(where->params[1], SqlValue(std::int64_t{1791379800} * 1000000));
}

// Replaces the page's text compiler with one that returns an empty clause for empty text.
// build_where must then leave the part out: beside a filter, only the filter remains, and alone,
// the condition falls back to "1 = 1".
TEST(BuildWhere, FreeTextThatAsksForNothingAddsNoPart) {
  PageSearch page = sample_page();
  page.text = [](std::string_view text) { return text.empty() ? Clause{} : Clause{"name = ?", {std::string(text)}}; };
  auto where = build_where("\"\" status:1", page);
  ASSERT_TRUE(where.has_value());
  EXPECT_EQ(where->sql, "(http_status = ?)");
  where = build_where("\"\"", page);
  ASSERT_TRUE(where.has_value());
  EXPECT_EQ(where->sql, "1 = 1");
  EXPECT_TRUE(where->params.empty());
}

// The input holds three things that must not get through: a column (nokey) and a compiler
// (unasked) that the schema does not name, and a second pair for from, where the first one,
// sender, has to win.
TEST(BuildPageSearch, JoinsSchemaKeysWithColumnsAndCompilers) {
  const auto custom = [](const SearchToken&) -> std::expected<Clause, std::string> { return Clause{"custom", {}}; };
  PageSearch page = build_page_search(
      "mails", {{"from", "sender"}, {"since", "t"}, {"until", "t"}, {"nokey", "x"}, {"from", "second"}},
      [](std::string_view) { return Clause{"free", {}}; },
      {{"to", custom}, {"service", custom}, {"unasked", custom}}, {});
  // The keys come out of a std::map, so the expected order is alphabetical, not the schema's to,
  // from, service.
  std::vector<std::string> keys;
  for (const auto& [key, compiler] : page.keys) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"from", "service", "since", "to", "until"}));
  auto where = build_where("from:a to:b since:1h until:1h x", page);
  ASSERT_TRUE(where.has_value());
  EXPECT_EQ(where->sql, "(sender = ?) AND (custom) AND (t >= ?) AND (t < ?) AND (free)");
  // The schema's type decides the compiler of a column pair: a text key refuses ">".
  EXPECT_EQ(build_where("from>a", page).error().message, "from supports only : and !=");
}

// The column pair for kind is ignored because the page has no schema entry to ask for it. With no
// keys to list, the message ends right after "Use one of: ".
TEST(BuildPageSearch, AnUnknownPageHasNoKeys) {
  const TextCompiler none = [](std::string_view) { return Clause{}; };
  PageSearch page = build_page_search("nosuchpage", {{"kind", "kind"}}, none, {}, {});
  EXPECT_TRUE(page.keys.empty());
  EXPECT_EQ(build_where("kind:x", page).error().message, "Unknown filter 'kind'. Use one of: ");
}

// Each death test runs its statement in a child process and matches the text written to stderr
// before the abort. The parsed object yields its keys sorted, which decides where the process
// stops: cache comes first among the keys of traces, and extra.* comes first in logs, so the
// prefix check is reached before a missing column.
TEST(BuildPageSearchDeathTest, StopsOnAKeyWithoutCompiler) {
  const TextCompiler none = [](std::string_view) { return Clause{}; };
  EXPECT_DEATH((void)build_page_search("traces", {}, none, {}, {}), "traces.cache needs a column or a custom compiler");
  EXPECT_DEATH((void)build_page_search("logs", {}, none, {}, {}), "a prefixed compiler");
}

// The schema file is read in text order here (the JSON value would sort the keys): it is served to
// the console as it is, so its order and shape are part of the contract.
TEST(SearchSchema, ListsEveryPageAndKeyInOrderWithTypeThenHelp) {
  // One string per page, in schema order: a text key stands alone, any other key is written as
  // key:type. The loop below builds the same notation from the schema, so adding, moving or
  // retyping a key means changing this table too.
  const std::vector<std::pair<std::string, std::string>> want_pages = {
      {"traces",
       "kind method route path view status:number duration:duration queries:number user has:has db cache call peer "
       "trace name operation task queue state system service since:time until:time"},
      {"logs", "level:level logger trace route path user extra.* service since:time until:time"},
      {"calls", "system target db host op failed via family key service since:time until:time"},
      {"mails", "to from service since:time until:time"},
      {"tasks", "task queue state system service since:time until:time"},
      {"jobs", "job source service since:time until:time"},
      {"rpc", "rpc system service since:time until:time"},
      {"graphql", "operation type route service since:time until:time"},
      {"websockets", "consumer event service since:time until:time"},
      {"endpoints", "route method service since:time until:time"},
      {"services", "kind system role service since:time until:time"},
      {"issues", "kind route service since:time until:time"},
  };
  // Searched for as one run of text in the help of has, so the order and the separators count as
  // well as the names.
  const std::string has_values =
      "n+1, duplicates, slow-sql, slow-http, slow-call, long-transaction, in-transaction, htmx, queue-wait, "
      "blocking-call, large-result, error, issues, logs, mail";

  const std::string_view text = search_schema_text();
  // Checks the raw text, including line breaks and indentation, which the reader below would skip
  // over.
  ASSERT_TRUE(text.starts_with("{\n  \"traces\": {\n    \"kind\": {\n      \"type\": \"text\",\n      \"help\": "));
  json::Reader in(text);
  ASSERT_TRUE(in.begin_object());
  // Reused for page names, keys and field names alike; the next next_member call overwrites it, so
  // page and key are copied into strings first.
  std::string_view view;
  std::size_t page_index = 0;
  int key_count = 0;
  while (in.next_member(view)) {
    const std::string page(view);
    // Must stop the test rather than just record a failure, since the index is used right after
    // it.
    ASSERT_LT(page_index, want_pages.size());
    EXPECT_EQ(page, want_pages[page_index].first);
    std::string listed;
    ASSERT_TRUE(in.begin_object());
    while (in.next_member(view)) {
      const std::string key(view);
      std::string type;
      std::string help;
      ASSERT_TRUE(in.begin_object());
      ASSERT_TRUE(in.next_member(view));
      EXPECT_EQ(view, "type") << page << "." << key;
      ASSERT_TRUE(in.read_string(type));
      ASSERT_TRUE(in.next_member(view));
      EXPECT_EQ(view, "help") << page << "." << key;
      ASSERT_TRUE(in.read_string(help));
      // This call has to find no third member, and it also moves the reader past the entry's end;
      // there is no separate closing call.
      EXPECT_FALSE(in.next_member(view)) << page << "." << key << " has more than type and help";
      EXPECT_FALSE(help.empty());
      EXPECT_EQ(help.find('\n'), std::string::npos);
      // The help must agree with the compiled bounds: since includes its moment (>=), until
      // excludes it (<).
      if (key == "since") {
        EXPECT_NE(help.find("at or after"), std::string::npos) << page;
        EXPECT_NE(help.find("since:15m"), std::string::npos) << page;
      } else if (key == "until") {
        EXPECT_NE(help.find("before"), std::string::npos) << page;
        EXPECT_NE(help.find("until:5m"), std::string::npos) << page;
      } else if (key == "has") {
        EXPECT_NE(help.find(has_values), std::string::npos);
      }
      if (!listed.empty()) listed += ' ';
      listed += type == "text" ? key : key + ":" + type;
      ++key_count;
    }
    EXPECT_EQ(listed, want_pages[page_index].second) << page;
    ++page_index;
  }
  // The loops end whenever next_member gives false, so ok() is checked to tell a finished document
  // from a failed read.
  EXPECT_TRUE(in.ok());
  // Catches pages missing from the end, which the loop alone would not notice.
  EXPECT_EQ(page_index, want_pages.size());
  // The sum of the table above, from 24 keys in traces to 5 in issues; it changes with each key
  // added or removed.
  EXPECT_EQ(key_count, 95);
}

}  // namespace
}  // namespace qb::store
