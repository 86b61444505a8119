/*
 * Runs spans, given as a name and JSON attributes, through the mapping and compares the outcome
 * with a one-line text. The table tests hand their rows to run(), which calls map() for each;
 * map() also holds otel_to_span and convention_span against each other, so a row covers both entry
 * points. Many rows probe the order in which conventions are tried, since a span that one
 * convention passes over must still reach the next. The last test has no expected texts: it swaps
 * odd values into sample spans and checks rules that must hold whatever comes out.
 */
#include "analysis/otel/otel_to_span.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <span>
#include <string>

#include "analysis/detail/test_support.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"

namespace qb::analysis::otel {
namespace {

using test::object;

// The mapped span as one line: kind | name | error flag | attributes as compact JSON.
// Every case also checks that the conventions alone give the same span, and none exactly when the
// fallback applies.
std::string map(std::string_view name, std::string_view attrs_json) {
  const json::Object attrs = object(attrs_json);
  const MappedSpan span = otel_to_span(name, attrs);
  const std::optional<MappedSpan> convention = convention_span(name, attrs);
  // The kind "function" is what marks the fallback here, so a convention that produced that kind
  // itself would fail this check.
  EXPECT_EQ(convention.has_value(), span.kind != "function");
  if (convention) {
    EXPECT_EQ(*convention, span);
  }
  // Attributes come out sorted by key, not in input order, so the expected texts must list them
  // sorted too.
  return span.kind + " | " + span.name + " | " + (span.error ? "error" : "ok") + " | " +
         json::to_compact(json::Value(span.attrs));
}

// One row of a table: `name` only labels the row in failure output, while `span_name` is the name
// passed to the mapping. `want` is the full line that map() returns.
struct Case {
  const char* name;
  const char* span_name;
  const char* attrs;
  const char* want;
};

void run(std::span<const Case> cases) {
  for (const Case& c : cases) {
    // Also labels failures of the expectations inside map(), which do not know the row they run
    // for.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(map(c.span_name, c.attrs), c.want);
  }
}

TEST(OtelToSpan, ChoosesTheDatabaseConvention) {
  // The system is lower-cased before its alias is looked up: "POSTGRES" becomes "postgres", then
  // "postgresql". An SQL system without a statement leaves the database branch with no result, so
  // the sqlite client span goes on to HTTP while the internal one falls back. Kind and db.system
  // can differ: opensearch gets the kind elasticsearch but keeps its own system name, and "Neo4j"
  // gets the kind db with system "neo4j". Without an operation attribute, the statement "find"
  // serves as one and gives "find users"; "find x" does not, so the span keeps its name "mongo".
  const Case cases[] = {
      {"system renamed after lower-casing", "q", R"j({"db.system":"POSTGRES","db.statement":"select 1"})j",
       R"j(sql | SELECT | ok | {"db.alias":"postgresql","db.client":"otel","db.fingerprint":"select 1","db.statement":"select 1","db.system":"postgresql","db.vendor":"postgresql"})j"},
      {"the newer key wins", "q",
       R"j({"db.system.name":"microsoft.sql_server","db.system":"mysql","db.query.text":"SELECT 1"})j",
       R"j(sql | SELECT | ok | {"db.alias":"mssql","db.client":"otel","db.fingerprint":"SELECT 1","db.statement":"SELECT 1","db.system":"mssql","db.vendor":"mssql"})j"},
      {"SQL without a statement and not a client: fallback keeps everything", "connect",
       R"j({"db.system":"postgresql","otel.span_kind":"internal","db.user":"app"})j",
       R"j(function | connect | ok | {"db.system":"postgresql","db.user":"app","otel.span_kind":"internal"})j"},
      {"SQL without a statement on a client HTTP span goes on", "x",
       R"j({"db.system":"sqlite","otel.span_kind":"client","http.method":"GET"})j",
       R"j(http.client | GET / | ok | {"http.request.method":"GET","url.scheme":"http"})j"},
      {"opensearch is elasticsearch", "search",
       R"j({"db.system":"opensearch","db.operation":"search","db.elasticsearch.path_parts.index":"logs","server.address":"os","server.port":9200})j",
       R"j(elasticsearch | search logs | ok | {"db.collection.name":"logs","db.operation":"search","db.system":"opensearch","server.address":"os","server.port":9200})j"},
      {"an unknown system is a generic db", "MATCH",
       R"j({"db.system":"Neo4j","db.statement":"MATCH (n) RETURN n","db.name":"graph"})j",
       R"j(db | MATCH | ok | {"db.namespace":"graph","db.statement":"MATCH (n) RETURN n","db.system":"neo4j"})j"},
      {"a one-word statement is the operation", "mongo",
       R"j({"db.system":"mongodb","db.statement":"find","db.collection.name":"users"})j",
       R"j(mongodb | find users | ok | {"db.collection.name":"users","db.operation":"find","db.statement":"find","db.system":"mongodb"})j"},
      {"a statement with spaces is not", "mongo",
       R"j({"db.system":"mongodb","db.statement":"find x","db.collection.name":"users"})j",
       R"j(mongodb | mongo | ok | {"db.collection.name":"users","db.statement":"find x","db.system":"mongodb"})j"},
      {"cassandra keyspace and table", "cql",
       R"j({"db.system":"cassandra","db.operation.name":"SELECT","db.cassandra.table":"events","db.cassandra.keyspace":"ks"})j",
       R"j(cassandra | SELECT events | ok | {"db.collection.name":"events","db.namespace":"ks","db.operation":"SELECT","db.system":"cassandra"})j"},
      {"memcached with a numeric operation", "mc", R"j({"db.system":"memcached","db.operation":7})j",
       R"j(memcached | 7 | ok | {"db.operation":"7","db.system":"memcached"})j"},
  };
  run(cases);
}

TEST(OtelToSpan, MapsRedisCommands) {
  // Commands are upper-cased, and the key is the word after the command: "HGETALL  cart:9 extra"
  // gives cart:9 despite the double space. Index 3 gives the alias redis/3, but index 0 gives
  // plain "redis" and writes no db.namespace. Neither 1.5 nor "db-one" is an index, so that row
  // has no namespace either. With no command to be found the operation is COMMAND. A pipeline
  // length takes precedence over the statement, and redis.key then holds the number of commands,
  // 4, instead of a key.
  const Case cases[] = {
      {"command and key from the statement", "get", R"j({"db.system":"redis","db.statement":"get user:1"})j",
       R"j(redis | GET user:1 | ok | {"db.operation":"GET","db.system":"redis","redis.alias":"redis","redis.key":"user:1"})j"},
      {"a hidden key is no key", "GET", R"j({"db.system":"redis","db.statement":"GET ?"})j",
       R"j(redis | GET | ok | {"db.operation":"GET","db.system":"redis","redis.alias":"redis","redis.key":null})j"},
      {"operation attribute, index from the namespace", "x",
       R"j({"db.system":"redis","db.operation":"hgetall","db.query.text":"HGETALL  cart:9 extra","db.namespace":"3","net.peer.name":"cache"})j",
       R"j(redis | HGETALL cart:9 | ok | {"db.namespace":"3","db.operation":"HGETALL","db.system":"redis","redis.alias":"redis/3","redis.key":"cart:9","server.address":"cache"})j"},
      {"database 0 is the default alias", "x",
       R"j({"db.system":"redis","db.statement":"PING","db.namespace":"0"})j",
       R"j(redis | PING | ok | {"db.operation":"PING","db.system":"redis","redis.alias":"redis","redis.key":null})j"},
      {"the index attribute wins over the namespace", "x",
       R"j({"db.system":"redis","db.redis.database_index":2,"db.namespace":"5"})j",
       R"j(redis | COMMAND | ok | {"db.namespace":"2","db.operation":"COMMAND","db.system":"redis","redis.alias":"redis/2","redis.key":null})j"},
      {"an index of the wrong type is passed over", "x",
       R"j({"db.system":"redis","db.redis.database_index":1.5,"db.namespace":"db-one"})j",
       R"j(redis | COMMAND | ok | {"db.operation":"COMMAND","db.system":"redis","redis.alias":"redis","redis.key":null})j"},
      {"a pipeline counts its commands", "x",
       R"j({"db.system":"redis","db.redis.pipeline_length":4,"db.statement":"SET a 1"})j",
       R"j(redis | PIPELINE | ok | {"db.operation":"PIPELINE","db.system":"redis","redis.alias":"redis","redis.key":4})j"},
  };
  run(cases);
}

TEST(OtelToSpan, MapsDynamoDbThroughTheAwsSdk) {
  // DynamoDB is recognised before the span kind is looked at, so the internal span is mapped; S3
  // gets through only because its kind is client. Only the first table name is used, and [1]
  // yields none, which leaves the name as the bare method "Scan".
  const Case cases[] = {
      {"whatever its span kind", "DynamoDB.GetItem",
       R"j({"rpc.system":"aws-api","rpc.service":"DynamoDB","rpc.method":"GetItem","aws.dynamodb.table_names":["users","x"],"otel.span_kind":"internal"})j",
       R"j(dynamodb | GetItem users | ok | {"db.collection.name":"users","db.operation":"GetItem","db.system":"dynamodb"})j"},
      {"table names of the wrong type", "DynamoDB.Scan",
       R"j({"rpc.system":"aws-api","rpc.service":"DynamoDB","rpc.method":"Scan","aws.dynamodb.table_names":[1]})j",
       R"j(dynamodb | Scan | ok | {"db.operation":"Scan","db.system":"dynamodb"})j"},
      {"another AWS service is RPC", "S3.GetObject",
       R"j({"rpc.system":"aws-api","rpc.service":"S3","rpc.method":"GetObject","otel.span_kind":"client"})j",
       R"j(rpc | S3/GetObject | ok | {"rpc.method":"GetObject","rpc.service":"S3","rpc.system":"aws-api"})j"},
  };
  run(cases);
}

TEST(OtelToSpan, MapsMessagingSendsOnly) {
  // A producer span is mapped whatever its operation, and a missing operation counts as "publish".
  // A client span needs send, create or publish, so "receive" goes on and is caught by its
  // rpc.system. "AWS.SQS" is lower-cased and then shortened to sqs, whereas "NATS" is not a known
  // system and gets the kind messaging with system "nats". Without a destination the span keeps
  // its own name, "emit".
  const Case cases[] = {
      {"a producer without operation publishes", "orders send",
       R"j({"messaging.system":"Kafka","messaging.destination.name":"orders","otel.span_kind":"producer"})j",
       R"j(kafka | publish orders | ok | {"messaging.destination.name":"orders","messaging.operation":"publish","messaging.system":"kafka"})j"},
      {"a client that sends", "send",
       R"j({"messaging.system":"AWS.SQS","messaging.operation.type":"send","messaging.destination":"jobs","otel.span_kind":"client"})j",
       R"j(sqs | send jobs | ok | {"messaging.destination.name":"jobs","messaging.operation":"send","messaging.system":"sqs"})j"},
      {"an unknown broker, no destination", "emit",
       R"j({"messaging.system":"NATS","otel.span_kind":"producer","messaging.operation":"create"})j",
       R"j(messaging | emit | ok | {"messaging.operation":"create","messaging.system":"nats"})j"},
      {"a client that receives goes on to RPC", "recv",
       R"j({"messaging.system":"rabbitmq","messaging.operation":"receive","otel.span_kind":"client","rpc.system":"amqp"})j",
       R"j(rpc | recv | ok | {"rpc.system":"amqp"})j"},
      {"a consumer is a function", "process",
       R"j({"messaging.system":"kafka","messaging.operation":"process","otel.span_kind":"consumer"})j",
       R"j(function | process | ok | {"messaging.operation":"process","messaging.system":"kafka","otel.span_kind":"consumer"})j"},
  };
  run(cases);
}

TEST(OtelToSpan, MapsRpcClientCalls) {
  // Status 0 is success; the text "14" is read as a number, written back as 14 and marks the span
  // as failed. For error.type the presence of the key is enough, although a null value is passed
  // over when attributes are read as text. The thrift span has a method but no service, so its
  // name stays "call".
  const Case cases[] = {
      {"gRPC OK", "x",
       R"j({"rpc.system":"GRPC","rpc.service":"shop.Cart","rpc.method":"Add","rpc.grpc.status_code":0,"otel.span_kind":"client","server.address":"cart","server.port":50051})j",
       R"j(grpc | shop.Cart/Add | ok | {"rpc.grpc.status_code":0,"rpc.method":"Add","rpc.service":"shop.Cart","rpc.system":"grpc","server.address":"cart","server.port":50051})j"},
      {"gRPC UNAVAILABLE", "x",
       R"j({"rpc.system":"grpc","rpc.service":"s","rpc.method":"m","rpc.grpc.status_code":"14","otel.span_kind":"client"})j",
       R"j(grpc | s/m | error | {"rpc.grpc.status_code":14,"rpc.method":"m","rpc.service":"s","rpc.system":"grpc"})j"},
      {"error.type alone fails it, even null", "call",
       R"j({"rpc.system":"thrift","rpc.method":"m","error.type":null,"otel.span_kind":"client"})j",
       R"j(rpc | call | error | {"error.type":null,"rpc.method":"m","rpc.system":"thrift"})j"},
      {"a server span is not a call", "Add",
       R"j({"rpc.system":"grpc","rpc.service":"s","rpc.method":"m","otel.span_kind":"server"})j",
       R"j(function | Add | ok | {"otel.span_kind":"server","rpc.method":"m","rpc.service":"s","rpc.system":"grpc"})j"},
  };
  run(cases);
}

TEST(OtelToSpan, FallsBackToFunction) {
  // An array, an object, an empty string and a null all read as absent, so the "odd" span meets no
  // convention and keeps its attributes as they were. The span kind 7 reads as the text "7", which
  // is neither client nor producer, so its rpc.system is not considered.
  const Case cases[] = {
      {"no attributes", "work", "{}", "function | work | ok | {}"},
      {"an HTTP server span", "GET /", R"j({"http.request.method":"GET","otel.span_kind":"server"})j",
       R"j(function | GET / | ok | {"http.request.method":"GET","otel.span_kind":"server"})j"},
      {"attributes of unexpected types are passed over", "odd",
       R"j({"db.system":["redis"],"messaging.system":{},"rpc.system":"","otel.span_kind":"client","http.method":null})j",
       R"j(function | odd | ok | {"db.system":["redis"],"http.method":null,"messaging.system":{},"otel.span_kind":"client","rpc.system":""})j"},
      {"a span kind of another type", "k", R"j({"otel.span_kind":7,"rpc.system":"grpc"})j",
       R"j(function | k | ok | {"otel.span_kind":7,"rpc.system":"grpc"})j"},
  };
  run(cases);
}

TEST(OtelToSpan, DropsForeignAttributesWhateverTheValueTypes) {
  // One span per convention; every attribute in turn takes each value an exporter might send in
  // its place. Whatever is chosen, the result is a known kind, and a mapped span never carries an
  // attribute that its convention neither keeps nor writes (db.user, the message key, the user
  // agent and the raw URL must not reach the store through a mapped span).
  const char* spans[] = {
      R"j({"otel.span_kind":"client","db.system":"postgresql","db.statement":"SELECT 1 FROM t","db.user":"u","db.sql.args.0":1,"db.namespace":"n","net.peer.port":1})j",
      R"j({"otel.span_kind":"client","db.system":"redis","db.statement":"GET k","db.redis.pipeline_length":2,"db.redis.database_index":1,"db.user":"u"})j",
      R"j({"otel.span_kind":"client","db.system":"mongodb","db.operation":"find","db.mongodb.collection":"c","aws.dynamodb.table_names":["t"],"db.user":"u"})j",
      R"j({"otel.span_kind":"client","rpc.system":"aws-api","rpc.service":"DynamoDB","rpc.method":"GetItem","db.user":"u"})j",
      R"j({"otel.span_kind":"producer","messaging.system":"kafka","messaging.operation":"send","messaging.destination.name":"d","messaging.kafka.message.key":"k"})j",
      R"j({"otel.span_kind":"client","rpc.system":"grpc","rpc.service":"s","rpc.method":"m","rpc.grpc.status_code":2,"db.user":"u"})j",
      R"j({"otel.span_kind":"client","http.request.method":"GET","url.full":"https://u:p@h/p?token=t","http.response.status_code":500,"user_agent.original":"ua"})j",
  };
  // Besides wrong types, these include texts that are present but blank, a number above the signed
  // 64-bit range and a double far beyond integers.
  const char* odd_values[] = {"null", "true", "0", "-1", "1.5", "1e300", "18446744073709551615", R"j("")j",
                              R"j(" ")j", R"j("\u0000")j", "[]", R"j([null])j", "{}", R"j({"a":[{}]})j"};
  // Only kinds the spans above can turn into. The generic db, messaging and rpc are needed because
  // a system replaced by true reads as the unknown name "true".
  const std::set<std::string> known_kinds = {"sql",   "redis", "mongodb",   "dynamodb", "kafka", "messaging", "grpc",
                                             "rpc",   "db",    "http.client", "function"};
  // Some of these are read to build the result, such as the pipeline length, but must not appear
  // in it under their own key.
  const std::set<std::string> foreign = {"db.user", "messaging.kafka.message.key", "user_agent.original",
                                         "db.sql.args.0", "db.redis.pipeline_length", "aws.dynamodb.table_names",
                                         "otel.span_kind", "db.mongodb.collection", "db.redis.database_index"};
  for (const char* span : spans) {
    const json::Object base = object(span);
    for (const auto& [key, value] : base) {
      for (const char* odd : odd_values) {
        // A fresh copy for each value keeps all other attributes at their sample values and leaves
        // `base` untouched while it is being iterated.
        json::Object attrs = base;
        auto value = json::parse(odd);
        // Must stop the test, not just record a failure, because the value is dereferenced below.
        ASSERT_TRUE(value) << odd;
        attrs.set(key, std::move(*value));
        SCOPED_TRACE(std::string(span) + " with " + key + " = " + odd);
        const MappedSpan mapped = otel_to_span("n", attrs);
        EXPECT_TRUE(known_kinds.contains(mapped.kind)) << mapped.kind;
        // The fallback returns its input unchanged, foreign keys included, so the check on foreign
        // keys applies only to mapped spans.
        if (mapped.kind == "function") {
          EXPECT_EQ(mapped.attrs, attrs);
          continue;
        }
        for (const auto& [out_key, out_value] : mapped.attrs) EXPECT_FALSE(foreign.contains(out_key)) << out_key;
        // The URL may be kept, but not its query: the sample ends in "?token=t". Searching the
        // compact JSON works for a value of any type.
        if (const json::Value* url = mapped.attrs.find("url.full")) {
          EXPECT_EQ(json::to_compact(*url).find("token=t"), std::string::npos);
        }
      }
    }
  }
}

}  // namespace
}  // namespace qb::analysis::otel
