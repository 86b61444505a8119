/*
 * Answers a request target with bytes from a table of embedded files, falling back to the page
 * when the path names none of them. serve_static splits the target at its first "?" and passes
 * both parts to static_answer, which looks the path up with find_asset and takes the type from
 * content_type_of. The lookup is a binary search, so the table must be sorted by name in byte
 * order. The answer's body borrows the table's bytes, so the table has to outlive it.
 */
#include "console/static_files.hpp"

#include <algorithm>
#include <string>

namespace qb::console {
namespace {

constexpr std::string_view kPage = "index.html";
constexpr std::string_view kNotInstalled = "UI is not installed: run scripts/ui and rebuild";
constexpr std::string_view kImmutable = "public, max-age=31536000, immutable";
constexpr std::string_view kNoCache = "no-cache";
constexpr std::string_view kOctetStream = "application/octet-stream";

struct MimeType {
  std::string_view extension;  // lower case
  std::string_view type;
};

// What a browser needs to read the UI's own files, and the usual web types beside them.
constexpr MimeType kMimeTypes[] = {
    {"avif", "image/avif"},
    {"css", "text/css"},
    {"gif", "image/gif"},
    {"htm", "text/html"},
    {"html", "text/html"},
    {"ico", "image/x-icon"},
    {"jpeg", "image/jpeg"},
    {"jpg", "image/jpeg"},
    {"js", "text/javascript"},
    {"json", "application/json"},
    {"map", "application/json"},
    {"mjs", "text/javascript"},
    {"otf", "font/otf"},
    {"pdf", "application/pdf"},
    {"png", "image/png"},
    {"svg", "image/svg+xml"},
    {"ttf", "font/ttf"},
    {"txt", "text/plain"},
    {"wasm", "application/wasm"},
    {"webmanifest", "application/manifest+json"},
    {"webp", "image/webp"},
    {"woff", "font/woff"},
    {"woff2", "font/woff2"},
    {"xml", "text/xml"},
};

// Folds only `text`, so `lower` must already be lower case. Both end iterators are passed, so
// lengths must match too: "htm" does not equal "html".
bool equals_ascii_lower(std::string_view text, std::string_view lower) {
  return std::equal(text.begin(), text.end(), lower.begin(), lower.end(), [](char a, char b) {
    return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
  });
}

}  // namespace

std::optional<std::string_view> find_asset(std::span<const EmbeddedFile> table, std::string_view name) {
  std::string wanted(name);
  std::replace(wanted.begin(), wanted.end(), '\\', '/');
  // string_view's ordering is byte order (char_traits compares as unsigned char), as the table's.
  const auto it = std::lower_bound(table.begin(), table.end(), std::string_view(wanted),
                                   [](const EmbeddedFile& file, std::string_view key) { return file.name < key; });
  // lower_bound gives the first name not less than the key, which may be another file: "index.htm"
  // can land on "index.html".
  if (it == table.end() || it->name != wanted) return std::nullopt;
  return it->bytes;
}

std::string_view content_type_of(std::string_view name) {
  const std::size_t slash = name.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? name : name.substr(slash + 1);
  const std::size_t dot = last.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return kOctetStream;  // none, or a leading one only
  // Empty for a name such as "trailing.", which then matches no entry.
  const std::string_view extension = last.substr(dot + 1);
  for (const MimeType& mime : kMimeTypes) {
    if (equals_ascii_lower(extension, mime.extension)) return mime.type;
  }
  return kOctetStream;
}

// A path that is empty or all slashes makes find_first_not_of return npos; min clamps that to the
// size, because substr throws when its start is past the end.
Answer static_answer(std::span<const EmbeddedFile> table, std::string_view path, std::string_view query) {
  // The name as find_asset reads it, so that headers follow the file served: a backslash is a "/".
  std::string name(path.substr(std::min(path.find_first_not_of('/'), path.size())));
  std::replace(name.begin(), name.end(), '\\', '/');
  std::optional<std::string_view> bytes;
  if (!name.empty()) bytes = find_asset(table, name);
  if (!bytes) {
    // Renamed so that the headers describe the page: "/assets/missing.woff2" without a query gets
    // text/html and no-cache.
    name = kPage;
    bytes = find_asset(table, kPage);
    if (!bytes) return Answer{404, std::string(kTextType), std::string(kNotInstalled), {}};
  }
  Answer answer;
  answer.content_type = std::string(content_type_of(name));
  answer.cache_control = query.starts_with("v=") || name.starts_with("assets/") ? kImmutable : kNoCache;
  answer.body = http::Payload::borrowed(*bytes);
  return answer;
}

boost::asio::awaitable<Answer> serve_static(RouteRequest request) {
  const std::string_view target = request.target;
  const std::size_t question = target.find('?');
  const std::string_view query = question == std::string_view::npos ? std::string_view{} : target.substr(question + 1);
  // With no "?", `question` is npos and substr(0, npos) is the whole target.
  co_return static_answer(request.state.files, target.substr(0, question), query);
}

}  // namespace qb::console
