#include "otlp/assemble/span_assembler.hpp"

#include <gtest/gtest.h>

#include <random>

#include "json/reader.hpp"
#include "json/writer.hpp"

namespace qb::otlp {
namespace {

using namespace std::chrono_literals;

const Instant t0 = Instant{} + 1000s;

std::string id8(std::uint64_t id) {
  std::string out(8, '\0');
  for (int i = 0; i < 8; ++i) out[static_cast<std::size_t>(i)] = static_cast<char>(id >> (56 - 8 * i));
  return out;
}
std::string trace16(std::uint64_t n) { return id8(0xabcdef) + id8(n); }

struct SpanSpec {
  std::uint64_t id = 1;
  std::string parent;  // bytes
  std::int32_t kind = 1;
  std::uint32_t flags = 0;
  std::uint64_t trace = 1;
  std::uint64_t start = 0;
};

OtlpSpan make_span(const SpanSpec& s) {
  OtlpSpan span;
  span.trace_id = trace16(s.trace);
  span.span_id = id8(s.id);
  span.parent_span_id = s.parent;
  span.kind = s.kind;
  span.flags = s.flags;
  span.name = s.id < 10 ? "span " + std::to_string(s.id) : "span";
  span.start_time_unix_nano = s.start;
  return span;
}

std::vector<ResourceSpans> request(std::vector<OtlpSpan> spans, std::optional<AnyValue> service = AnyValue{std::string("shop")}) {
  ResourceSpans rs;
  rs.resource.emplace();
  if (service) rs.resource->attributes.push_back(KeyValue{"service.name", *service});
  rs.scope_spans.emplace_back().spans = std::move(spans);
  std::vector<ResourceSpans> out;
  out.push_back(std::move(rs));
  return out;
}

void ingest(SpanAssembler& a, std::vector<SpanSpec> specs, Instant at) {
  std::vector<OtlpSpan> spans;
  spans.reserve(specs.size());
  for (const SpanSpec& s : specs) spans.push_back(make_span(s));
  a.ingest(request(std::move(spans)), at);
}

std::vector<std::string> ids_of(const std::vector<json::Value>& documents) {
  std::vector<std::string> out;
  for (const json::Value& d : documents) out.push_back(*d.find("id")->as_string());
  std::sort(out.begin(), out.end());
  return out;
}

std::size_t spans_in(const json::Value& document) { return document.find("spans")->as_array()->size(); }

TEST(SpanAssembler, FlushesEntryTracesAfterTwoQuietSeconds) {
  struct Case {
    const char* name;
    SpanSpec span;
    bool entry;  // flushed at 2 s; otherwise only at 30 s
  };
  const Case cases[] = {
      {"a server span without a parent", SpanSpec{.kind = 2}, true},
      {"a consumer span whose parent is elsewhere", SpanSpec{.parent = id8(9), .kind = 5}, true},
      {"an internal span without a parent", SpanSpec{.kind = 1}, true},
      {"a parent of eight zero bytes", SpanSpec{.parent = id8(0), .kind = 3}, true},
      {"a remote parent", SpanSpec{.parent = id8(9), .kind = 3, .flags = 0x300}, true},
      {"only one of the remote bits", SpanSpec{.parent = id8(9), .kind = 3, .flags = 0x100}, false},
      {"a client span whose parent has not arrived", SpanSpec{.parent = id8(9), .kind = 3}, false},
      {"a parent of four bytes: a local root, not an entry", SpanSpec{.parent = "\x01\x02\x03\x04", .kind = 3}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SpanAssembler a;
    ingest(a, {c.span}, t0);
    EXPECT_TRUE(a.drain(t0 + 1999ms).empty());
    const auto at_two = a.drain(t0 + 2s);
    EXPECT_EQ(at_two.size(), c.entry ? 1u : 0u);
    if (!c.entry) {
      EXPECT_TRUE(a.drain(t0 + 29s).empty());
      EXPECT_EQ(a.drain(t0 + 30s).size(), 1u) << "flushed by age";
    }
    EXPECT_TRUE(a.drain(t0 + 31s).empty()) << "flushed once";
    EXPECT_EQ(a.span_count(), 1u) << "kept until forgotten";
  }
}

TEST(SpanAssembler, SpansThatKeepComingAreFlushedAt30Seconds) {
  SpanAssembler a;
  ingest(a, {SpanSpec{.id = 1, .kind = 2}}, t0);
  for (int s = 1; s < 30; ++s) {
    ingest(a, {SpanSpec{.id = 100 + static_cast<std::uint64_t>(s), .parent = id8(1)}}, t0 + std::chrono::seconds(s));
    EXPECT_TRUE(a.drain(t0 + std::chrono::seconds(s)).empty()) << s;
  }
  const auto documents = a.drain(t0 + 30s);
  ASSERT_EQ(documents.size(), 1u);
  EXPECT_EQ(spans_in(documents[0]), 29u);
}

TEST(SpanAssembler, LateSpansJoinAFlushedTraceUntilItIsForgotten) {
  SpanAssembler a;
  ingest(a, {SpanSpec{.id = 1, .kind = 2}, SpanSpec{.id = 2, .parent = id8(1)}}, t0);
  const auto first = a.drain(t0 + 2s);
  ASSERT_EQ(first.size(), 1u);

  // 10 s after the flush: flushed again, holding the earlier spans, under the same id.
  ingest(a, {SpanSpec{.id = 3, .parent = id8(1)}}, t0 + 12s);
  const auto again = a.drain(t0 + 14s);
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(ids_of(again), ids_of(first));
  EXPECT_EQ(spans_in(again[0]), 2u);

  // Forgotten 60 s after its last span, at a drain.
  EXPECT_TRUE(a.drain(t0 + 71s).empty());
  EXPECT_EQ(a.span_count(), 3u);
  EXPECT_TRUE(a.drain(t0 + 72s).empty());
  EXPECT_EQ(a.span_count(), 0u);
  EXPECT_EQ(a.pending_count(), 0u);

  // A span after that starts anew and holds only itself.
  ingest(a, {SpanSpec{.id = 4, .parent = id8(1), .kind = 3}}, t0 + 73s);
  const auto fresh = a.drain(t0 + 103s);
  ASSERT_EQ(fresh.size(), 1u);
  EXPECT_EQ(spans_in(fresh[0]), 1u);
}

TEST(SpanAssembler, KeepsServicesApartAndTheLaterCopyOfASpan) {
  SpanAssembler a;
  const auto server = make_span(SpanSpec{.id = 1, .kind = 2});
  a.ingest(request({server}, AnyValue{std::string("web")}), t0);
  a.ingest(request({server}, AnyValue{std::string("worker")}), t0);
  a.ingest(request({server}, std::nullopt), t0);
  a.ingest(request({server}, AnyValue{std::int64_t{5}}), t0);
  OtlpSpan renamed = server;
  renamed.name = "later copy";
  a.ingest(request({renamed}, AnyValue{std::string("web")}), t0);

  EXPECT_EQ(a.pending_count(), 3u) << "web, worker and unknown_service";
  EXPECT_NE(a.find(read_u128(trace16(1)), "unknown_service"), nullptr);
  const auto documents = a.drain(t0 + 2s);
  ASSERT_EQ(documents.size(), 3u);
  std::vector<std::string> names;
  for (const json::Value& d : documents) {
    names.push_back(*d.find("attrs")->find("service.name")->as_string() + ": " + *d.find("name")->as_string());
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"unknown_service: span 1", "web: later copy", "worker: span 1"}));
}

TEST(SpanAssembler, DropsSpansWithIdsOfTheWrongLength) {
  SpanAssembler a;
  OtlpSpan short_trace = make_span(SpanSpec{});
  short_trace.trace_id.pop_back();
  OtlpSpan short_span = make_span(SpanSpec{});
  short_span.span_id = "\x01\x02\x03\x04";
  a.ingest(request({short_trace, short_span}), t0);
  EXPECT_EQ(a.span_count(), 0u);
  EXPECT_EQ(a.pending_count(), 0u);
  EXPECT_TRUE(a.drain(t0 + 60s).empty());
}

TEST(SpanAssembler, GroupsByLocalRootThroughCyclesToo) {
  SpanAssembler a;
  // A two-span cycle, neither remote: each is its own local root, and both are documented.
  ingest(a, {SpanSpec{.id = 1, .parent = id8(2)}, SpanSpec{.id = 2, .parent = id8(1)}}, t0);
  EXPECT_EQ(local_root(a.find(read_u128(trace16(1)), "shop")->spans, 1), 1u);
  const auto documents = a.drain(t0 + 30s);
  EXPECT_EQ(documents.size(), 2u);

  // A server span and a span whose parent has not arrived: two documents at one flush.
  SpanAssembler b;
  ingest(b, {SpanSpec{.id = 1, .kind = 2}, SpanSpec{.id = 2, .parent = id8(1)}, SpanSpec{.id = 3, .parent = id8(9)}}, t0);
  EXPECT_EQ(b.drain(t0 + 2s).size(), 2u);
}

// The linear computation of every local root gives what the bounded walk gives, on random
// parents with chains, cycles, remote flags and parents that are missing or not 8 bytes long.
TEST(SpanAssembler, LocalRootsAgreeWithTheBoundedWalk) {
  std::mt19937_64 random(7);
  for (int round = 0; round < 300; ++round) {
    const std::size_t n = 1 + random() % 80;  // both below and above the size walked span by span
    SpanMap spans;
    for (std::uint64_t id = 0; id < n; ++id) {
      SpanRecord r;
      if (random() % 10 < 7) {  // else no parent, or one that is not 8 bytes long
        r.parent_is_id = true;
        r.parent = random() % (n + 2);  // sometimes missing
      }
      r.remote_parent = random() % 8 == 0;
      spans.emplace(id, std::move(r));
    }
    for (const auto& [id, root] : local_roots(spans)) {
      ASSERT_EQ(root, local_root(spans, id)) << "round " << round << " span " << id;
    }
  }
}

TEST(SpanAssembler, FlushesEverythingWhenMoreThan200000SpansAreHeld) {
  SpanAssembler a;
  constexpr std::uint64_t kAbsent = ~std::uint64_t{0};  // no span has this id
  // 1,000 traces under client spans whose parent never comes: none is due for 30 s.
  std::vector<SpanSpec> waiting;
  waiting.reserve(kMaxHeldSpans);
  for (std::uint64_t i = 0; i < kMaxHeldSpans - 1; ++i) {
    const std::uint64_t root = i % 1000 + 1;
    waiting.push_back(SpanSpec{.id = i + 1, .parent = id8(i < 1000 ? kAbsent : root), .kind = 3, .trace = i % 1000});
  }
  ingest(a, std::move(waiting), t0);
  ingest(a, {SpanSpec{.id = 1, .parent = id8(kAbsent), .trace = 5000}}, t0);
  EXPECT_EQ(a.span_count(), kMaxHeldSpans);
  EXPECT_TRUE(a.drain(t0).empty()) << "200,000 held is not too many";

  ingest(a, {SpanSpec{.id = 2, .parent = id8(kAbsent), .trace = 6000}}, t0 + 1ms);
  EXPECT_EQ(a.drain_documents(t0 + 1ms).count, 1002u) << "every collecting trace, the one just arrived too";
  EXPECT_EQ(a.span_count(), kMaxHeldSpans + 1) << "flushed traces stay held";
  EXPECT_TRUE(a.drain(t0 + 59s).empty());
  EXPECT_EQ(a.span_count(), kMaxHeldSpans + 1);
  EXPECT_TRUE(a.drain(t0 + 60s).empty());
  EXPECT_EQ(a.span_count(), 1u) << "forgotten 60 s after their last span";
}

// 300,000 spans of one trace, each the parent of the next: flushed at once (too many held) into
// one document, in time linear in the spans, then forgotten.
TEST(SpanAssembler, TakesALongChainOfOneTrace) {
  SpanAssembler a;
  std::vector<SpanSpec> chain;
  constexpr std::uint64_t kSpans = 300'000;
  chain.reserve(kSpans);
  for (std::uint64_t i = 1; i <= kSpans; ++i) chain.push_back(SpanSpec{.id = i, .parent = id8(i - 1)});
  ingest(a, std::move(chain), t0);
  const DrainedDocuments drained = a.drain_documents(t0);
  ASSERT_EQ(drained.count, 1u);
  // Counted from the text, which a value tree of 300,000 entries would cost far more than: the
  // entries are the array between the document's "spans" and "start" keys (no span here has
  // attributes of its own that could hold those words).
  const std::string& text = drained.arrays.at(0);
  const std::size_t from = text.find(R"("spans":)") + 8;
  const std::size_t to = text.rfind(R"(,"start":)");
  const auto entries = json::array_elements(std::string_view(text).substr(from, to - from));
  ASSERT_TRUE(entries.has_value());
  EXPECT_EQ(entries->size(), kSpans - 1) << "all under the root, which has an all-zero parent";
  EXPECT_TRUE(a.drain(t0 + 60s).empty());
  EXPECT_EQ(a.span_count(), 0u);
}

// Flushed traces are kept for their late spans only while not too many spans are held: past the
// bound the oldest flushed ones go first, collecting ones never.
TEST(SpanAssembler, ForgetsTheOldestFlushedTracesPastTheBound) {
  SpanAssembler a(4);
  for (std::uint64_t t = 1; t <= 3; ++t) {
    ingest(a, {SpanSpec{.id = 1, .kind = 2, .trace = t}, SpanSpec{.id = 2, .parent = id8(1), .trace = t}},
           t0 + std::chrono::seconds(t));
  }
  ingest(a, {SpanSpec{.id = 1, .parent = id8(9), .trace = 4}}, t0 + 3s);  // collecting: not due yet
  EXPECT_EQ(a.drain(t0 + 5s).size(), 3u);
  EXPECT_EQ(a.span_count(), 3u) << "the two oldest flushed traces were forgotten";
  EXPECT_EQ(a.find(read_u128(trace16(1)), "shop"), nullptr);
  EXPECT_EQ(a.find(read_u128(trace16(2)), "shop"), nullptr);
  EXPECT_NE(a.find(read_u128(trace16(3)), "shop"), nullptr);
  EXPECT_NE(a.find(read_u128(trace16(4)), "shop"), nullptr);
}

TEST(SpanAssembler, DrainsNothingFromNothing) {
  SpanAssembler a;
  EXPECT_TRUE(a.drain(t0).empty());
}

}  // namespace
}  // namespace qb::otlp
