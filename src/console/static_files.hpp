#pragma once
// The console's files for every path outside the JSON API. Every method is answered alike, from
// the embedded table and nothing else (no disk, no copy: the body points into the table):
//
//   "/", or a path that names no file     the page, index.html (the UI's links live in the URL's
//                                          fragment, so every such path loads it)
//   a file's name, leading "/"s dropped    that file; a backslash reads as "/"; the path is not
//                                          percent-decoded ("/index%2Ehtml" is no file's name)
//   a table without index.html             404 "UI is not installed: run scripts/ui and rebuild"
//
// Cache-Control is "public, max-age=31536000, immutable" for names under "assets/" and for a
// query that begins with "v=" (the page names its script and stylesheet with a content hash so),
// else "no-cache". No validators, ranges or compression.

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <span>
#include <string_view>

#include "console/answer.hpp"
#include "console/console_files.hpp"
#include "console/router.hpp"

namespace qb::console {

// The bytes of the entry named `name` (backslashes read as "/"), found by binary search over the
// sorted table; none when no entry has exactly that name.
[[nodiscard]] std::optional<std::string_view> find_asset(std::span<const EmbeddedFile> table, std::string_view name);

// The Content-Type for a served name: by the extension of its last path component (case
// ignored), "application/octet-stream" when it has none or the table does not know it.
[[nodiscard]] std::string_view content_type_of(std::string_view name);

// The answer for a raw (undecoded) request path and query string.
[[nodiscard]] Answer static_answer(std::span<const EmbeddedFile> table, std::string_view path, std::string_view query);

// The router's fallback: static_answer over the state's table for the request's target.
boost::asio::awaitable<Answer> serve_static(RouteRequest request);

}  // namespace qb::console
