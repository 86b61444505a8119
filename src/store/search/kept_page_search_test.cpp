/*
 * Checks that threads racing for the first get() cause a single build and all receive the same
 * object. The builder counts its runs and sleeps, so that the other threads are likely to arrive
 * while it is still working.
 */
#include "store/search/kept_page_search.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace qb::store {
namespace {

std::atomic<int> builds{0};

PageSearch counted_build() {
  builds.fetch_add(1);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // widen the window for a second build
  PageSearch search;
  search.text = [](std::string_view) { return Clause{"t", {}}; };
  return search;
}

constinit const KeptPageSearch kCounted{counted_build};

TEST(KeptPageSearch, BuildsOnceWhenManyThreadsAskFirst) {
  std::vector<const PageSearch*> seen(8, nullptr);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    // Each thread writes only its own slot, so the vector needs no lock; the slots are read after
    // every join.
    threads.emplace_back([&seen, i] { seen[i] = &kCounted.get(); });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(builds.load(), 1);
  for (const PageSearch* search : seen) EXPECT_EQ(search, seen.front());
  EXPECT_EQ(seen.front()->text("x").sql, "t");
}

}  // namespace
}  // namespace qb::store
