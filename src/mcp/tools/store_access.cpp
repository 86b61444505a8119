/*
 * Tests for the store file with stat alone, without opening it, and words the failures that the
 * tools return to the client.
 */
#include "mcp/tools/store_access.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include "base/utf8.hpp"

namespace qb::mcp {

bool store_exists(const ToolServer& server) {
  struct stat metadata {};
  return ::stat(server.db_path.c_str(), &metadata) == 0;
}

std::expected<void, std::string> store_check(const ToolServer& server) {
  if (store_exists(server)) return {};
  // A directory name may hold bytes that are not UTF-8, so it is converted before it enters the
  // message.
  return std::unexpected(fmt::format("No traces yet: {} has no store. Run the app with Quillbrook and make a request.",
                                     base::to_valid_utf8(server.dir.native())));
}

std::string store_failure(const store::StoreError& error) {
  if (error.kind == store::StoreError::Kind::kSearch) return error.message;
  return fmt::format("the store can't be read: {}", error.text());
}

}  // namespace qb::mcp
