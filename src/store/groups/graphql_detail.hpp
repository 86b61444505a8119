#pragma once
// One GraphQL operation described: the summary view (trace_summaries.hpp) of the traces that ran
// it, its type, name and document as the newest of them recorded them, and a table of resolvers
// built from the stored trace documents: per GraphQL field, how often it was resolved and how many
// SQL queries ran directly under it per execution of the operation, and how long its resolvers took.
//
//   summary members + {"document": any JSON or null, "name": ..., "operation": as given,
//                      "resolvers": [{"field", "p95", "per_call", "queries_per_call", "total"}],
//                      "type": ...}
//
// A resolver span is a span of kind "function" whose attrs hold "graphql.field" as a text; a query
// counts for a field when its kind is "sql" and its direct parent span (never further up) carries
// that field. per_call and queries_per_call divide by the number of documents that parse, not by
// the field's calls. Resolver rows come largest total first, equal totals in first-seen order.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "json/value.hpp"
#include "store/read/store_reader.hpp"
#include "store/store_error.hpp"

namespace qb::store {

// The detail of the operation (the trace attribute "graphql.operation" equal to `operation`); a
// non-empty `service` keeps that service's traces only. None when no trace ran it, without reading
// a document. A stored document that is not JSON still counts in the summary and is left out of
// the rest. SQLite failures, a document stored as anything but text among them, end the read with
// the SQLite kind of error and nothing partial. The operation's traces are found once in
// traces_lookup, which holds the attributes, then their rows read by rowid in ranges for the
// summary (trace_summaries.hpp) and their documents one at a time, each parsed and dropped, all on
// one connection but each statement seeing the store as of its own start: a trace removed in
// between is in neither, a batch written in between may show in one and not the other.
[[nodiscard]] std::expected<std::optional<json::Object>, StoreError> graphql_detail(const StoreReader& reader,
                                                                                    std::string_view operation,
                                                                                    std::string_view service,
                                                                                    std::uint64_t buckets);

// What the documents say of one field.
struct FieldStats {
  std::uint64_t calls = 0;               // its resolver spans
  std::vector<std::int64_t> durations;   // their durations, in the order met
  std::uint64_t queries = 0;             // query spans directly under a span that carries the field
};

// The resolver rows of parsed documents, oldest first.
[[nodiscard]] json::Array graphql_resolvers(std::span<const json::Value> documents);

// The spans of one document by id (a span without a text id under the empty text; a later span of
// one id replaces the earlier). Points into `spans`, which must outlive it.
[[nodiscard]] std::unordered_map<std::string_view, const json::Value*> graphql_span_index(const json::Array& spans);

// {"field", "p95", "per_call": calls / n, "queries_per_call": queries / n, "total"}, the ratios by
// round_1 and the total wrapping in signed 64-bit arithmetic.
[[nodiscard]] json::Object graphql_field_row(std::string_view field, FieldStats stats, double n);

}  // namespace qb::store
