/*
 * Pins the tool list as the client receives it, so that a change of wording, order, bounds or
 * schema has to be made on purpose in both places. One tool is compared as complete JSON, all of
 * them are checked against a table of names, description sizes and arguments, and a made-up
 * definition tests the collapsing of white space. Tools are found by their index in the list.
 */
#include "mcp/tools/tool_catalogue.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json/writer.hpp"

namespace qb::mcp {
namespace {

const json::Value& at(const json::Value& v, std::string_view key) {
  // Static, because the function returns a reference and a local would be gone by then. A missing
  // key yields this null value, so lookups can be nested and an absent member shows up as a failed
  // comparison.
  static const json::Value kNull;
  const json::Value* found = v.find(key);
  return found != nullptr ? *found : kNull;
}

TEST(ToolCatalogue, GetTraceAsTheClientSeesIt) {
  const json::Value tools = tool_list();
  // An ASSERT, so that a shorter list ends the test before it is indexed.
  ASSERT_EQ(tools.as_array()->size(), 9u);
  // Index 1 is get_trace, the second definition in the catalogue. The keys of the expected text
  // are in alphabetical order, as the writer emits them.
  EXPECT_EQ(json::to_compact((*tools.as_array())[1]),
            R"({"annotations":{"openWorldHint":false,"readOnlyHint":true},)"
            R"("description":"One trace, compact: its issues (N+1, duplicate and slow queries, errors…) with where in )"
            R"(the code and how to fix them, the error with its stack, the call tree with repeats folded, warnings and )"
            R"(related tasks.",)"
            R"("inputSchema":{"additionalProperties":false,"properties":{)"
            R"("focus":{"default":"issues","description":"issues: the branches with issues, errors and most of the )"
            R"(time; tree: the whole call tree; sql: every statement, grouped; logs: every log record.",)"
            R"("enum":["issues","tree","sql","logs"],"type":"string"},)"
            R"("id":{"description":"The trace's id.","type":"string"}},"required":["id"],"type":"object"},)"
            R"("name":"get_trace","title":"Get a trace"})");
}

TEST(ToolCatalogue, EveryToolIsReadOnlyWithAClosedSchema) {
  struct Want {
    const char* name;
    // Bytes of UTF-8, not characters: the ellipsis in get_trace's description counts as three.
    std::size_t description_bytes;
    std::vector<std::string> required;
    std::vector<std::string> properties;  // in key order
  };
  // In catalogue order, since the loop pairs a row with the tool at the same index.
  const Want wants[] = {
      {"find_traces", 149, {}, {"limit", "query"}},
      {"get_trace", 208, {"id"}, {"focus", "id"}},
      {"wait_for_trace", 188, {}, {"after", "query", "timeout_s"}},
      {"compare_traces", 124, {"before", "after"}, {"after", "before"}},
      {"list_issues", 178, {}, {"limit", "query"}},
      {"get_issue", 86, {"fingerprint"}, {"fingerprint"}},
      {"list_endpoints", 84, {}, {"limit", "query"}},
      {"list_calls", 214, {}, {"limit", "query"}},
      {"search_logs", 62, {}, {"limit", "query"}},
  };
  const json::Value tools = tool_list();
  ASSERT_EQ(tools.as_array()->size(), std::size(wants));
  for (std::size_t i = 0; i < std::size(wants); ++i) {
    const Want& want = wants[i];
    const json::Value& tool = (*tools.as_array())[i];
    // Adds the tool's name to any failure in this round of the loop, which would otherwise show
    // only the line.
    SCOPED_TRACE(want.name);
    EXPECT_EQ(*at(tool, "name").as_string(), want.name);
    EXPECT_EQ(at(tool, "description").as_string()->size(), want.description_bytes);
    EXPECT_EQ(json::to_compact(at(tool, "annotations")), R"({"openWorldHint":false,"readOnlyHint":true})");
    const json::Value& schema = at(tool, "inputSchema");
    EXPECT_EQ(at(schema, "additionalProperties"), json::Value(false));
    EXPECT_EQ(at(schema, "type"), json::Value("object"));
    std::vector<std::string> required;
    for (const json::Value& name : *at(schema, "required").as_array()) required.push_back(*name.as_string());
    EXPECT_EQ(required, want.required);
    std::vector<std::string> properties;
    for (const auto& [name, property] : *at(schema, "properties").as_object()) {
      properties.push_back(name);
      if (name == "query") {
        const std::string& description = *at(property, "description").as_string();
        // The ". " checks that the tool's own sentence ends with a full stop and that one space
        // separates it from the help.
        EXPECT_TRUE(description.ends_with(std::string(". ") + std::string(kSearchHelp))) << description;
      }
      if (name == "limit" || name == "timeout_s") {
        EXPECT_EQ(at(property, "minimum"), json::Value(std::uint64_t{1}));
        // at gives null for a missing key, so this asserts that integer arguments have no
        // description.
        EXPECT_EQ(at(property, "description"), json::Value());
      }
    }
    EXPECT_EQ(properties, want.properties);
  }
  EXPECT_EQ(kSearchHelp.size(), 173u);
  // Index 2 is wait_for_trace and, below, index 8 is search_logs: the two whose integer bounds
  // differ from those of the usual listings.
  EXPECT_EQ(json::to_compact(at(at(at((*tools.as_array())[2], "inputSchema"), "properties"), "timeout_s")),
            R"({"default":30,"maximum":120,"minimum":1,"type":"integer"})");
  EXPECT_EQ(json::to_compact(at(at(at((*tools.as_array())[8], "inputSchema"), "properties"), "limit")),
            R"({"default":50,"maximum":200,"minimum":1,"type":"integer"})");
}

TEST(ToolCatalogue, DescriptionsAreCollapsedOntoOneLine) {
  // Covers blanks at both ends, a line break, a run of tabs and a no-break space, which must count
  // as white space too. The empty properties and required lists must still appear in the schema.
  const json::Value tool = tool_json(ToolDef{"t", "T", "  Two\nlines,\u00a0 and\t\tspaces.\r\n", json::Object{}, {}});
  EXPECT_EQ(json::to_compact(tool),
            R"({"annotations":{"openWorldHint":false,"readOnlyHint":true},"description":"Two lines, and spaces.",)"
            R"("inputSchema":{"additionalProperties":false,"properties":{},"required":[],"type":"object"},)"
            R"("name":"t","title":"T"})");
}

}  // namespace
}  // namespace qb::mcp
