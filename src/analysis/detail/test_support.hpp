#pragma once
// Small verbs for the analysis tests: trace documents written as short JSON, and the expected
// fingerprint of a joined text computed independently of the rules.

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>
#include <string>
#include <string_view>

#include "base/sha1.hpp"
#include "json/reader.hpp"
#include "json/value.hpp"
#include "protocol/trace.hpp"
#include "protocol/trace_reader.hpp"

namespace qb::analysis::test {

// An attribute object from its JSON text (a test failure, and an empty object, when it is not one).
inline json::Object object(std::string_view text) {
  auto value = json::parse(text);
  EXPECT_TRUE(value && value->as_object()) << text;
  if (!value || value->as_object() == nullptr) return {};
  return std::move(*value->as_object());
}

// One span entry; attrs is a JSON object text.
inline std::string span(std::string_view id, std::string_view kind, std::string_view name, std::int64_t duration,
                        std::string_view attrs = "{}", std::string_view parent = "") {
  std::string out = R"({"id":")" + std::string(id) + R"(","kind":")" + std::string(kind) + R"(","name":")" +
                    std::string(name) + R"(","start":1,"duration":)" + std::to_string(duration) +
                    R"(,"attrs":)" + std::string(attrs);
  if (!parent.empty()) out += R"(,"parent_id":")" + std::string(parent) + "\"";
  return out + "}";
}

// One span of a tree written as a table row: an empty parent means none.
struct Node {
  std::string_view id;
  std::string_view kind;
  std::string_view parent;
  std::string_view attrs = "{}";
};

// The span entries of a tree, in the order given; each span is named after its id.
inline std::vector<std::string> tree(const std::vector<Node>& nodes) {
  std::vector<std::string> spans;
  spans.reserve(nodes.size());
  for (const Node& n : nodes) spans.push_back(span(n.id, n.kind, n.id, 1, n.attrs, n.parent));
  return spans;
}

struct TraceText {
  std::vector<std::string> spans;
  std::string_view attrs = "{}";
  std::string_view kind = "http";
  std::string_view errors = "[]";
  std::string_view name = "GET /books";
};

inline std::string trace_json(const TraceText& t) {
  std::string spans;
  for (const std::string& s : t.spans) {
    if (!spans.empty()) spans += ",";
    spans += s;
  }
  return R"({"id":"T1","kind":")" + std::string(t.kind) + R"(","name":")" + std::string(t.name) +
         R"(","start":1,"attrs":)" + std::string(t.attrs) + R"(,"spans":[)" + spans + R"(],"errors":)" +
         std::string(t.errors) + "}";
}

inline protocol::Trace trace_of(std::string_view json) {
  auto trace = protocol::trace_from_slice(json);
  if (!trace) {
    ADD_FAILURE() << "fixture does not read: " << trace.error().message << "\n" << json;
    return {};
  }
  return std::move(*trace);
}

inline protocol::Trace trace_of(const TraceText& t) { return trace_of(trace_json(t)); }

// The fingerprint of "1|kind|parts...", written out by the test.
inline std::string fp(std::string_view joined) { return base::sha1_hex(joined, 8); }

}  // namespace qb::analysis::test
