#pragma once
// For the read tests: a store in a temporary directory, filled the way the agent fills it. Each
// payload (a JSON array of trace documents) is decoded as one batch, every trace analysed with the
// default thresholds, and the batch written in one transaction by the store writer.

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "protocol/trace.hpp"
#include "store/read/store_reader.hpp"
#include "store/testing/store_test_support.hpp"
#include "store/write/store_file.hpp"

namespace qb::store::testing {

class WrittenStore {
 public:
  WrittenStore();

  // Decodes, analyses and writes one batch; returns the traces as they were handed to the writer
  // (their texts after the analysis). A failing step is a test failure and returns nothing.
  std::vector<protocol::ReceivedTrace> write(std::string_view payload);

  [[nodiscard]] const StoreReader& reader() const { return reader_; }
  [[nodiscard]] const std::filesystem::path& file() const { return file_; }
  // The writer's handle, to change the trace limit between batches.
  [[nodiscard]] Store& store() { return *store_; }
  // Closes the writer's handle and opens the file again, as the agent's next start does (after
  // rows written by another writer of the file, say); `index_at_open_traces` as open_store takes
  // it. The trace limit goes back to its default. A failing open is a test failure.
  void reopen(std::int64_t index_at_open_traces = kIndexAtOpenTraces);

 private:
  TempDir dir_;
  std::filesystem::path file_;
  std::optional<Store> store_;
  StoreReader reader_;
};

}  // namespace qb::store::testing
