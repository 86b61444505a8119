/*
 * Drives the JSON reader from three sides: whole texts through `parse`, field-by-field reading
 * through a Reader, and slicing through `array_elements` and `object_members`. Most tests are
 * tables: a loop names the case in a trace, runs its text and compares the outcome, with failures
 * going through `expect_error`, which checks kind, full message, line and column together. Where
 * the reader has fast paths for strings, numbers and objects, the expected result comes from a
 * simpler route instead, such as `std::from_chars`, the same text without its leading escape, or
 * members parsed one at a time. The tests share no state, but a Reader only borrows its text, so a
 * text built at run time is held in a named string that outlives the reader.
 */
#include "json/reader.hpp"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qb::json {
namespace {

using Kind = Error::Kind;

// Opens and closes `depth` lists with nothing inside the innermost, so 3 gives `[[[]]]`. The n-th
// opening bracket stands at column n, which is what the nesting tests count on.
std::string nested_arrays(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// The error of parsing `text` (a failing test when it parses).
Error parse_error(std::string_view text) {
  // The error is taken only when there is one, since asking an expected that holds a value for its
  // error is undefined. A text that parses by mistake has already failed the test here, and the
  // default Error lets the caller's comparisons go on.
  auto v = parse(text);
  EXPECT_FALSE(v.has_value()) << "parsed: " << text;
  return v ? Error{} : v.error();
}

// One text that must fail and the error it must give. `name` only labels the failure output.
// `message` leaves the position out because `expect_error` appends it from `line` and `column`, so
// the two cannot drift apart within a row.
struct ErrorCase {
  const char* name;
  std::string text;
  Kind kind;
  std::string message;  // without the position
  std::uint32_t line;
  std::uint32_t column;
};

// The position is checked twice, once as the end of the message and once as numbers, so an error
// whose text and fields disagree fails. These are EXPECTs, so one wrong part does not hide the
// others.
void expect_error(const Error& e, const ErrorCase& c) {
  EXPECT_EQ(e.kind, c.kind);
  EXPECT_EQ(e.message,
            c.message + " at line " + std::to_string(c.line) + " column " + std::to_string(c.column));
  EXPECT_EQ(e.line, c.line);
  EXPECT_EQ(e.column, c.column);
}

TEST(Parse, ReportsEachSyntaxErrorAtItsByte) {
  const ErrorCase cases[] = {
      {"empty text ends early", "", Kind::kSyntax, "EOF while parsing a value", 1, 0},
      {"a lone line feed ends early on line 2", "\n", Kind::kSyntax, "EOF while parsing a value", 2, 0},
      {"unclosed list", "[1,2", Kind::kSyntax, "EOF while parsing a list", 1, 4},
      {"unclosed list after a comma", "[1,", Kind::kSyntax, "EOF while parsing a value", 1, 3},
      {"unclosed object", "{\"a\":1", Kind::kSyntax, "EOF while parsing an object", 1, 6},
      {"text ends before the colon", "{\"a\"", Kind::kSyntax, "EOF while parsing an object", 1, 4},
      {"unclosed string", "\"abc", Kind::kSyntax, "EOF while parsing a string", 1, 4},
      {"trailing comma in a list", "[1,]", Kind::kSyntax, "trailing comma", 1, 4},
      {"trailing comma in an object", "{\"a\":1,}", Kind::kSyntax, "trailing comma", 1, 8},
      {"missing colon", "{\"a\" 1}", Kind::kSyntax, "expected `:`", 1, 6},
      {"missing comma in an object", "{\"a\":1 \"b\":2}", Kind::kSyntax, "expected `,` or `}`", 1, 8},
      {"missing comma in a list", "[1 2]", Kind::kSyntax, "expected `,` or `]`", 1, 4},
      {"number as key", "{1:2}", Kind::kSyntax, "key must be a string", 1, 2},
      {"second key not a string", "{\"a\":1,2:3}", Kind::kSyntax, "key must be a string", 1, 8},
      {"two values in a row", "[1] [2]", Kind::kSyntax, "trailing characters", 1, 5},
      {"leading zero", "01", Kind::kSyntax, "invalid number", 1, 2},
      {"plus sign", "+1", Kind::kSyntax, "expected value", 1, 1},
      {"minus alone", "-", Kind::kSyntax, "EOF while parsing a value", 1, 1},
      {"minus then letter", "-a", Kind::kSyntax, "invalid number", 1, 2},
      {"point without digits", "[1.]", Kind::kSyntax, "invalid number", 1, 4},
      {"exponent without digits", "[1e+]", Kind::kSyntax, "invalid number", 1, 5},
      {"number beyond a double", "[1e400]", Kind::kSyntax, "number out of range", 1, 6},
      {"negative number beyond a double", "-1e400", Kind::kSyntax, "number out of range", 1, 6},
      {"400 integer digits", std::string(400, '9'), Kind::kSyntax, "number out of range", 1, 400},
      {"cut literal", "nul", Kind::kSyntax, "EOF while parsing a value", 1, 3},
      {"bad literal", "[tru]", Kind::kSyntax, "invalid literal", 1, 5},
      {"bad escape", "\"a\\x\"", Kind::kSyntax, "invalid escape", 1, 4},
      {"bad hex digit", "\"\\u12g4\"", Kind::kSyntax, "invalid escape", 1, 6},
      {"lone high surrogate", "\"\\ud800\"", Kind::kSyntax, "lone surrogate in \\u escape", 1, 7},
      {"lone low surrogate", "\"\\udc00\"", Kind::kSyntax, "lone surrogate in \\u escape", 1, 7},
      {"high surrogate then no low one", "\"\\ud800\\u0041\"", Kind::kSyntax, "lone surrogate in \\u escape", 1, 13},
      {"raw control byte", "\"a\x01\"", Kind::kSyntax, "control character in a string", 1, 3},
      // the offending byte is itself a line feed, so it counts as the start of line 2
      {"raw line feed in a string", "\"a\nb\"", Kind::kSyntax, "control character in a string", 2, 0},
      {"overlong encoding", "\"\xC0\x80\"", Kind::kSyntax, "invalid UTF-8", 1, 2},
      {"overlong three bytes", "\"\xE0\x80\x80\"", Kind::kSyntax, "invalid UTF-8", 1, 3},
      {"surrogate encoded in UTF-8", "\"\xED\xA0\x80\"", Kind::kSyntax, "invalid UTF-8", 1, 3},
      {"above U+10FFFF", "\"\xF4\x90\x80\x80\"", Kind::kSyntax, "invalid UTF-8", 1, 3},
      {"stray continuation byte", "\"ab\x80\"", Kind::kSyntax, "invalid UTF-8", 1, 4},
      {"cut sequence", "\"\xE2\x82\"", Kind::kSyntax, "invalid UTF-8", 1, 4},
      {"byte 0xFF", "\"\xFF\"", Kind::kSyntax, "invalid UTF-8", 1, 2},
      {"non-ASCII outside a string", "[\xC3\xA9]", Kind::kSyntax, "expected value", 1, 2},
      {"error on a later line", "[1,\n  2,\n  x]", Kind::kSyntax, "expected value", 3, 3},
      {"line feed then bad byte", "{\"a\":\n1}}", Kind::kSyntax, "trailing characters", 2, 3},
      {"nesting beyond the budget", nested_arrays(128), Kind::kNesting, "nesting deeper than 127 levels", 1, 128},
  };
  for (const ErrorCase& c : cases) {
    // The trace prints the row's name with a failure inside this iteration. The loop still goes on
    // to the remaining rows, so one run shows each broken case.
    SCOPED_TRACE(c.name);
    expect_error(parse_error(c.text), c);
  }
}

TEST(Parse, AcceptsWellFormedEdgeCases) {
  const char* texts[] = {
      " \t\r\n[ ] ",
      "127",
      "\"\\\"\\\\\\/\\b\\f\\n\\r\\t\\u00e9\\ud83d\\ude00\"",
      "\"\xF0\x9F\x98\x80\xE2\x82\xAC\xC3\xA9\x7F\"",
      "{\"\":{}}",
      "1e-400",  // underflow reads as zero
  };
  // Only acceptance is checked here, including a raw 0x7F byte, which is not among the control
  // characters a string refuses. What the escapes decode to is the next test's concern.
  for (const char* t : texts) EXPECT_TRUE(parse(t).has_value()) << t;
}

TEST(Parse, DecodesEscapesIntoUtf8) {
  // The raw literal hands the backslashes to the parser untouched. The last two escapes form one
  // character: 0xD83D gives 0x3D and 0xDE00 gives 0x200, so 0x10000 + (0x3D << 10) + 0x200 is
  // U+1F600, four bytes in UTF-8.
  auto v = parse(R"("a\"b\\c\/d\b\f\n\r\t\u00e9\u20ac\ud83d\ude00")");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(*v->as_string(), "a\"b\\c/d\b\f\n\r\t\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
}

// The string scan takes 16 and 8 bytes at a time; every special byte must be found at every
// offset of those blocks, in the long strings where they are used.
TEST(Parse, FindsSpecialBytesAtEveryOffsetOfLongStrings) {
  // Offsets 0 to 39 pass through two whole 16-byte blocks and an 8-byte one. The filler before and
  // after adds up to 40 bytes, so the special byte moves through a string of constant length and
  // is tried both far from the end and close to it.
  for (std::size_t at = 0; at < 40; ++at) {
    SCOPED_TRACE(at);
    const std::string before(at, 'a');
    const std::string after(40 - at, 'b');
    const auto column = static_cast<std::uint32_t>(at + 2);  // the quote is column 1
    // Different letters before and after make lost, repeated or swapped filler visible in the
    // decoded string.
    const auto quoted = [&](std::string_view middle) { return "\"" + before + std::string(middle) + after + "\""; };

    expect_error(parse_error(quoted("\x1f")), {"control", "", Kind::kSyntax, "control character in a string", 1, column});
    expect_error(parse_error(quoted("\xff")), {"bad byte", "", Kind::kSyntax, "invalid UTF-8", 1, column});
    // The backslash alone is fine; the letter after it is what makes the escape bad, so the error
    // stands one column further than for a bad raw byte.
    expect_error(parse_error(quoted("\\q")), {"escape", "", Kind::kSyntax, "invalid escape", 1, column + 1});
    // Here the special byte is a quote that closes the string early. `after` holds at least one
    // `b` even at offset 39, so the byte right behind the quote is the trailing character
    // reported: at offset 5 the quote is column 7 and the error column 8.
    auto ended = parse(quoted("\"") + " ");
    ASSERT_FALSE(ended.has_value());
    EXPECT_EQ(ended.error().message, "trailing characters at line 1 column " + std::to_string(column + 1));

    // A valid mix at the same offsets: an escape, a two-byte character and 0x7F, none of which may
    // end or fail the scan.
    auto decoded = parse(quoted("\\n\xC3\xA9\x7f"));
    ASSERT_TRUE(decoded.has_value()) << decoded.error().message;
    EXPECT_EQ(*decoded->as_string(), before + "\n\xC3\xA9\x7f" + after);
  }
}

// After its first escape a string is decoded by a loop of its own (16-byte block copies between
// escapes). Every special byte after an escape, at every offset of a block, must give what the
// plain scan gives: the same decoded bytes, and the same error two columns on (the "\t" put in
// front), also when the string is only checked (skipped) instead of decoded.
TEST(Parse, DecodesEscapedStringsLikePlainOnesAtEveryOffset) {
  // An empty `decoded` marks a row whose string must fail. That works because the valid rows
  // decode to at least one byte; a row for a valid but empty middle would be taken for an invalid
  // one.
  struct Case {
    const char* name;
    std::string middle;
    std::string decoded;  // for the strings that are valid
  };
  const Case cases[] = {
      {"one-letter escapes", "\\\"\\\\\\/\\b\\f\\n\\r\\t", "\"\\/\b\f\n\r\t"},
      {"unicode escapes", "\\u00e9\\u20AC\\ud83d\\ude00", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"raw UTF-8 between escapes", "\xC3\xA9\\n\xF0\x9F\x98\x80\x7f", "\xC3\xA9\n\xF0\x9F\x98\x80\x7f"},
      {"control byte", "\x1f", ""},
      {"bad byte", "\xff", ""},
      {"cut UTF-8 sequence", "\xE2\x82", ""},
      {"bad escape", "\\q", ""},
      {"bad hex digit", "\\u12g4", ""},
      {"lone high surrogate", "\\ud800x", ""},
      {"lone low surrogate", "\\udc00", ""},
  };
  for (const Case& c : cases) {
    for (std::size_t at = 0; at < 40; ++at) {
      SCOPED_TRACE(std::string(c.name) + " at " + std::to_string(at));
      const std::string before(at, 'a');
      const std::string after(40 - at, 'b');
      // The two texts differ only by the `\t` after the opening quote. Those two bytes switch the
      // second text to the escaped-string loop and move what follows two columns to the right.
      const std::string plain = "\"" + before + c.middle + after + "\"";
      const std::string escaped = "\"\\t" + before + c.middle + after + "\"";
      auto decoded = parse(escaped);
      // The checker reads the same text without decoding it. Both routes run on each row, so a
      // check that accepts what decoding refuses, or the reverse, shows up here.
      Reader checker(escaped);
      const bool checked = checker.skip_value();
      if (!c.decoded.empty()) {
        ASSERT_TRUE(decoded.has_value()) << decoded.error().message;
        EXPECT_EQ(*decoded->as_string(), "\t" + before + c.decoded + after);
        EXPECT_TRUE(checked) << checker.error().message;
        continue;
      }
      // The plain text is the reference for the failure, so the table needs no columns of its own.
      // Its `middle` is the first thing out of the ordinary in the string, met before an escape
      // has been decoded.
      const Error want = parse_error(plain);
      ASSERT_FALSE(decoded.has_value());
      EXPECT_EQ(decoded.error().kind, want.kind);
      EXPECT_EQ(decoded.error().line, want.line);
      // Columns are compared as numbers because the messages of the two texts end in different
      // positions. With a control byte at offset 0, the plain text fails at column 2 and the
      // escaped one at column 4.
      EXPECT_EQ(decoded.error().column, want.column + 2) << decoded.error().message << " / " << want.message;
      ASSERT_FALSE(checked);
      // Decoding and checking read the very same text here, so the whole messages, positions
      // included, must match.
      EXPECT_EQ(checker.error().message, decoded.error().message);
    }
  }
  // Ending inside the string, right after an escape or after a run of any length.
  for (std::size_t at = 0; at < 40; ++at) {
    // There is no closing quote, so the error stands at the last byte and its column is the length
    // of the text: with no filler, the quote and the two bytes of `\n` give column 3.
    const std::string cut = "\"\\n" + std::string(at, 'a');
    expect_error(parse_error(cut), {"cut", "", Kind::kSyntax, "EOF while parsing a string", 1,
                                    static_cast<std::uint32_t>(cut.size())});
  }
}

// Within a 16-byte block, runs of one-letter escapes are decoded from the block's one compare,
// walking its escapes as bits; every other byte is handed on to the full decoder. Each run of
// escapes stands at every offset of a block (so that some escape straddles the block's end) and
// is followed by each kind of byte the walk stops at. Valid strings must decode to the run's
// bytes; an invalid one must fail as the same text without escapes (scanned by the plain loop,
// same length) fails, whether decoded or only checked.
TEST(Parse, DecodesRunsOfEscapesInABlockLikeThePlainScanAtEveryOffset) {
  // Serves for both halves of the string: a run of escapes and the tail that ends it. The runs are
  // valid, so only a tail can have an empty `decoded`, and that alone decides which branch a
  // combination takes.
  struct Piece {
    const char* name;
    std::string text;
    std::string decoded;  // empty for the tails that make the string invalid
  };
  const Piece runs[] = {
      {"quoted SQL names", "\\\"o\\\".\\\"sku\\\", \\\"id\\\"", "\"o\".\"sku\", \"id\""},
      {"every one-letter escape back to back", "\\\"\\\\\\/\\b\\f\\n\\r\\t\\\"\\\\\\n", "\"\\/\b\f\n\r\t\"\\\n"},
      {"escaped backslashes beside quotes", "\\\\\\\"a\\\\\\\\x\\\"", "\\\"a\\\\x\""},
  };
  const Piece tails[] = {
      {"plain text", "xyz", "xyz"},
      {"unicode escape", "\\u00e9z", "\xC3\xA9z"},
      {"surrogate pair", "\\ud83d\\ude00", "\xF0\x9F\x98\x80"},
      {"raw UTF-8", "\xE2\x82\xACz", "\xE2\x82\xACz"},
      {"control byte", "\x01", ""},
      {"bad byte", "\xC0\xAF", ""},
      {"bad escape", "\\x", ""},
      {"lone low surrogate", "\\udc00", ""},
  };
  const std::string after(40, 'b');  // enough text left for the block walk
  for (const Piece& run : runs) {
    for (const Piece& tail : tails) {
      // Offsets 0 to 33 bring the start of the run to each position of a 16-byte block at least
      // twice, so it is met both in an early block and in a later one.
      for (std::size_t at = 0; at < 34; ++at) {
        SCOPED_TRACE(std::string(run.name) + ", then " + tail.name + " at " + std::to_string(at));
        const std::string before(at, 'a');
        const std::string escaped = "\"\\t" + before + run.text + tail.text + after + "\"";
        auto decoded = parse(escaped);
        Reader checker(escaped);
        const bool checked = checker.skip_value();
        if (!tail.decoded.empty()) {
          ASSERT_TRUE(decoded.has_value()) << decoded.error().message;
          EXPECT_EQ(*decoded->as_string(), "\t" + before + run.decoded + tail.decoded + after);
          EXPECT_TRUE(checked) << checker.error().message;
          continue;
        }
        // This text has the same length as the escaped one but no escape before the tail: `xx`
        // takes the place of `\t`, and one `c` that of each written byte of the run. The first run
        // is 21 bytes as written, so at offset 0 the tail starts at column 25 in both texts. Hence
        // whole messages can be compared, without the shift of two columns the test above needs.
        const std::string plain = "\"xx" + before + std::string(run.text.size(), 'c') + tail.text + after + "\"";
        const Error want = parse_error(plain);
        ASSERT_FALSE(decoded.has_value());
        EXPECT_EQ(decoded.error().kind, want.kind);
        EXPECT_EQ(decoded.error().message, want.message);
        ASSERT_FALSE(checked);
        EXPECT_EQ(checker.error().message, want.message);
      }
    }
    // The text ends inside the string: at the run's end, or a block or two after it.
    for (std::size_t left = 0; left < 40; ++left) {
      const std::string cut = "\"\\t" + run.text + std::string(left, 'b');
      SCOPED_TRACE(std::string(run.name) + " cut after " + std::to_string(left));
      expect_error(parse_error(cut), {"cut", "", Kind::kSyntax, "EOF while parsing a string", 1,
                                      static_cast<std::uint32_t>(cut.size())});
    }
  }
}

// The decoded bytes live in one buffer of the reader: long strings must grow it, and a key and its
// value both escaped must each keep their own bytes.
TEST(Parse, DecodesLongAndNeighbouringEscapedStrings) {
  std::string text = "\"";
  std::string want;
  for (int i = 0; i < 500; ++i) {
    text += "x\\\"" + std::to_string(i) + "\\u00e9";
    want += "x\"" + std::to_string(i) + "\xC3\xA9";
  }
  text += "\"";
  auto long_one = parse(text);
  ASSERT_TRUE(long_one.has_value()) << long_one.error().message;
  EXPECT_EQ(*long_one->as_string(), want);

  // The keys decode to `kA` and `kB`, each followed by a value with escapes of its own. A key
  // still held as a view into the scratch buffer while its value is decoded would be overwritten,
  // and the lookups below would find nothing.
  auto object = parse(R"({"k\u0041":"v\"x","k\u0042":["\\", "\n\t"]})");
  ASSERT_TRUE(object.has_value()) << object.error().message;
  ASSERT_NE(object->find("kA"), nullptr);
  EXPECT_EQ(*object->find("kA")->as_string(), "v\"x");
  ASSERT_NE(object->find("kB"), nullptr);
  EXPECT_EQ(*object->find("kB"), Value(Array{Value("\\"), Value("\n\t")}));
}

// The decoder writes into a scratch buffer that grows as it goes; a multi-byte character
// decoded from an escape right where the buffer grows must keep all its bytes. Runs of plain text
// of every length put each escape at every offset from the buffer's end.
TEST(Parse, DecodesMultiByteEscapesWhereverTheScratchBufferGrows) {
  struct Escape { const char* text; const char* bytes; };
  // The escapes decode to 3, 2, 4 and 1 bytes. The different sizes matter: room for one more byte
  // is enough for `\n` but not for the others.
  const Escape escapes[] = {{"\\u0de0", "\xE0\xB7\xA0"}, {"\\u00d4", "\xC3\x94"},
                            {"\\ud83d\\ude00", "\xF0\x9F\x98\x80"}, {"\\n", "\n"}};
  for (int run = 0; run < 40; ++run) {
    std::string text = "\"";
    std::string want;
    for (int k = 0; k < 30; ++k) {
      const Escape& e = escapes[(k + run) % 4];
      text += std::string(static_cast<std::size_t>((run + k) % 23), 'a') + e.text;
      want += std::string(static_cast<std::size_t>((run + k) % 23), 'a') + e.bytes;
    }
    text += "\"";
    SCOPED_TRACE(run);
    auto value = parse(text);
    ASSERT_TRUE(value.has_value()) << value.error().message;
    EXPECT_EQ(*value->as_string(), want);
  }
}

TEST(Parse, KeepsTheNumberKindAsWritten) {
  struct Case {
    const char* text;
    Value want;
  };
  // The rows stand on both sides of the 64-bit limits: 18446744073709551615 is the largest
  // unsigned integer and one more becomes a double; -9223372036854775808 is the smallest signed
  // one and one less becomes a double. `1.0` and `1e3` are doubles although their values are
  // whole, because the written form decides.
  const Case cases[] = {
      {"0", Value(std::uint64_t{0})},
      {"-1", Value(std::int64_t{-1})},
      {"18446744073709551615", Value(std::uint64_t{18446744073709551615ULL})},
      {"18446744073709551616", Value(18446744073709551616.0)},
      {"-9223372036854775808", Value(std::int64_t{INT64_MIN})},
      {"-9223372036854775809", Value(-9223372036854775809.0)},
      {"1.0", Value(1.0)},
      {"1e3", Value(1000.0)},
      {"1E-2", Value(0.01)},
      {"2.5e+1", Value(25.0)},
      {"100000000000000000000000000000", Value(1e29)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto v = parse(c.text);
    ASSERT_TRUE(v.has_value()) << v.error().message;
    // The kind is compared on its own, so the test does not rest on whether Value's equality tells
    // an integer from a double of the same value.
    EXPECT_EQ(v->kind(), c.want.kind());
    EXPECT_EQ(*v, c.want);
  }
  // Kept out of the table because -0.0 compares equal to 0.0: only the sign bit shows that the
  // minus survived.
  auto minus_zero = parse("-0");
  ASSERT_TRUE(minus_zero && minus_zero->as_double());
  EXPECT_TRUE(std::signbit(*minus_zero->as_double()));
}

// Integers are read eight digits at a time while they last, then digit by digit up to 19, and
// everything else by the full grammar. Every length around those steps, either sign, with each
// kind of follower, must read as the plain definition says: the integer when it fits (unsigned
// when non-negative), else the correctly rounded double.
TEST(Reader, ReadsNumbersOfEveryLengthAsWritten) {
  // Each pattern has 22 digits and is cut to each length from 1 up, so the cuts pass the steps at
  // 8, 16 and 19 digits. Two patterns hit the limits exactly: the first 20 digits of the fourth
  // are the largest unsigned integer, and the first 19 of the last are 2^63, which fits with a
  // minus but not one higher. No cut is zero or starts with one; a zero would need rules of its
  // own, as `-0` reads as a double.
  const std::string patterns[] = {"1234567890123456789012", "9999999999999999999999", "1000000000000000000000",
                                  "1844674407370955161599", "9223372036854775808000"};
  // What stands behind the digits. The empty one ends the text right there, so a read of eight
  // digits at a time must not run past the end; the others stand inside a list that the test opens
  // first.
  const std::string followers[] = {"", "]", ",1]", ".5]", "e2]", "E-1]", " ]"};
  for (const std::string& pattern : patterns) {
    for (std::size_t digits = 1; digits <= pattern.size(); ++digits) {
      for (const char* sign : {"", "-"}) {
        for (const std::string& follower : followers) {
          const std::string number = sign + pattern.substr(0, digits);
          const bool integer = follower.empty() || follower[0] == ']' || follower[0] == ',' || follower[0] == ' ';
          // The bytes the number should cover. A fraction or exponent belongs to it, but the
          // closing bracket does not: digits `12` with follower `.5]` give the text `[12.5]` and
          // the written number `12.5`.
          const std::string written = integer ? number : number + follower.substr(0, follower.size() - 1);
          const std::string text = follower.empty() ? number : "[" + number + follower;
          SCOPED_TRACE(text);

          Number want;
          want.text = written;
          std::uint64_t u = 0;
          // Parsing into an unsigned type accepts no minus, so the sign is stepped over and `u` is
          // the magnitude. More than 64 bits yields an error code and thus a double.
          const auto [end, ec] = std::from_chars(number.data() + (*sign ? 1 : 0), number.data() + number.size(), u);
          // A negative number may have a magnitude of up to 2^63, one more than the largest
          // positive signed value.
          const bool fits = ec == std::errc() && (!*sign || u <= std::uint64_t{1} << 63);
          if (integer && fits && *sign) {
            want.kind = Number::Kind::kSigned;
            // Negating in unsigned arithmetic wraps instead of overflowing: for a magnitude of
            // 2^63, `0 - u` is 2^63 again, and the conversion turns that into INT64_MIN.
            want.i = static_cast<std::int64_t>(0 - u);
          } else if (integer && fits) {
            want.kind = Number::Kind::kUnsigned;
            want.u = u;
          } else {
            want.kind = Number::Kind::kDouble;
          }
          // The double is expected for integers too, rounded where they are too long for one.
          // Parsing the whole written text, sign and exponent included, gives the nearest double,
          // so the comparison below can be exact.
          std::from_chars(written.data(), written.data() + written.size(), want.d);

          Reader r(text);
          if (!follower.empty()) {
            ASSERT_TRUE(r.begin_array() && r.next_element());
          }
          Number got;
          ASSERT_TRUE(r.read_number(got)) << r.error().message;
          EXPECT_EQ(got.kind, want.kind);
          // The members that do not belong to the kind are compared as well: `want` leaves them at
          // 0, so a value left behind in the wrong one fails.
          EXPECT_EQ(got.u, want.u);
          EXPECT_EQ(got.i, want.i);
          EXPECT_EQ(got.d, want.d);
          EXPECT_EQ(got.text, want.text);
        }
      }
    }
  }
  // Malformed around the same steps: the full grammar reports them.
  const ErrorCase cases[] = {
      {"leading zero before eight digits", "[012345678]", Kind::kSyntax, "invalid number", 1, 3},
      {"minus, leading zero", "[-01]", Kind::kSyntax, "invalid number", 1, 4},
      {"letter after eight digits", "[12345678a]", Kind::kSyntax, "expected `,` or `]`", 1, 10},
      {"letter after sixteen digits", "[1234567812345678x]", Kind::kSyntax, "expected `,` or `]`", 1, 18},
      {"point without digits after nine", "[123456789.]", Kind::kSyntax, "invalid number", 1, 12},
  };
  // In `[12345678a]` the eight digits are a complete number, so the complaint at column 10 comes
  // from the list, which wanted a comma or bracket. In `[012345678]` the number itself is bad:
  // after a leading zero no digit may follow, hence column 3.
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.name);
    expect_error(parse_error(c.text), c);
  }
}

TEST(Parse, LaterDuplicateKeyWinsAndKeysComeOutSorted) {
  // Repeats occur at both levels, so the rule must hold for an object that is itself a member's
  // value and not only for the outermost one.
  auto v = parse(R"({"b":1,"a":{"z":1,"y":2,"z":3},"b":2})");
  ASSERT_TRUE(v.has_value());
  const Object& o = *v->as_object();
  ASSERT_EQ(o.size(), 2u);
  EXPECT_EQ(o.begin()->first, "a");
  EXPECT_EQ(*o.find("b"), Value(std::uint64_t{2}));
  const Object& inner = *o.find("a")->as_object();
  ASSERT_EQ(inner.size(), 2u);
  EXPECT_EQ(inner.begin()->first, "y");
  EXPECT_EQ(*inner.find("z"), Value(std::uint64_t{3}));
}

// Objects are built after their keys are sorted, from members kept aside while reading (keys and
// strings decoded or not, nested arrays and objects built on the side). The reference here is the
// plain definition: the members in text order (object_members), each value parsed on its own,
// then sorted with the later value of a key winning (Object::from_unsorted).
TEST(Parse, BuildsObjectsAsTheirMembersInTextOrderWouldBe) {
  std::string many = "{";  // beyond the small-map size, with repeats whose values are containers
  // Since 7 and 33 share no factor, the first 33 members get different keys and the last 12 repeat
  // those of members 0 to 11. Member i and member i + 33 agree on being a list or a number, so
  // `k0` is first `[0]` and then `[33]`: a list built for an earlier repeat has to be dropped in
  // favour of the later one.
  for (int i = 0; i < 45; ++i) {
    if (i != 0) many += ',';
    many += "\"k" + std::to_string((i * 7) % 33) + "\":" + (i % 3 == 0 ? "[" + std::to_string(i) + "]" : std::to_string(i));
  }
  many += "}";
  const std::string texts[] = {
      "{}",
      R"({"b":1,"a":2,"c":3})",
      R"({"a":"x","\u0061":"y","b\"":"z\n"})",  // an escaped key equal to a plain one; escaped strings
      R"({"abcdefgh1":1,"abcdefgh0":2,"abcdefgh":3,"abcdefg":4,"abcdefgh0":5})",  // same eight-byte heads
      R"({"\u0000":1,"":2,"\u0000\u0000":3,"a\u0000":4,"a":5})",  // zero bytes in keys
      R"({"z":{"y":1,"x":[{"b":1,"a":2,"b":3}],"y":{"q":"\"r\""}},"z":{"w":null},"v":[true,false,null,-1,2.5]})",
      R"({"a":[1],"a":{"b":2},"a":"s","a":-0,"a":1e2,"a":18446744073709551615,"a":-9223372036854775808})",
      many,
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    // This route splits the text without building values and keeps repeats in text order, which
    // the reference needs: the later of two equal keys can win only if their order is still known.
    auto members = object_members(text);
    ASSERT_TRUE(members.has_value()) << members.error().message;
    std::vector<Object::Member> in_text_order;
    for (const RawMember& m : *members) {
      auto value = parse(m.value);
      ASSERT_TRUE(value.has_value()) << value.error().message;
      // The key is copied and the value moved, so `members` stays whole while it is being walked.
      in_text_order.emplace_back(m.key, std::move(*value));
    }
    const Value want(Object::from_unsorted(std::move(in_text_order)));
    auto got = parse(text);
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ(*got, want);
  }
}

TEST(Parse, NestingBudgetAllowsOneLevelLessThanItsSize) {
  // A budget of 128 allows 127 open levels. Lists and objects are both tried, since each kind must
  // take a level when it opens.
  EXPECT_TRUE(parse(nested_arrays(127)).has_value());
  std::string objects;
  for (int i = 0; i < 127; ++i) objects += "{\"a\":";
  objects += "1" + std::string(127, '}');
  EXPECT_TRUE(parse(objects).has_value());
  // One more object around the 127 is the 128th level, and the innermost opening fails.
  EXPECT_FALSE(parse("{\"a\":" + objects + "}").has_value());
  EXPECT_TRUE(parse(nested_arrays(3), 4).has_value());
  // With a budget of 4 the message names 3 levels, and the error stands at the fourth bracket, the
  // one that could not be opened.
  EXPECT_EQ(parse(nested_arrays(4), 4).error().message, "nesting deeper than 3 levels at line 1 column 4");
}

// ---- typed reading --------------------------------------------------------------------------

struct IntCase {
  // Rows that succeed stop after `value`; `kind` and `message` are then value-initialized and not
  // looked at. Here `message` carries the position, unlike in ErrorCase, because it is compared
  // with the reader's text directly.
  const char* name;
  std::string text;
  bool ok;
  std::int64_t value;   // when ok
  Kind kind;            // when not
  std::string message;  // when not, with the position
};

TEST(Reader, ReadsSignedIntegersByTheFieldRules) {
  // Three kinds of failure are told apart. An integer of 64 bits that is too large for the type is
  // out of range; a number written or read as a double is a wrong type; a malformed one is a
  // syntax error before its type matters. The message shows a double by its value, so `1e3`
  // appears as `1000.0`. Scalars are read to their last byte before the error is placed, but of a
  // list or object only the opening bracket is.
  const IntCase cases[] = {
      {"negative", "-5", true, -5},
      {"largest", "9223372036854775807", true, INT64_MAX},
      {"smallest", "-9223372036854775808", true, INT64_MIN},
      {"one above", "9223372036854775808", false, 0, Kind::kOutOfRange,
       "invalid value: integer `9223372036854775808`, expected a signed 64-bit integer at line 1 column 19"},
      {"fraction", "1.0", false, 0, Kind::kWrongType,
       "invalid type: floating-point number `1.0`, expected a signed 64-bit integer at line 1 column 3"},
      {"exponent", "1e3", false, 0, Kind::kWrongType,
       "invalid type: floating-point number `1000.0`, expected a signed 64-bit integer at line 1 column 3"},
      {"minus zero", "-0", false, 0, Kind::kWrongType,
       "invalid type: floating-point number `-0.0`, expected a signed 64-bit integer at line 1 column 2"},
      {"beyond 64 bits", "-9223372036854775809", false, 0, Kind::kWrongType,
       "invalid type: floating-point number `-9.223372036854776e18`, expected a signed 64-bit integer at line 1 "
       "column 20"},
      {"string", "\"5\"", false, 0, Kind::kWrongType,
       "invalid type: string \"5\", expected a signed 64-bit integer at line 1 column 3"},
      {"null", "  null", false, 0, Kind::kWrongType,
       "invalid type: null, expected a signed 64-bit integer at line 1 column 6"},
      {"boolean", "false", false, 0, Kind::kWrongType,
       "invalid type: boolean `false`, expected a signed 64-bit integer at line 1 column 5"},
      {"list: only the bracket is read", "\n [1]", false, 0, Kind::kWrongType,
       "invalid type: sequence, expected a signed 64-bit integer at line 2 column 2"},
      {"object", "{\"a\":1}", false, 0, Kind::kWrongType,
       "invalid type: map, expected a signed 64-bit integer at line 1 column 1"},
      {"a syntax error comes first", "1.x", false, 0, Kind::kSyntax, "invalid number at line 1 column 3"},
      {"nothing", " ", false, 0, Kind::kSyntax, "EOF while parsing a value at line 1 column 1"},
  };
  for (const IntCase& c : cases) {
    SCOPED_TRACE(c.name);
    Reader r(c.text);
    std::int64_t v = 0;
    EXPECT_EQ(r.read_i64(v), c.ok);
    if (c.ok) {
      EXPECT_EQ(v, c.value);
      // Success also means that the number was consumed to its last byte: a digit left over would
      // make `finish` fail.
      EXPECT_TRUE(r.finish());
    } else {
      EXPECT_EQ(r.error().kind, c.kind);
      EXPECT_EQ(r.error().message, c.message);
    }
  }
}

TEST(Reader, ReadsUnsignedIntegersByTheFieldRules) {
  struct Case {
    const char* name;
    std::string text;
    bool ok;
    std::uint64_t value;
    Kind kind;
    std::string message;
  };
  // `-1` is an integer that lies outside the unsigned range, hence out of range;
  // 18446744073709551616 no longer fits an integer at all and fails as a floating-point number,
  // just as in the signed reader.
  const Case cases[] = {
      {"zero", "0", true, 0},
      {"largest", "18446744073709551615", true, UINT64_MAX},
      {"negative", "-1", false, 0, Kind::kOutOfRange,
       "invalid value: integer `-1`, expected an unsigned 64-bit integer at line 1 column 2"},
      {"beyond 64 bits", "18446744073709551616", false, 0, Kind::kWrongType,
       "invalid type: floating-point number `1.8446744073709552e19`, expected an unsigned 64-bit integer at line 1 "
       "column 20"},
      {"string", "\"1\"", false, 0, Kind::kWrongType,
       "invalid type: string \"1\", expected an unsigned 64-bit integer at line 1 column 3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reader r(c.text);
    std::uint64_t v = 0;
    EXPECT_EQ(r.read_u64(v), c.ok);
    if (c.ok) {
      EXPECT_EQ(v, c.value);
    } else {
      EXPECT_EQ(r.error().kind, c.kind);
      EXPECT_EQ(r.error().message, c.message);
    }
  }
}

// A record read the way the protocol reads one: known keys typed, unknown keys skipped.
struct Small {
  std::string id;
  std::int64_t start = 0;
  // Stays false both when `parent` is absent and when it is null; only a string that was read sets
  // it.
  bool has_parent = false;
  std::string parent;
};

Error read_small(std::string_view text, Small& out) {
  Reader r(text);
  bool seen_id = false;
  bool seen_start = false;
  std::string_view key;
  // The results of the reads inside the loop are not tested one by one. Errors are sticky, so
  // after a failed read the next `next_member` returns false, the loop ends, and `ok()` below
  // tells that apart from reaching the closing brace.
  if (r.begin_object()) {
    while (r.next_member(key)) {
      if (key == "id") {
        if (seen_id) {
          // Raised before the value is read, so that the error stands at the closing quote of the
          // repeated key. Reading the value first would move it to the value's last byte.
          r.fail(Kind::kDuplicateField, "duplicate field `id`");
          break;
        }
        seen_id = true;
        r.read_string(out.id);
      } else if (key == "start") {
        seen_start = true;
        r.read_i64(out.start);
      } else if (key == "parent") {
        // A null is consumed here and leaves `has_parent` false. Anything else is left in place,
        // so `read_string` either takes it or records the wrong type.
        if (!r.read_null_if_present()) out.has_parent = r.read_string(out.parent);
      } else {
        r.skip_value();
      }
    }
  }
  // Checked only once the closing brace has been read, because a key may come in any order and the
  // error should stand at that brace. When both fields are missing, `id` is the one reported: the
  // second check sees an error already recorded.
  if (r.ok() && !seen_id) r.fail(Kind::kMissingField, "missing field `id`");
  if (r.ok() && !seen_start) r.fail(Kind::kMissingField, "missing field `start`");
  // Trailing bytes are looked at last, so a missing field is reported in preference to them.
  if (r.ok()) r.finish();
  return r.ok() ? Error{} : r.take_error();
}

TEST(Reader, ReadsARecordFieldByFieldSkippingUnknownKeys) {
  Small s;
  // The record spans several lines, has space before a colon and ends in a line feed, and its
  // unknown key comes first with nested containers as its value. The known keys after it read
  // properly only if the skip stops exactly at the end of that value.
  const Error e = read_small(
      "{\n  \"x\": {\"deep\": [1, {\"y\": null}]},\n  \"id\" : \"a\\u00e9\",\n  \"parent\": null,\n  \"start\": -5\n}\n",
      s);
  // An empty message stands for success, as `read_small` returns a default Error then.
  EXPECT_EQ(e.message, "");
  EXPECT_EQ(s.id, "a\xC3\xA9");
  EXPECT_EQ(s.start, -5);
  EXPECT_FALSE(s.has_parent);
  Small t;
  EXPECT_EQ(read_small(R"({"parent":"p","id":"i","start":1})", t).message, "");
  EXPECT_TRUE(t.has_parent);
  EXPECT_EQ(t.parent, "p");
}

TEST(Reader, PositionsRecordErrorsAtTheLastByteRead) {
  // The columns can be counted off. In the duplicate row the second `"id"` covers columns 11 to
  // 14, so the error is at 14. In the last row the brace at column 18 follows a comma inside a
  // list: it is reported as a missing value, since only the list's own closing bracket makes the
  // comma a trailing one.
  const ErrorCase cases[] = {
      {"missing field at the closing brace", R"({"id":"a","name":"n","other":123})", Kind::kMissingField,
       "missing field `start`", 1, 33},
      {"duplicate at the second key's closing quote", R"({"id":"a","id":"b","start":1})", Kind::kDuplicateField,
       "duplicate field `id`", 1, 14},
      {"wrong type at the last byte of the value", "{\"start\":1,\n\"id\": true}", Kind::kWrongType,
       "invalid type: boolean `true`, expected a string", 2, 10},
      {"a colon missing after a known key", R"({"id" "a"})", Kind::kSyntax, "expected `:`", 1, 7},
      {"an unknown key's value is still checked", R"({"id":"a","x":[1,}],"start":1})", Kind::kSyntax,
       "expected value", 1, 18},
  };
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.name);
    Small s;
    expect_error(read_small(c.text, s), c);
  }
}

TEST(Reader, SmallCallsBehaveAsDocumented) {
  {
    Reader r("[null, 5, \"a\\tb\", \"plain\"]");
    ASSERT_TRUE(r.begin_array());
    ASSERT_TRUE(r.next_element());
    EXPECT_TRUE(r.read_null_if_present());
    ASSERT_TRUE(r.next_element());
    EXPECT_FALSE(r.read_null_if_present());  // left alone, no error
    EXPECT_TRUE(r.ok());
    std::int64_t i = 0;
    EXPECT_TRUE(r.read_i64(i));
    EXPECT_EQ(i, 5);
    std::string_view view;
    ASSERT_TRUE(r.next_element());
    ASSERT_TRUE(r.read_string_view(view));
    // The view must be compared before the next call on the reader: this string held an escape, so
    // its decoded bytes are in the scratch buffer, which later calls may reuse.
    EXPECT_EQ(view, "a\tb");
    ASSERT_TRUE(r.next_element());
    ASSERT_TRUE(r.read_string_view(view));
    EXPECT_EQ(view, "plain");
    EXPECT_FALSE(r.next_element());
    EXPECT_TRUE(r.finish());
  }
  {
    // an escaped key is compared decoded; a value left unread is skipped by the next next_member
    Reader r(R"({"\u0069d":"x","skip":{"deep":[1,2]},"last":true})");
    std::string_view key;
    ASSERT_TRUE(r.begin_object());
    ASSERT_TRUE(r.next_member(key));
    EXPECT_EQ(key, "id");
    ASSERT_TRUE(r.skip_value());
    ASSERT_TRUE(r.next_member(key));
    EXPECT_EQ(key, "skip");
    // The object under `skip` has not been touched, so this call first passes over it, nested list
    // included, and then reads the next key.
    ASSERT_TRUE(r.next_member(key));
    EXPECT_EQ(key, "last");
    bool b = false;
    EXPECT_TRUE(r.read_bool(b));
    EXPECT_TRUE(b);
    EXPECT_FALSE(r.next_member(key));
    EXPECT_TRUE(r.finish());
  }
  {
    Reader r("");
    EXPECT_FALSE(r.fail(Kind::kWrongLength, "invalid length 0, expected a Trace of 12 fields"));
    EXPECT_EQ(r.error().message, "invalid length 0, expected a Trace of 12 fields at line 1 column 0");
    EXPECT_EQ(r.error().kind, Kind::kWrongLength);
  }
}

TEST(Reader, ReadObjectBuildsAMapOrNamesWhatItFound) {
  // White space stands on both sides of the object: the part before is skipped by `read_object`,
  // the part after is left for `finish`.
  Reader ok(R"( {"b":[1],"a":{"c":"\u00e9"}} )");
  Object o;
  ASSERT_TRUE(ok.read_object(o)) << ok.error().message;
  EXPECT_TRUE(ok.finish());
  // The reference lists the keys in the other order and writes the character raw instead of
  // escaped. Both must vanish in the built object, which is sorted and decoded.
  EXPECT_EQ(Value(o), *parse(R"({"a":{"c":"é"},"b":[1]})"));

  // Only the opening byte decides whether the value is a map. Once it is one, an error inside
  // keeps its own kind and position, as in the last row, where the bad literal is a syntax error
  // at column 9 and not a wrong type.
  const ErrorCase cases[] = {
      {"a list", "[1]", Kind::kWrongType, "invalid type: sequence, expected a map", 1, 1},
      {"a string", " \"s\"", Kind::kWrongType, "invalid type: string \"s\", expected a map", 1, 4},
      {"null", "null", Kind::kWrongType, "invalid type: null, expected a map", 1, 4},
      {"nothing", " ", Kind::kSyntax, "EOF while parsing a value", 1, 1},
      {"a bad member", "{\"a\":tru}", Kind::kSyntax, "invalid literal", 1, 9},
  };
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.name);
    Reader r(c.text);
    Object out;
    EXPECT_FALSE(r.read_object(out));
    expect_error(r.error(), c);
  }
  Reader named("5");
  Object out;
  // The caller's wording replaces `a map` as given, so a record reader can name the field it
  // wanted.
  EXPECT_FALSE(named.read_object(out, "attributes"));
  EXPECT_EQ(named.error().message, "invalid type: integer `5`, expected attributes at line 1 column 1");
}

TEST(Reader, ErrorsAreSticky) {
  Reader r("[1, true, \"x\"]");
  ASSERT_TRUE(r.begin_array());
  ASSERT_TRUE(r.next_element());
  std::string s;
  EXPECT_FALSE(r.read_string(s));
  // A copy is needed because `error()` returns a reference into the reader. Through a reference,
  // the last check would compare the message with itself and could not notice it being replaced.
  const std::string first = r.error().message;
  EXPECT_EQ(first, "invalid type: integer `1`, expected a string at line 1 column 2");
  EXPECT_FALSE(r.next_element());
  bool b = false;
  EXPECT_FALSE(r.read_bool(b));
  EXPECT_FALSE(r.skip_value());
  // `peek` has no bool to return, so it answers kInvalid although a perfectly good value comes
  // next in the text.
  EXPECT_EQ(r.peek(), Token::kInvalid);
  // A later error must not replace the first, even one the caller raises on purpose.
  EXPECT_FALSE(r.fail(Kind::kMissingField, "missing field `x`"));
  EXPECT_FALSE(r.finish());
  EXPECT_EQ(r.error().message, first);
}

TEST(Reader, ExpectingAContainerReadsOnlyTheWrongBracket) {
  Reader r(R"({"spans":{"a":1}})");
  std::string_view key;
  ASSERT_TRUE(r.begin_object());
  ASSERT_TRUE(r.next_member(key));
  // The error stands at column 10, the brace itself: the object is named by its opening byte, and
  // its content is not read.
  EXPECT_FALSE(r.begin_array());
  EXPECT_EQ(r.error().message, "invalid type: map, expected a sequence at line 1 column 10");
  EXPECT_EQ(r.error().kind, Kind::kWrongType);
}

TEST(Reader, PeekTellsTheNextValueAfterAKey) {
  Reader r(" {\"a\" :\n [], \"b\": -1, \"c\": \"s\"}");
  std::string_view key;
  ASSERT_TRUE(r.begin_object());
  ASSERT_TRUE(r.next_member(key));
  // Peeking passes the colon and the line feed behind it. The `begin_array` that follows must then
  // not ask for a second colon, while the value itself is still there to be read.
  EXPECT_EQ(r.peek(), Token::kArray);
  EXPECT_TRUE(r.begin_array());
  EXPECT_FALSE(r.next_element());
  ASSERT_TRUE(r.next_member(key));
  EXPECT_EQ(r.peek(), Token::kNumber);
  Number n;
  ASSERT_TRUE(r.read_number(n));
  EXPECT_EQ(n.kind, Number::Kind::kSigned);
  EXPECT_EQ(n.text, "-1");
  ASSERT_TRUE(r.next_member(key));
  EXPECT_EQ(key, "c");
  EXPECT_EQ(r.peek(), Token::kString);
  ASSERT_TRUE(r.skip_value());
  EXPECT_FALSE(r.next_member(key));
  EXPECT_TRUE(r.ok());
  // With the outer object closed nothing is left, which is kEnd and not an error.
  EXPECT_EQ(r.peek(), Token::kEnd);
  EXPECT_TRUE(r.finish());
}

TEST(Reader, ReadValueTakesLevelsAndSkipTakesNone) {
  // With 126 levels open through begin_array, a value of one more level reads, of two more does not.
  const auto open = [](Reader& r, int n) {
    // A failing ASSERT returns from the lambda only, which is why the lambda returns nothing; the
    // block that called it goes on. Each step opens a list and confirms an element, so the reader
    // ends up in front of the next inner list.
    for (int i = 0; i < n; ++i) ASSERT_TRUE(r.begin_array() && r.next_element());
  };
  {
    const std::string text = nested_arrays(127);
    Reader r(text);
    open(r, 126);
    Value v;
    // What remains is the innermost `[]`, the 127th level and the last that a budget of 128
    // allows.
    EXPECT_TRUE(r.read_value(v));
  }
  {
    const std::string text = nested_arrays(128);
    Reader r(text);
    open(r, 126);
    Value v;
    // Here `[[]]` remains: its outer list takes the 127th level and the inner one would be the
    // 128th.
    EXPECT_FALSE(r.read_value(v));
    EXPECT_EQ(r.error().kind, Kind::kNesting);
  }
  {
    const std::string text = nested_arrays(1000);
    Reader r(text);
    open(r, 126);
    // The value skipped is 874 levels deep, far more than the budget has left, and passes because
    // skipping takes no levels.
    EXPECT_TRUE(r.skip_value());
    // Each call consumes one closing bracket of the lists opened above. A false result could also
    // mean an error, so the `finish` below is what proves that the brackets matched.
    for (int i = 0; i < 126; ++i) EXPECT_FALSE(r.next_element());
    EXPECT_TRUE(r.finish());
  }
}

TEST(Reader, SkipsVeryDeepInputWithoutRecursion) {
  // Deep enough that one stack frame per level could exhaust the stack; a skip has to remember the
  // open brackets in memory of its own.
  const int kDepth = 100'000;
  std::string deep = std::string(kDepth, '[') + std::string(kDepth, ']');
  {
    Reader r(deep);
    std::string_view raw;
    EXPECT_TRUE(r.raw_value(raw));
    EXPECT_EQ(raw.size(), deep.size());
    EXPECT_TRUE(r.finish());
  }
  std::string objects;
  for (int i = 0; i < kDepth; ++i) objects += "{\"k\":";
  objects += "null" + std::string(kDepth, '}');
  {
    Reader r(objects);
    EXPECT_TRUE(r.skip_value());
    EXPECT_TRUE(r.finish());
  }
  {
    // With nothing closed, the text ends inside the innermost list, and the error stands at the
    // last of the 100,000 brackets.
    const std::string unclosed(kDepth, '[');
    Reader r(unclosed);
    EXPECT_FALSE(r.skip_value());
    EXPECT_EQ(r.error().message, "EOF while parsing a list at line 1 column 100000");
  }
  // Building a value of that depth fails on the budget instead of the stack.
  EXPECT_EQ(parse(deep).error().kind, Kind::kNesting);
}

TEST(Reader, RawValueKeepsTheExactBytes) {
  Reader r("[ {\"a\" : [1,\n 2]} ,\"x\\n\", -1.5e3 ]");
  std::vector<std::string_view> raws;
  std::string_view raw;
  // The loop ends in the same way at the closing bracket and on an error; `finish` tells the two
  // apart. The views are compared only after more calls on the reader, so they must point into the
  // text and not into its scratch buffer.
  ASSERT_TRUE(r.begin_array());
  while (r.next_element() && r.raw_value(raw)) raws.push_back(raw);
  ASSERT_TRUE(r.finish());
  // White space around an element is cut off, but white space inside it stays, line feed included,
  // and the escape in the second element is not decoded.
  EXPECT_EQ(raws, (std::vector<std::string_view>{"{\"a\" : [1,\n 2]}", "\"x\\n\"", "-1.5e3"}));
}

// ---- slicing ----------------------------------------------------------------------------------

TEST(ArrayElements, CutsElementsToTheirExactBytes) {
  auto none = array_elements(" [ ] \n");
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());

  // Blanks, tabs and line breaks of both styles stand before and after elements and inside one of
  // them; only the inner ones may show up in the result.
  const std::string payload = "\n [\n  {\"id\": \"a\"} ,\n\t{\"id\":\n   \"b\"}\r\n,5,\"s\"]  \n";
  auto elements = array_elements(payload);
  ASSERT_TRUE(elements.has_value()) << elements.error().message;
  EXPECT_EQ(*elements, (std::vector<std::string_view>{"{\"id\": \"a\"}", "{\"id\":\n   \"b\"}", "5", "\"s\""}));
  EXPECT_EQ(elements->front().data(), payload.data() + payload.find('{'));  // views, not copies

  // Elements may nest at any depth: they take no levels.
  std::string deep = nested_arrays(500);
  // One more list goes around the 500, so the text is a list with a single element 500 levels
  // deep, well beyond the default budget of 128.
  deep.insert(0, 1, '[');
  deep.push_back(']');
  EXPECT_TRUE(array_elements(deep).has_value());
}

TEST(ArrayElements, FailsTheWholePayloadWithPositionsInIt) {
  const ErrorCase cases[] = {
      {"empty payload", "", Kind::kSyntax, "EOF while parsing a value", 1, 0},
      {"white space only", " \n ", Kind::kSyntax, "EOF while parsing a value", 2, 1},
      {"an object", "{\"id\":\"a\"}", Kind::kWrongType, "invalid type: map, expected a sequence", 1, 1},
      {"a number", "5", Kind::kWrongType, "invalid type: integer `5`, expected a sequence", 1, 1},
      {"two arrays", "[] []", Kind::kSyntax, "trailing characters", 1, 4},
      {"two arrays on two lines", "[{}]\n[{}]", Kind::kSyntax, "trailing characters", 2, 1},
      {"unclosed string in the last element", "[{\"id\":\"a\"},\n{\"id\":\"b]", Kind::kSyntax,
       "EOF while parsing a string", 2, 9},
      {"invalid UTF-8 in an element", "[{},\n {\"a\":\"\xC3\x28\"}]", Kind::kSyntax, "invalid UTF-8", 2, 9},
      {"unclosed array", "[{}, ", Kind::kSyntax, "EOF while parsing a value", 1, 5},
      {"trailing comma", "[{},]", Kind::kSyntax, "trailing comma", 1, 5},
  };
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = array_elements(c.text);
    // Stops the test before `error()` is asked of a result that holds a value, which is undefined.
    ASSERT_FALSE(r.has_value());
    expect_error(r.error(), c);
  }
}

TEST(ObjectMembers, KeepsKeysInTextOrderWithRawValues) {
  auto m = object_members("{\"b\": [1, 2], \"a\\u0041\" : {\"x\":1} ,\"b\":3}");
  ASSERT_TRUE(m.has_value()) << m.error().message;
  ASSERT_EQ(m->size(), 3u);
  EXPECT_EQ((*m)[0].key, "b");
  EXPECT_EQ((*m)[0].value, "[1, 2]");
  EXPECT_EQ((*m)[1].key, "aA");
  EXPECT_EQ((*m)[1].value, "{\"x\":1}");
  EXPECT_EQ((*m)[2].key, "b");
  EXPECT_EQ((*m)[2].value, "3");

  EXPECT_EQ(object_members("[]").error().message, "invalid type: sequence, expected a map at line 1 column 1");
  // The object ends at column 7 and the blank after it is allowed, so the first trailing byte is
  // the `x` at column 9.
  EXPECT_EQ(object_members("{\"a\":1} x").error().message, "trailing characters at line 1 column 9");
  ASSERT_TRUE(object_members(" {} ").has_value());
}

}  // namespace
}  // namespace qb::json
