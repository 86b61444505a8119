#include "protocol/decode_batch.hpp"

#include <optional>
#include <string>
#include <utility>

#include "json/reader.hpp"
#include "protocol/trace_reader.hpp"

namespace qb::protocol {

namespace {

// The procedure decode_batch.hpp describes: the whole payload's syntax first, then each element on
// its own. It decides every error (which one, where); decode_in_one_pass only runs ahead of it.
std::expected<std::vector<ReceivedTrace>, json::Error> decode_in_two_passes(std::string_view payload) {
  // Pass one: boundaries and syntax of the whole payload, elements referred to in place. A syntax
  // error anywhere wins over a bad document earlier in the array.
  auto elements = json::array_elements(payload);
  if (!elements) return std::unexpected(std::move(elements.error()));

  // Pass two: each element as a document of its own.
  std::vector<ReceivedTrace> traces;
  traces.reserve(elements->size());
  for (std::string_view element : *elements) {
    auto trace = trace_from_slice(element);
    if (!trace) return std::unexpected(std::move(trace.error()));
    traces.push_back(ReceivedTrace{std::move(*trace), std::string(element)});
  }
  return traces;
}

// Valid payloads are the rule, and for them the first pass only repeats checks that reading the
// documents makes anyway: every byte of an element is checked for syntax and UTF-8 by the record
// reader too (unknown members are skipped with the same checks), and the element's nesting budget
// is the same fresh 128 levels. So one pass that reads each document straight out of the payload
// succeeds exactly when both passes would, with the same traces and texts. It gives up at the
// first problem of any kind, leaving the error, and which of several errors wins, to the two passes.
//
// One reader reads the whole payload, so that its buffers (decoded strings, pending members)
// grow once per batch instead of once per document. The array takes one level of its budget,
// which leaves each document exactly the 128 levels a reader of its own would give it; the
// message of a nesting error would name the larger budget, but no error leaves this function.
std::optional<std::vector<ReceivedTrace>> decode_in_one_pass(std::string_view payload) {
  json::Reader reader(payload, json::kDefaultDepth + 1);
  if (reader.peek() != json::Token::kArray || !reader.begin_array()) return std::nullopt;
  std::vector<ReceivedTrace> traces;
  while (reader.next_element()) {  // a trailing comma or a missing ',' fails here
    const std::size_t begin = reader.offset();  // the element's first byte: white space is skipped
    ReceivedTrace& received = traces.emplace_back();
    if (!read_trace(reader, received.trace)) return std::nullopt;
    received.json.assign(payload.substr(begin, reader.offset() - begin));
  }
  if (!reader.ok() || !reader.finish()) return std::nullopt;
  return traces;
}

}  // namespace

std::expected<std::vector<ReceivedTrace>, json::Error> decode_batch(std::string_view payload) {
  if (auto traces = decode_in_one_pass(payload)) return std::move(*traces);
  return decode_in_two_passes(payload);
}

}  // namespace qb::protocol
