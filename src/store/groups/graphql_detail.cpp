/*
 * Builds the description of one GraphQL operation from its stored traces. graphql_detail finds the
 * matching rowids once, has the summary computed over them, then walks the same list again and
 * feeds each parsed document to a FieldTable, which gathers calls, durations and queries per
 * field. One condition and one params list serve all three reads, so they select by the same rule.
 * FieldTable::rows consumes the table, so it comes after the last add. graphql_resolvers runs the
 * same table over documents that are already parsed.
 */
#include "store/groups/graphql_detail.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "json/reader.hpp"
#include "store/groups/detail/summary_walk.hpp"
#include "store/groups/detail/trace_walks.hpp"
#include "store/groups/page_group.hpp"
#include "store/groups/trace_summaries.hpp"
#include "store/read/query_rows.hpp"
#include "store/read/trace_stats.hpp"

namespace qb::store {
namespace {

// The placeholder takes the first entry of params, so the operation must stay at the front of that
// list.
constexpr std::string_view kOperationCondition = R"(qb_attr(attrs, 'graphql.operation') = ?)";

const std::string* text_of(const json::Value* value) { return value != nullptr ? value->as_string() : nullptr; }

// The span's "graphql.field" when its attrs hold one as a text.
const std::string* field_of(const json::Value& span) {
  const json::Value* attrs = span.find("attrs");
  return attrs != nullptr ? text_of(attrs->find("graphql.field")) : nullptr;
}

bool kind_is(const json::Value& span, std::string_view kind) {
  const std::string* text = text_of(span.find("kind"));
  return text != nullptr && *text == kind;
}

// A missing or non-integer value becomes 0, so a span without a usable duration still adds an
// entry and durations stays as long as calls.
std::int64_t integer_of(const json::Value* value) { return value != nullptr ? value->as_int64().value_or(0) : 0; }

// The fields met so far, document by document, so that the documents can be parsed and dropped one
// at a time.
class FieldTable {
 public:
  // Takes two passes, because a query span may stand before its parent in the array: the first
  // registers the fields of function spans, the second credits queries to them. Nothing kept
  // afterwards points into the document.
  void add(const json::Value& document) {
    // Counted before the spans are looked at, so a document without a spans array still enlarges
    // the divisor of the per-call ratios.
    ++documents_;
    const json::Value* spans_member = document.find("spans");
    const json::Array* spans = spans_member != nullptr ? spans_member->as_array() : nullptr;
    if (spans == nullptr) return;
    for (const json::Value& span : *spans) {
      const std::string* field = field_of(span);
      if (field == nullptr || !kind_is(span, "function")) continue;
      auto [at, added] = stats_.try_emplace(*field);
      if (added) order_.push_back(*field);
      ++at->second.calls;
      at->second.durations.push_back(integer_of(span.find("duration")));
    }
    // The index borrows ids and spans from this document, so it is rebuilt for each one and dies
    // with the call.
    const auto index = graphql_span_index(*spans);
    for (const json::Value& span : *spans) {
      if (!kind_is(span, "sql")) continue;
      const std::string* parent_id = text_of(span.find("parent_id"));
      if (parent_id == nullptr) continue;
      const auto parent = index.find(*parent_id);
      if (parent == index.end()) continue;
      const std::string* field = field_of(*parent->second);
      if (field == nullptr) continue;
      // Looked up rather than created: a field carried only by spans of other kinds gets no row,
      // however many queries ran under them.
      if (auto at = stats_.find(*field); at != stats_.end()) ++at->second.queries;
    }
  }

  // Moves the stats out, hence the rvalue qualifier. The divisor is at least 1, so a table without
  // documents divides by no zero.
  json::Array rows() && {
    const double n = static_cast<double>(std::max<std::size_t>(documents_, 1));
    std::vector<json::Object> rows;
    rows.reserve(order_.size());
    // order_ gains a name only when stats_ does, so the subscript finds an existing entry.
    // Building in first-met order is what lets equal totals keep it.
    for (const std::string& field : order_) rows.push_back(graphql_field_row(field, std::move(stats_[field]), n));
    order_by_total(rows);
    return json::Array(std::make_move_iterator(rows.begin()), std::make_move_iterator(rows.end()));
  }

 private:
  std::unordered_map<std::string, FieldStats> stats_;
  std::vector<std::string> order_;  // fields in the order first met
  std::size_t documents_ = 0;
};

json::Value member_copy(const json::Value& attrs, std::string_view key) {
  const json::Value* value = attrs.find(key);
  return value != nullptr ? *value : json::Value();
}

}  // namespace

std::unordered_map<std::string_view, const json::Value*> graphql_span_index(const json::Array& spans) {
  std::unordered_map<std::string_view, const json::Value*> index;
  index.reserve(spans.size());
  for (const json::Value& span : spans) {
    const std::string* id = text_of(span.find("id"));
    // The views and pointers refer to the caller's array. When an id repeats, the key stays a view
    // of the first span's text while the value moves on to the later span.
    index.insert_or_assign(id != nullptr ? std::string_view(*id) : std::string_view(), &span);
  }
  return index;
}

// Takes stats by value, as it sorts the durations for the percentile. n must not be zero; 3 calls
// over 2 documents give a per_call of 1.5.
json::Object graphql_field_row(std::string_view field, FieldStats stats, double n) {
  std::sort(stats.durations.begin(), stats.durations.end());
  std::uint64_t total = 0;  // wraps, as the grouped pages' totals do
  // Summed unsigned because signed overflow is undefined; the cast back gives the wrapped value,
  // so the largest 64-bit integer plus 1 becomes the smallest.
  for (std::int64_t d : stats.durations) total += static_cast<std::uint64_t>(d);
  json::Object row;
  row.set("field", field);
  row.set("p95", percentile(stats.durations, 0.95));
  row.set("per_call", round_1(static_cast<double>(stats.calls) / n));
  row.set("queries_per_call", round_1(static_cast<double>(stats.queries) / n));
  row.set("total", static_cast<std::int64_t>(total));
  return row;
}

json::Array graphql_resolvers(std::span<const json::Value> documents) {
  FieldTable table;
  for (const json::Value& document : documents) table.add(document);
  return std::move(table).rows();
}

std::expected<std::optional<json::Object>, StoreError> graphql_detail(const StoreReader& reader,
                                                                      std::string_view operation,
                                                                      std::string_view service,
                                                                      std::uint64_t buckets) {
  std::vector<SqlValue> params = {std::string(operation)};
  const std::string condition = with_service(kOperationCondition, service, params);
  auto connection = open_reader(reader);
  if (!connection) return std::unexpected(std::move(connection.error()));
  // The operation's traces are found once, in traces_lookup, and then read by rowid twice: their
  // rows for the summary, and their documents.
  auto rowids = detail::find_matching(*connection, condition, params);
  if (!rowids) return std::unexpected(std::move(rowids.error()));
  auto summary = detail::summarize_walk(
      *connection, [&](const detail::TraceRangeRead& each) { return detail::for_each_rowid_range(*rowids, each); },
      condition, params, buckets);
  // Passes on either the error or the empty result, before any document is read.
  if (!summary || !summary->has_value()) return summary;

  // One document at a time, oldest first as the rowids come: the first-met order of the fields and
  // the newest document's attributes depend on it. A statement each, so that no sorter holds a
  // range's documents.
  auto statement = connection->prepare(fmt::format("SELECT doc FROM traces WHERE rowid = ? AND ({})", condition),
                                       "read graphql documents");
  if (!statement) return std::unexpected(std::move(statement.error()));
  FieldTable fields;
  json::Value newest_attrs;
  for (const std::int64_t rowid : *rowids) {
    // SQLite refuses new bindings on a statement that has been stepped and not reset.
    statement->reset();
    statement->bind(1, rowid);
    // Placeholder 1 is the rowid, so params[0] goes to 2 and params[1], if present, to 3. The
    // condition is tested again because the row under a rowid may have changed since the search.
    for (std::size_t i = 0; i < params.size(); ++i) statement->bind(static_cast<int>(i) + 2, params[i]);
    auto found = statement->step();
    if (!found) return std::unexpected(std::move(found.error()));
    if (!*found) continue;  // removed since it was found
    // Checked before column_text, which in SQLite would convert a number or blob to text. This
    // ends the whole read, unlike text that fails to parse, which is skipped.
    if (statement->column_type(0) != SQLITE_TEXT) {
      return std::unexpected(StoreError::sqlite(SQLITE_MISMATCH, statement->step_name(), "a stored document is not text"));
    }
    auto document = json::parse(statement->column_text(0));
    if (!document) continue;  // not JSON: counted by the summary, nothing to say of its resolvers
    fields.add(*document);
    json::Value* attrs = document->find("attrs");
    // Overwritten by each document that parses, so the last one wins. If that one has no attrs,
    // the value becomes null instead of keeping an older trace's attributes.
    newest_attrs = attrs != nullptr ? std::move(*attrs) : json::Value();
  }
  // Each rowid is stepped once and never to the end, so the last row found would keep the
  // statement's read open without this reset.
  statement->reset();

  json::Object answer;
  answer.set("document", member_copy(newest_attrs, "graphql.document"));
  answer.set("name", member_copy(newest_attrs, "graphql.operation.name"));
  answer.set("operation", operation);
  answer.set("type", member_copy(newest_attrs, "graphql.operation.type"));
  for (auto& [key, value] : **summary) answer.set(key, std::move(value));
  answer.set("resolvers", std::move(fields).rows());
  return std::optional<json::Object>(std::move(answer));
}

}  // namespace qb::store
