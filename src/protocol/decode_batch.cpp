#include "protocol/decode_batch.hpp"

#include <optional>
#include <string>
#include <utility>

#include "json/reader.hpp"
#include "protocol/trace_reader.hpp"

namespace qb::protocol {

namespace {

bool is_ws(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

std::size_t skip_ws(std::string_view text, std::size_t i) {
  while (i < text.size() && is_ws(text[i])) ++i;
  return i;
}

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
std::optional<std::vector<ReceivedTrace>> decode_in_one_pass(std::string_view payload) {
  const std::size_t n = payload.size();
  std::size_t i = skip_ws(payload, 0);
  if (i >= n || payload[i] != '[') return std::nullopt;
  i = skip_ws(payload, i + 1);
  std::vector<ReceivedTrace> traces;
  if (i < n && payload[i] == ']') {
    ++i;
  } else {
    for (;;) {
      const std::string_view rest = payload.substr(i);
      std::size_t length = 0;
      auto trace = trace_from_prefix(rest, length);
      if (!trace) return std::nullopt;
      traces.push_back(ReceivedTrace{std::move(*trace), std::string(rest.substr(0, length))});
      i = skip_ws(payload, i + length);
      if (i >= n) return std::nullopt;
      if (payload[i] == ']') {
        ++i;
        break;
      }
      if (payload[i] != ',') return std::nullopt;
      i = skip_ws(payload, i + 1);  // a ']' here (trailing comma) fails the next document's read
    }
  }
  if (skip_ws(payload, i) != n) return std::nullopt;
  return traces;
}

}  // namespace

std::expected<std::vector<ReceivedTrace>, json::Error> decode_batch(std::string_view payload) {
  if (auto traces = decode_in_one_pass(payload)) return std::move(*traces);
  return decode_in_two_passes(payload);
}

}  // namespace qb::protocol
