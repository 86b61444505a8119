/*
 * Builds the state that tool calls share: new_tool_server derives the store file's path from the
 * directory, opens a reader description on it and adds the clocks of system_clock.
 */
#include "mcp/server/tool_server.hpp"

#include <thread>
#include <utility>

#include "store/search/search_time.hpp"
#include "store/write/store_file.hpp"

namespace qb::mcp {

ToolClock system_clock() {
  return ToolClock{
      [] { return store::now_micros(); },
      [] { return std::chrono::steady_clock::now(); },
      [](std::chrono::nanoseconds pause) { std::this_thread::sleep_for(pause); },
  };
}

ToolServer new_tool_server(std::filesystem::path dir, bool show_values) {
  std::filesystem::path db_path = store::store_path(dir);
  store::StoreReader reader = store::new_store_reader(db_path);
  // Both paths are moved only here, after their last use above.
  return ToolServer{std::chrono::milliseconds(200), std::move(reader), std::move(db_path), std::move(dir), show_values,
                    system_clock()};
}

}  // namespace qb::mcp
