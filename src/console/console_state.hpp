#pragma once
// What every console handler shares for the server's life: the store's read handle, the
// runtime's blocking pool and the embedded UI files. Built once by the router, read-only afterwards.

#include <memory>
#include <span>

#include "console/console_files.hpp"
#include "http/blocking_job.hpp"
#include "store/read/store_reader.hpp"

namespace qb::console {

struct ConsoleState {
  std::shared_ptr<const store::StoreReader> reader;  // each read job takes its own handle
  http::BlockingExecutor pool;                       // where the store reads run
  std::span<const EmbeddedFile> files;               // what the fallback serves
};

}  // namespace qb::console
