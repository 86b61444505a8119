#pragma once
// What the agent uses to write the store: open the file once at start-up, hand the Store to the
// writer thread, and write each decoded, analysed batch with write_batch.
//
//   auto store = qb::store::open_store(qb::store::store_path(directory));   // fatal on error
//   ...on the writer thread, per batch:
//   if (batch.max_traces) store->set_max_traces(static_cast<std::uint64_t>(*batch.max_traces));
//   if (auto done = qb::store::write_batch(*store, traces); !done)
//     print("quillbrook-agent: store write failed: {}", done.error().text());
//
// The Store and everything reached through it belong to the writer thread alone.

#include "store/store_error.hpp"         // IWYU pragma: export
#include "store/write/batch_writer.hpp"  // IWYU pragma: export
#include "store/write/schema.hpp"        // IWYU pragma: export
#include "store/write/store_file.hpp"    // IWYU pragma: export
