/*
 * Maps a system key to a display label and, for some systems, to batching advice. Both public
 * functions search a constant table through one shared template and differ in what a miss gives:
 * the label falls back to the key, the hint to no value.
 */
#include "analysis/call_systems.hpp"

#include <array>
#include <utility>

namespace qb::analysis {
namespace {

using Row = std::pair<std::string_view, std::string_view>;

constexpr std::array<Row, 23> kDisplayNames{{
    {"sql", "Database"},
    {"http", "HTTP calls"},
    {"redis", "Redis"},
    {"cache", "Cache"},
    {"mongodb", "MongoDB"},
    {"elasticsearch", "Elasticsearch"},
    {"opensearch", "OpenSearch"},
    {"cassandra", "Cassandra"},
    {"memcached", "Memcached"},
    {"dynamodb", "DynamoDB"},
    {"couchbase", "Couchbase"},
    {"neo4j", "Neo4j"},
    {"influxdb", "InfluxDB"},
    {"kafka", "Kafka"},
    {"rabbitmq", "RabbitMQ"},
    {"sqs", "Amazon SQS"},
    {"pulsar", "Pulsar"},
    {"google_pubsub", "Google Pub/Sub"},
    {"nats", "NATS"},
    {"grpc", "gRPC"},
    {"thrift", "Thrift"},
    {"jsonrpc", "JSON-RPC"},
    {"aws-api", "AWS"},
}};

// The array size must match the rows: an extra row does not compile, while a missing one leaves an
// empty pair, and an empty system would then get an empty hint instead of none.
constexpr std::array<Row, 7> kBatchHints{{
    {"sqs", "Send up to 10 messages at a time with `SendMessageBatch` instead of one `SendMessage` per item."},
    {"kafka",
     "Produce the messages without waiting for each: send them in the loop and flush once after it, and the producer "
     "batches them (`linger.ms`, `batch.size`)."},
    {"rabbitmq",
     "Publish the messages on one channel without waiting for each confirm: publish in the loop, then wait for the "
     "confirms once."},
    {"cassandra",
     "Read the rows in one query (`IN` on the partition key), or run the statements concurrently, instead of one "
     "after the other."},
    {"dynamodb",
     "Read the items in one `BatchGetItem` (up to 100 keys), and write them with `BatchWriteItem`, instead of one "
     "call per item."},
    {"elasticsearch",
     "Fetch the documents in one request: `_mget` for ids, `_msearch` for searches, instead of one per item."},
    {"mongodb",
     "Fetch the documents in one query: an `$in` filter on the field (`{\"_id\": {\"$in\": ids}}`), or a `$lookup` "
     "in an aggregation, instead of one `find` per item."},
}};

// Scans in table order, so the first of two equal keys would win. The comparison is exact and
// case-sensitive: "kafka" matches, "Kafka" does not.
template <std::size_t N>
std::optional<std::string_view> lookup(const std::array<Row, N>& table, std::string_view key) {
  for (const auto& [k, v] : table) {
    if (k == key) return v;
  }
  return std::nullopt;
}

}  // namespace

// Copies the result into a string because on a miss it is still a view of the caller's text.
std::string system_display_name(std::string_view system) {
  return std::string(lookup(kDisplayNames, system).value_or(system));
}

// The view points at a string literal, so it stays valid after `system` is gone.
std::optional<std::string_view> system_batch_hint(std::string_view system) { return lookup(kBatchHints, system); }

}  // namespace qb::analysis
