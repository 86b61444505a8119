#pragma once
// The two ways a tool call meets the store before and after a read: the check that there is a store
// file at all (so that a fresh project gets a helpful sentence rather than a SQLite error), and the
// failure text of a read that failed.

#include <expected>
#include <string>

#include "mcp/server/tool_server.hpp"
#include "store/store_error.hpp"

namespace qb::mcp {

// Whether the store file's metadata can be read (through symbolic links); any failure counts as no
// store. No store: "No traces yet: DIR has no store. Run the app with Quillbrook and make a request."
[[nodiscard]] bool store_exists(const ToolServer& server);
[[nodiscard]] std::expected<void, std::string> store_check(const ToolServer& server);

// A search message unchanged (the user's search text is at fault and the message says how); any
// other error as "the store can't be read: ...".
[[nodiscard]] std::string store_failure(const store::StoreError& error);

}  // namespace qb::mcp
