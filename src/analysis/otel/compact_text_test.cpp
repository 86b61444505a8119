/*
 * Pins the check that decides whether a JSON text is already spelled as the writer would spell it.
 * A table pairs texts with the expected verdict, and each text that passes is also parsed and
 * written again, so acceptance is tested against the real writer as well as the table. The second
 * test covers the key reader, which gives the offset after a key's colon, or npos.
 */
#include "analysis/otel/compact_text.hpp"

#include <gtest/gtest.h>

#include <string>

#include "json/reader.hpp"
#include "json/writer.hpp"

namespace qb::analysis::otel {
namespace {

// What the check must never get wrong: a text it accepts is the writer's own text of its parse.
void expect_writer_agrees(const std::string& text) {
  auto value = json::parse(text);
  // ASSERT returns from this helper when the parse fails, so the dereference below is not reached
  // without a value; the caller's loop goes on.
  ASSERT_TRUE(value.has_value()) << text;
  EXPECT_EQ(json::to_compact(*value), text);
}

// Builds empty arrays inside one another: nested(3) is "[[[]]]", three levels deep.
std::string nested(int levels) { return std::string(levels, '[') + std::string(levels, ']'); }

TEST(CompactText, AcceptsExactlyTheWritersSpelling) {
  struct Case {
    const char* name;
    std::string text;
    bool compact;
  };
  // Many rows differ from a neighbour in one detail: "1.5" passes while "1.50" fails, since the
  // writer drops the last zero. The two nesting rows put the limit between kMaxCompactDepth - 1
  // and kMaxCompactDepth levels.
  const Case cases[] = {
      {"sorted object", R"({"a":1,"b":[true,false,null],"c":{"d":"e"}})", true},
      {"empty containers", R"({"a":{},"b":[]})", true},
      {"keys out of order", R"({"b":1,"a":2})", false},
      {"repeated key", R"({"a":1,"a":2})", false},
      {"key order is by bytes", R"({"B":1,"a":2,"é":3})", true},
      {"white space between tokens", R"({"a": 1})", false},
      {"white space around the value", " 1", false},
      {"key with an escape", R"({"a\"b":1})", false},
      // Numbers in every spelling.
      {"zero", "0", true},
      {"minus zero", "-0", false},
      {"minus zero as a double", "-0.0", true},
      {"leading zero", "01", false},
      {"negative integer", "-12", true},
      {"largest unsigned", "18446744073709551615", true},
      {"beyond unsigned", "18446744073709551616", false},
      {"smallest signed", "-9223372036854775808", true},
      {"below signed", "-9223372036854775809", false},
      {"double with one fraction digit", "1.5", true},
      {"double with trailing zero", "1.50", false},
      {"integral double", "100.0", true},
      {"exponent where the writer writes a fraction", "1e2", false},
      {"exponent as the writer writes it", "1e16", true},
      {"upper-case exponent", "1E16", false},
      {"small double", "1.5e-7", true},
      {"explicit plus in exponent", "1e+16", false},
      {"no digits after the point", "1.", false},
      {"number out of range", "1e400", false},
      // Strings: the writer's escapes only, valid UTF-8.
      {"named escapes", R"("\"\\\b\t\n\f\r")", true},
      {"control byte escaped lower-case", R"("\u001f")", true},
      {"control byte escaped upper-case", R"("\u001F")", false},
      {"control byte with a name escaped by number", R"("\u000a")", false},
      {"escaped slash", R"("\/")", false},
      {"escaped letter", R"("\u00e9")", false},
      {"raw non-ASCII", "\"\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\"", true},
      {"raw DEL", "\"\x7f\"", true},
      {"raw control byte", "\"\x01\"", false},
      {"invalid byte", "\"\xff\"", false},
      {"overlong form", "\"\xc0\xaf\"", false},
      {"surrogate", "\"\xed\xa0\x80\"", false},
      {"truncated sequence", "\"\xe2\x82\"", false},
      {"unterminated string", "\"abc", false},
      // Long strings are skipped a word at a time: a byte that matters anywhere in a word counts.
      {"long plain string", "\"SELECT id, name FROM shop_item WHERE id = 1\"", true},
      {"long string, quote mid-word", "\"SELECT \"x\" FROM t\"", false},
      {"long string, escape mid-word", R"("SELECT \"x\" FROM t")", true},
      {"long string, control byte mid-word", "\"SELECT id\x1f FROM t\"", false},
      {"long string, DEL mid-word", "\"SELECT id\x7f FROM t\"", true},
      {"long string, UTF-8 mid-word", "\"SELECT caf\xc3\xa9 FROM t\"", true},
      {"long string, invalid byte mid-word", "\"SELECT caf\xc3 FROM t\"", false},
      {"long string, unterminated", "\"SELECT id FROM t", false},
      // Syntax.
      {"literals", "[true,false,null]", true},
      {"misspelt literal", "[nul]", false},
      {"trailing comma", "[1,]", false},
      {"missing value", R"({"a":})", false},
      {"unclosed", R"({"a":1)", false},
      {"two values", "1 2", false},
      {"empty text", "", false},
      {"nesting within the limit", nested(kMaxCompactDepth - 1), true},
      {"nesting beyond the limit", nested(kMaxCompactDepth), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_compact_form(c.text), c.compact) << c.text;
    // The condition asks the function again instead of reading c.compact, so a text accepted by
    // mistake also goes through the writer comparison. Rejected texts are judged by the table
    // alone.
    if (is_compact_form(c.text)) expect_writer_agrees(c.text);
  }
}

TEST(CompactText, KeysAreReadWithoutEscapes) {
  std::string_view key;
  const std::string text = R"("code.origin":1)";
  // The quotes sit at offsets 0 and 12 and the colon at 13, so 14 is where the value begins.
  EXPECT_EQ(compact_key_end(text, 0, key), 14u);
  EXPECT_EQ(key, "code.origin");
  // In a raw string the backslash and the n are two characters, so this key holds an escape and is
  // refused although it is valid JSON.
  EXPECT_EQ(compact_key_end(R"("a\nb":1)", 0, key), std::string_view::npos);
  EXPECT_EQ(compact_key_end(R"("a" :1)", 0, key), std::string_view::npos);
  // A key needs its colon: a string that ends the text gives npos.
  EXPECT_EQ(compact_key_end(R"("a")", 0, key), std::string_view::npos);
}

}  // namespace
}  // namespace qb::analysis::otel
