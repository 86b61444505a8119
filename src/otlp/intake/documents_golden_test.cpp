// What the receiver hands on, byte for byte, for a generated corpus of protobuf and OTLP/JSON
// requests: every error answer and every sweep's batch, in order. The expected digests were
// recorded from the receiver as it stood before its memory and speed work, which must not change
// a byte of what it produces. To see what changed, set QB_OTLP_GOLDEN_DUMP to a file name and
// compare the file with the one the older build writes.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/sha1.hpp"
#include "otlp/assemble/span_assembler.hpp"
#include "otlp/decode/decode_request.hpp"
#include "otlp/intake/sweep.hpp"
#include "otlp/testing/random_requests.hpp"

namespace qb::otlp {
namespace {

using namespace std::chrono_literals;

constexpr int kSeeds = 20;
constexpr int kRequestsPerSeed = 12;

// The documents that a sweep at `at` hands on, as one JSON array ("[]" when nothing is due).
std::string sweep_payload(SpanAssembler& assembler, Instant at) {
  std::string out = "[";
  for (const std::string& array : assembler.drain_documents(at).arrays) {
    if (out.size() > 1) out += ',';
    out += std::string_view(array).substr(1, array.size() - 2);
  }
  return out + "]";
}

// Per seed, one assembler: requests arrive 0.3 to 2.1 s apart, a sweep runs after every second one,
// then three more: after the quiet time, past the 30 s age, and past the minute that forgets.
std::string corpus_output(bool json) {
  std::string out;
  const RequestHeaders headers{std::nullopt, json ? std::optional<std::string_view>("application/json") : std::nullopt};
  for (int seed = 1; seed <= kSeeds; ++seed) {
    testing::RandomRequests random(static_cast<std::uint64_t>(seed));
    SpanAssembler assembler;
    Instant now = Instant{} + 1000s;
    constexpr std::chrono::milliseconds kSteps[] = {700ms, 2100ms, 300ms};
    for (int r = 0; r < kRequestsPerSeed; ++r) {
      const std::string body = random.maybe_damaged(json ? random.json() : random.protobuf());
      SpanCollector spans;
      if (const auto decoded = decode_request(headers, body, spans)) {
        assembler.ingest(std::move(spans).finish(), now);
        out += "taken\n";
      } else {
        out += "refused: " + decoded.error().text + "\n";
      }
      now += kSteps[r % 3];
      if (r % 2 == 1) out += sweep_payload(assembler, now) + "\n";
    }
    for (const auto later : {2500ms, 31000ms, 95000ms}) out += sweep_payload(assembler, now + later) + "\n";
  }
  if (const char* dump = std::getenv("QB_OTLP_GOLDEN_DUMP")) {
    if (FILE* f = std::fopen((std::string(dump) + (json ? ".json" : ".protobuf")).c_str(), "w")) {
      std::fwrite(out.data(), 1, out.size(), f);
      std::fclose(f);
    }
  }
  return out;
}

TEST(OtlpGolden, ProtobufRequestsGiveTheRecordedBatchesAndErrors) {
  const std::string out = corpus_output(false);
  EXPECT_EQ(base::sha1_hex(out), "52cc54dd3af37b9e0218c1fdfb9670f9a54968fc") << out.size() << " bytes";
}

TEST(OtlpGolden, JsonRequestsGiveTheRecordedBatchesAndErrors) {
  const std::string out = corpus_output(true);
  EXPECT_EQ(base::sha1_hex(out), "c6e9200e990da3d3ae778a6dd1dd84ff926de3c1") << out.size() << " bytes";
}

}  // namespace
}  // namespace qb::otlp
