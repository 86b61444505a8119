/*
 * Checks which attribute values can be read as text or as an integer, and which keys end up in a
 * mapped span. Input is JSON text turned into an object; results are compared as values or as
 * compact JSON.
 */
#include "analysis/otel/otel_attrs.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "analysis/detail/test_support.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"

namespace qb::analysis::otel {
namespace {

using test::object;

TEST(OtelAttrs, ReadTextsAndIntegersOfAnyType) {
  const json::Object attrs = object(
      R"j({"s":"x","e":"","n":null,"a":[1],"o":{},"u":7,"i":-7,"d":1.5,"w":8080.0,"t":true,"f":false,"big":18446744073709551615,"si":"+42","sb":" 42","sf":"4.2"})j");
  struct TextCase {
    std::initializer_list<std::string_view> keys;
    std::optional<std::string> want;
  };
  // Absent keys, empty strings, nulls, arrays and objects are passed over, so the six-key row
  // reaches "s" and gives "x".
  const TextCase texts[] = {
      {{"s"}, "x"},  {{"missing", "e", "n", "a", "o", "s"}, "x"}, {{"u"}, "7"},         {{"i"}, "-7"},
      {{"d"}, "1.5"}, {{"w"}, "8080.0"},                          {{"t"}, "true"},      {{"f"}, "false"},
      {{"e", "n"}, std::nullopt},                                 {{}, std::nullopt},
  };
  for (const TextCase& c : texts) {
    EXPECT_EQ(first_attr_text(attrs, c.keys), c.want);
    // Starts non-empty so that a leftover text returned as a result would fail the comparison.
    std::string scratch = "stale";
    const std::optional<std::string_view> view = first_attr_view(attrs, c.keys, scratch);
    EXPECT_EQ(view ? std::optional<std::string>(std::string(*view)) : std::nullopt, c.want);
  }

  struct IntCase {
    std::string_view key;
    std::optional<std::int64_t> want;
  };
  // A double is no integer even when whole (8080.0), "big" exceeds the signed 64-bit range, and a
  // text may carry a sign but no space.
  const IntCase ints[] = {{"u", 7},           {"i", -7},          {"si", 42},         {"d", std::nullopt},
                          {"w", std::nullopt}, {"big", std::nullopt}, {"sb", std::nullopt}, {"sf", std::nullopt},
                          {"t", std::nullopt}, {"n", std::nullopt}, {"missing", std::nullopt}};
  for (const IntCase& c : ints) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(attr_int(attrs.find(c.key)), c.want);
  }
}

TEST(OtelAttrs, ServerAttributesSkipValuesThatDoNotRead) {
  json::Object out;
  // 5432.0 is a double and "x" no number, so the third port key supplies 6543.
  add_server_attrs(object(R"j({"server.address":"","net.peer.name":"db","server.port":5432.0,"net.peer.port":"x","net.sock.peer.port":6543})j"),
                   out);
  EXPECT_EQ(json::to_compact(json::Value(out)), R"j({"server.address":"db","server.port":6543})j");
}

TEST(OtelAttrs, KeptAttributesAreCopiedWhateverTheirValues) {
  // The key alone decides: null, empty and array values stay, while db.user and otel.span_kind go.
  const json::Object kept = kept_attrs(object(
      R"j({"code.origin":"a.py:1","otel.scope":"","error.type":null,"w3c.span_id":[1],"db.response.returned_rows":"7","otel.span_kind":"client","db.user":"u"})j"));
  EXPECT_EQ(json::to_compact(json::Value(kept)),
            R"j({"code.origin":"a.py:1","db.response.returned_rows":"7","error.type":null,"otel.scope":"","w3c.span_id":[1]})j");
}

}  // namespace
}  // namespace qb::analysis::otel
