// Whole-text entry points built on Reader: the untyped parse, and the two slicers that cut a text
// into raw element or member bytes (batch decoding's first pass; re-sorting a document's top-level
// keys while keeping each value's bytes as written).

#include "json/reader.hpp"

namespace qb::json {

std::expected<Value, Error> parse(std::string_view text, int depth) {
  Reader reader(text, depth);
  Value value;
  if (!reader.read_value(value) || !reader.finish()) return std::unexpected(reader.take_error());
  return value;
}

std::expected<std::vector<std::string_view>, Error> array_elements(std::string_view text) {
  Reader reader(text);
  std::vector<std::string_view> elements;
  const Token first = reader.peek();
  if (first == Token::kEnd) {
    reader.fail_wrong_type("a sequence");  // at the end of the text: "EOF while parsing a value"
  } else if (first == Token::kArray && reader.begin_array()) {
    std::string_view element;
    while (reader.next_element() && reader.raw_value(element)) elements.push_back(element);
    reader.finish();
  } else {
    reader.fail_wrong_type("a sequence");
  }
  if (!reader.ok()) return std::unexpected(reader.take_error());
  return elements;
}

std::expected<std::vector<RawMember>, Error> object_members(std::string_view text) {
  Reader reader(text);
  std::vector<RawMember> members;
  if (reader.peek() == Token::kObject && reader.begin_object()) {
    std::string_view key;
    std::string_view value;
    while (reader.next_member(key)) {
      std::string owned(key);  // the key view dies with the next call
      if (!reader.raw_value(value)) break;
      members.push_back({std::move(owned), value});
    }
    reader.finish();
  } else {
    reader.fail_wrong_type("a map");
  }
  if (!reader.ok()) return std::unexpected(reader.take_error());
  return members;
}

}  // namespace qb::json
