/*
 * Checks the text that JSON values become in keys, the grouping built on that text, the keys of
 * the pages and the overview, and the ranking by total. Rows are written as JSON literals and
 * parsed by row_of, and key_of runs one key function over one such row. The expected values fix
 * the edge cases on which grouping depends: values of different kinds with one text, missing
 * members, NUL separators and totals that are not usable integers.
 */
#include "store/groups/page_group.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json/reader.hpp"
#include "store/groups/group_keys.hpp"

namespace qb::store {
namespace {

// The fatal ASSERT macros need a function returning void, so a bad literal is recorded as a
// failure and an empty row lets the test go on.
RowObject row_of(std::string_view text) {
  auto value = json::parse(text);
  if (!value || value->as_object() == nullptr) {
    ADD_FAILURE() << "not an object: " << text;
    return {};
  }
  return *value->as_object();
}

// Key functions append, so the text starts out empty here.
std::string key_of(GroupKey key, std::string_view row) {
  std::string out;
  key(row_of(row), out);
  return out;
}

// Number text keeps its form, so 3.0 stays "3.0" and would not group with 3. Object members come
// out sorted by key, which gives equal objects one text whatever order they were written in.
TEST(ValueText, EachKindOfValue) {
  struct Case {
    const char* json;
    const char* text;
  };
  const Case cases[] = {
      {"null", "None"},   {R"("GET")", "GET"}, {R"("")", ""},        {"true", "true"},
      {"5", "5"},         {"-5", "-5"},        {"2.5", "2.5"},       {"3.0", "3.0"},
      {"[1,\"a\"]", "[1,\"a\"]"}, {R"({"b":1,"a":2})", R"({"a":2,"b":1})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    auto value = json::parse(c.json);
    ASSERT_TRUE(value);
    EXPECT_EQ(value_text(&*value), c.text);
  }
  EXPECT_EQ(value_text(nullptr), "None");
}

// The number 5 and the text "5" form the first group, "b" the second, and null, "None" and the
// missing name the third: sizes 2, 1 and 3.
TEST(GroupRows, FirstSeenOrderAndOneGroupPerText) {
  const std::vector<RowObject> rows = {
      row_of(R"({"name":5,"n":1})"),    row_of(R"({"name":"b","n":2})"), row_of(R"({"name":"5","n":3})"),
      row_of(R"({"name":null,"n":4})"), row_of(R"({"name":"None","n":5})"), row_of(R"({"n":6})"),
  };
  const std::vector<PageGroup> groups = group_rows(rows, name_key);
  ASSERT_EQ(groups.size(), 3u);
  EXPECT_EQ(groups[0].key, "5");
  EXPECT_EQ(groups[1].key, "b");
  EXPECT_EQ(groups[2].key, "None");
  const std::vector<std::size_t> sizes = {groups[0].rows.size(), groups[1].rows.size(), groups[2].rows.size()};
  EXPECT_EQ(sizes, (std::vector<std::size_t>{2, 1, 3}));
  EXPECT_EQ(groups[0].rows[1], &rows[2]);  // the rows stay in query order and in place
  EXPECT_TRUE(group_rows({}, name_key).empty());
}

// The s suffix is needed on expected keys holding a NUL: as a plain C string, "GET\0/a" would end
// after "GET".
TEST(GroupKeys, PagesAndOverview) {
  using namespace std::string_literals;
  EXPECT_EQ(key_of(endpoint_key, R"({"method":"GET","route":"/a"})"), "GET\0/a"s);
  EXPECT_EQ(key_of(endpoint_key, R"({"method":null,"route":"/a"})"), "None\0/a"s);
  EXPECT_EQ(key_of(operation_key, R"({"operation":7})"), "7");
  EXPECT_EQ(key_of(view_key, R"({"view":"chat.Consumer"})"), "chat.Consumer");
  EXPECT_EQ(key_of(overview_kind_key, R"({"kind":"task"})"), "task");

  struct Case {
    const char* group;
    const char* row;
    std::string key;
  };
  // The endpoint label needs kind "http" and a route that is neither null nor empty; otherwise the
  // name is used. A null method still gives a label, "None /a". The group word is case-sensitive:
  // "Endpoint" falls back to the name.
  const Case cases[] = {
      {"endpoint", R"({"kind":"http","name":"list","method":"GET","route":"/a"})", "http\0GET /a"s},
      {"endpoint", R"({"kind":"http","name":"list","method":null,"route":"/a"})", "http\0None /a"s},
      {"endpoint", R"({"kind":"http","name":"list","method":"GET","route":null})", "http\0list"s},
      {"endpoint", R"({"kind":"http","name":"list","method":"GET","route":""})", "http\0list"s},
      {"endpoint", R"({"kind":"task","name":"send","method":"GET","route":"/a"})", "task\0send"s},
      {"operation", R"({"kind":"http","name":"list","method":"GET","route":"/a"})", "http\0list"s},
      {"Endpoint", R"({"kind":"http","name":"list","method":"GET","route":"/a"})", "http\0list"s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.group) + " " + c.row);
    EXPECT_EQ(key_of(overview_group_key(c.group), c.row), c.key);
  }

  // The split is at the first NUL, so a later one stays in the second part. A key without a NUL
  // gives two empty parts, not the whole text as one of them.
  EXPECT_EQ(split_key("http\0GET /a\0x"s).first, "http");
  EXPECT_EQ(split_key("http\0GET /a\0x"s).second, "GET /a\0x"s);
  EXPECT_EQ(split_key("plain").first, "");
  EXPECT_EQ(split_key("plain").second, "");
}

// As totals, d (missing), e (7.0) and f (beyond signed 64 bits) count as 0, so they keep their
// order after b with 9 and a and c with 5, and before g with -1.
TEST(TopByTotal, LargestFirstStableAndCut) {
  const std::vector<const char*> totals = {R"({"k":"a","total":5})",   R"({"k":"b","total":9})",
                                           R"({"k":"c","total":5})",   R"({"k":"d"})",
                                           R"({"k":"e","total":7.0})", R"({"k":"f","total":18446744073709551615})",
                                           R"({"k":"g","total":-1})"};
  std::vector<GroupRow> rows;
  for (const char* text : totals) rows.push_back(row_of(text));
  auto keys = [](const std::vector<GroupRow>& ordered) {
    std::string out;
    for (const GroupRow& row : ordered) out += *row.find("k")->as_string();
    return out;
  };
  EXPECT_EQ(keys(top_by_total(rows, 100)), "bacdefg");
  EXPECT_EQ(keys(top_by_total(rows, 2)), "ba");
  EXPECT_EQ(keys(top_by_total(rows, 0)), "");
  EXPECT_EQ(keys(top_by_total(rows, -1)), "");
}

}  // namespace
}  // namespace qb::store
