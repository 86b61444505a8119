/*
 * Maps the attributes of a datastore span by reading a few facts, each from several alternative
 * keys, then deriving the name and writing the facts under one fixed set of keys. The name is
 * built before the attributes because writing them moves the texts out.
 */
#include "analysis/otel/datastore_span.hpp"

#include <optional>
#include <string>

#include "analysis/attrs.hpp"
#include "analysis/otel/otel_attrs.hpp"

namespace qb::analysis::otel {
namespace {

// DynamoDB through the AWS SDK names its tables only in a list attribute.
std::optional<std::string> first_table_name(const json::Object& attrs) {
  const json::Value* names = attrs.find("aws.dynamodb.table_names");
  if (names == nullptr) return std::nullopt;
  const json::Array* array = names->as_array();
  if (array == nullptr || array->empty()) return std::nullopt;
  // Only the first entry counts: if it is no string the result is none, even when a later entry is
  // one.
  const std::string* first = array->front().as_string();
  if (first == nullptr) return std::nullopt;
  return *first;
}

}  // namespace

MappedSpan datastore_span(std::string_view name, const json::Object& attrs, std::string_view kind,
                          std::string_view system) {
  std::optional<std::string> statement = first_attr_text(attrs, {"db.query.text", "db.statement"});
  std::optional<std::string> operation = first_attr_text(attrs, {"db.operation.name", "db.operation", "rpc.method"});
  // Clients of document stores often send the bare command ("find") as the statement: a single
  // word is an operation, a text with spaces is a query.
  if (!operation && statement && !contains_space(*statement)) operation = statement;
  std::optional<std::string> collection =
      first_attr_text(attrs, {"db.collection.name", "db.mongodb.collection", "db.cassandra.table", "db.sql.table",
                              "db.elasticsearch.path_parts.index"});
  // The list is consulted last, so a collection named by one of the plain keys wins.
  if (!collection) collection = first_table_name(attrs);
  std::optional<std::string> ns = first_attr_text(attrs, {"db.namespace", "db.name", "db.cassandra.keyspace"});

  std::string span_name;
  // With "find" and "users" the name is "find users". A collection without an operation is not
  // enough: the span keeps its own name and the collection shows only in the attributes.
  if (operation && collection) {
    span_name = *operation + " " + *collection;
  } else if (operation) {
    span_name = *operation;
  } else {
    span_name = std::string(name);
  }

  AttrsBuilder out;
  add_kept_attrs(attrs, out);
  out.set("db.system", json::Value(system));
  set_if(out, "db.operation", std::move(operation));
  set_if(out, "db.collection.name", std::move(collection));
  set_if(out, "db.namespace", std::move(ns));
  set_if(out, "db.statement", std::move(statement));
  add_server_attrs(attrs, out);
  return MappedSpan{std::string(kind), std::move(span_name), std::move(out).take(), false};
}

}  // namespace qb::analysis::otel
