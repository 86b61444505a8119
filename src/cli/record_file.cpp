/*
 * Turns a received trace into a file in three steps that can each fail: the id becomes a path, the
 * JSON is parsed and rendered again, and the text is written. The path comes first, so a refused
 * id costs no parsing here, and a document that does not parse leaves an earlier recording
 * untouched. The steps return bare reasons; record_trace adds the program name and the path.
 */
#include "cli/record_file.hpp"

#include <fmt/format.h>

#include "cli/text_file.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"

namespace qb::cli {
namespace {

// The dot names are compared whole, so "..hidden" passes while ".." does not.
bool plain_file_name(std::string_view id) {
  return !id.empty() && id != "." && id != ".." && id.find('/') == std::string_view::npos &&
         id.find('\0') == std::string_view::npos;
}

// The path as it would have been, for the message only: control bytes (a NUL above all) would
// garble the one-line message, so they show as '?'.
std::string shown_path(const std::filesystem::path& directory, std::string_view trace_id) {
  std::string name(trace_id);
  for (char& c : name) {
    // Without the cast, bytes of UTF-8 letters would be negative where char is signed, and would
    // turn into '?' too.
    if (static_cast<unsigned char>(c) < 0x20) c = '?';
  }
  // An absolute name replaces the directory when joined, so the id "/etc/passwd" shows as
  // "/etc/passwd.json".
  return (directory / (name + ".json")).string();
}

}  // namespace

std::expected<std::string, std::string> record_text(std::string_view json) {
  auto value = json::parse(json);
  if (!value) return std::unexpected(std::move(value.error().message));
  std::string text = json::to_pretty(*value);
  text.push_back('\n');
  return text;
}

std::expected<std::filesystem::path, std::string> record_file_path(const std::filesystem::path& directory,
                                                                   std::string_view trace_id) {
  if (!plain_file_name(trace_id)) return std::unexpected(std::string("the trace id is not a plain file name"));
  return directory / fmt::format("{}.json", trace_id);
}

std::expected<void, std::string> record_trace(const std::filesystem::path& directory,
                                              const protocol::ReceivedTrace& trace) {
  auto path = record_file_path(directory, trace.trace.id);
  if (!path) {
    return std::unexpected(
        fmt::format("quillbrook-agent: can't record {}: {}", shown_path(directory, trace.trace.id), path.error()));
  }
  auto text = record_text(trace.json);
  if (!text) return std::unexpected(fmt::format("quillbrook-agent: can't record {}: {}", path->string(), text.error()));
  if (auto written = write_text_file(*path, *text); !written) {
    return std::unexpected(fmt::format("quillbrook-agent: can't record {}: {}", path->string(), written.error()));
  }
  return {};
}

}  // namespace qb::cli
