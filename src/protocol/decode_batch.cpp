#include "protocol/decode_batch.hpp"

#include <string>
#include <utility>

#include "json/reader.hpp"
#include "protocol/trace_reader.hpp"

namespace qb::protocol {

std::expected<std::vector<ReceivedTrace>, json::Error> decode_batch(std::string_view payload) {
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

}  // namespace qb::protocol
