/*
 * Opens a store file in a temporary directory and runs JSON payloads through decoding, analysis
 * and the batch writer, recording a test failure when a step fails. The reader is built from the
 * same path before the store is opened there.
 */
#include "store/read/written_store.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "analysis/analyze.hpp"
#include "protocol/decode_batch.hpp"
#include "store/write/batch_writer.hpp"

namespace qb::store::testing {

WrittenStore::WrittenStore() : file_(store_path(dir_.path())), reader_(file_) {
  auto store = open_store(file_);
  if (!store) {
    ADD_FAILURE() << "open_store: " << store.error().text();
    std::abort();  // every test of a fixture needs its store
  }
  store_.emplace(std::move(*store));
}

void WrittenStore::reopen(std::int64_t index_at_open_traces) {
  // The old handle is closed before the file is opened again. If that open fails, store_ stays
  // empty, so neither write() nor store() may be used afterwards.
  store_.reset();
  auto store = open_store(file_, index_at_open_traces);
  if (!store) {
    ADD_FAILURE() << "open_store: " << store.error().text();
    return;
  }
  store_.emplace(std::move(*store));
}

std::vector<protocol::ReceivedTrace> WrittenStore::write(std::string_view payload) {
  auto batch = protocol::decode_batch(payload);
  if (!batch) {
    ADD_FAILURE() << "decode_batch: " << batch.error().message << "\n" << payload;
    return {};
  }
  // Analysis changes the traces in place, so the rows written and the traces returned agree.
  for (protocol::ReceivedTrace& trace : *batch) analysis::analyze_trace(trace, protocol::Thresholds{});
  if (auto written = write_batch(*store_, *batch); !written) {
    ADD_FAILURE() << "write_batch: " << written.error().text();
    return {};
  }
  return std::move(*batch);
}

}  // namespace qb::store::testing
