// A time filter narrows what the grouped pages, the traces overview and the summaries walk: a
// trace outside the filter's range is never read, so traces added outside it change neither the
// answer nor, but for a step or two, the work SQLite does for it (counted in steps), and an
// attribute text there that is not JSON cannot fail the read.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "json/writer.hpp"
#include "store/groups/grouped_pages.hpp"
#include "store/groups/trace_summaries.hpp"
#include "store/groups/traces_overview.hpp"
#include "store/testing/answer_text.hpp"
#include "store/testing/statement_steps.hpp"
#include "store/testing/varied_store.hpp"

namespace qb::store {
namespace {

using testing::WrittenStore;

// Varied trace n starts at kVariedT0 + n / 2 ms: traces 200 to 399 lie in the range, 0 to 199
// before it and 400 to 599 after it.
constexpr const char* kSince = "since:2024-06-10T06:13:20.100Z";
constexpr const char* kUntil = "until:2024-06-10T06:13:20.200Z";
constexpr std::int64_t kRangeStart = testing::kVariedT0 + 100'000;
constexpr std::int64_t kRangeEnd = testing::kVariedT0 + 200'000;
constexpr std::int64_t kNow = testing::kVariedT0 + 3'600'000'000;

void write_traces(WrittenStore& store, int first, int last) {
  for (int n = first; n < last; n += 50) {
    std::string batch = "[";
    for (int k = n; k < std::min(last, n + 50); ++k) batch += (k == n ? "" : ",") + testing::varied_trace(k);
    store.write(batch + "]");
  }
}

// Attributes that are not JSON, on every trace outside the range: reading one fails the statement.
void spoil_attributes_outside(WrittenStore& store) {
  sqlite::Connection connection = testing::connect(store.file());
  auto done = connection.execute(fmt::format(R"(UPDATE traces SET attrs = '{{"graphql.operation":' WHERE start < {} )"
                                             R"(OR start >= {})",
                                             kRangeStart, kRangeEnd),
                                 "spoil attributes");
  ASSERT_TRUE(done) << done.error().text();
}

// A summary's issue rows by fingerprint and calls only: the rest of an issue's row (when it was
// first seen, how often) counts traces of any time.
std::string summary_text(std::expected<std::optional<json::Object>, StoreError> summary) {
  if (!summary || !*summary) return testing::answer_text(summary);
  if (json::Value* issues = (*summary)->find("issues"); issues != nullptr && issues->as_array() != nullptr) {
    for (json::Value& issue : *issues->as_array()) {
      json::Object kept;
      for (const char* key : {"calls", "fingerprint"}) {
        if (const json::Value* value = issue.find(key)) kept.set(key, *value);
      }
      issue = json::Value(std::move(kept));
    }
  }
  return json::to_compact(**summary);
}

struct Read {
  std::string name;
  std::function<std::string(const StoreReader&, const std::string& filter)> run;
};

std::vector<Read> time_filtered_reads() {
  std::vector<Read> reads;
  const std::pair<const char*, PageFunction> pages[] = {
      {"endpoints", endpoints_page}, {"tasks", tasks_page}, {"graphql", graphql_page},
      {"websockets", websockets_page}, {"jobs", jobs_page}, {"rpc", rpc_page},
  };
  for (const auto& [name, page] : pages) {
    reads.push_back({name, [page](const StoreReader& reader, const std::string& filter) {
                       return testing::answer_text(page(reader, filter, 50));
                     }});
  }
  for (const char* more : {"", "operation:* ", "kind:task "}) {
    for (const char* group : {"operation", "endpoint"}) {
      reads.push_back({fmt::format("overview {}by {}", more, group),
                       [more, group](const StoreReader& reader, const std::string& filter) {
                         return testing::answer_text(traces_overview(reader, more + filter, 30, group, kNow));
                       }});
    }
    reads.push_back({fmt::format("summary {}", more), [more](const StoreReader& reader, const std::string& filter) {
                       return summary_text(search_summary(reader, more + filter, 30));
                     }});
  }
  return reads;
}

TEST(TimeFilteredReads, NeverReadATraceOutsideTheirRange) {
  WrittenStore store;
  store.store().set_max_traces(1'000'000);
  write_traces(store, 200, 400);
  const std::vector<Read> reads = time_filtered_reads();
  const std::string filters[] = {kSince, fmt::format("{} {}", kSince, kUntil)};

  testing::CountedSteps steps;
  struct Seen {
    std::string answer;
    std::int64_t steps;
  };
  std::vector<Seen> in_range;
  for (const Read& read : reads) {
    for (const std::string& filter : filters) {
      (void)steps.take();
      std::string answer = read.run(store.reader(), filter);
      EXPECT_FALSE(answer.starts_with("error: ")) << read.name << " " << filter << ": " << answer;
      EXPECT_GT(answer.size(), 40u) << read.name << " " << filter << ": the range holds traces for every read";
      in_range.push_back({std::move(answer), steps.take()});
    }
  }

  // Older traces, then newer ones; a filter with no until reaches the newer ones.
  for (const auto& [first, last] : {std::pair{0, 200}, std::pair{400, 600}}) {
    write_traces(store, first, last);
    spoil_attributes_outside(store);
    std::size_t at = 0;
    for (const Read& read : reads) {
      for (const std::string& filter : filters) {
        const Seen& before = in_range[at++];
        if (first == 400 && filter == kSince) continue;
        SCOPED_TRACE(fmt::format("{} \"{}\" with traces {} to {} added", read.name, filter, first, last - 1));
        (void)steps.take();
        EXPECT_EQ(read.run(store.reader(), filter), before.answer);
        // A statement whose range now ends at a key rather than at the end of its index takes a
        // step or two more; reading the added traces would take several for each of them.
        EXPECT_NEAR(steps.take(), before.steps, (last - first) / 8);
      }
    }
  }
}

}  // namespace
}  // namespace qb::store
