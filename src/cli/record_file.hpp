#pragma once
// Recording traces as received (--record DIR): each document, before the analysis touches it, as
// "{id}.json" in the record directory, pretty-printed with two spaces per level and every object's
// keys in sorted order, so that a recorded file serves as a readable example or test fixture.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "protocol/trace.hpp"

namespace qb::cli {

// The file's text for one received document: parsed (keys sorted, a repeated key keeping its last
// value), rendered pretty, and a newline. The error is the JSON reader's message.
[[nodiscard]] std::expected<std::string, std::string> record_text(std::string_view json);

// The record file of a trace id: `directory` / "{id}.json". An id that is not a plain file name
// (empty, ".", "..", holding "/" or a NUL byte) is refused, so that a document can never make the
// agent write outside the record directory.
[[nodiscard]] std::expected<std::filesystem::path, std::string> record_file_path(
    const std::filesystem::path& directory, std::string_view trace_id);

// Writes the trace's record file (creating or replacing it). The error is the whole line to print
// without its newline: "quillbrook-agent: can't record {path}: {message}". Writer thread.
[[nodiscard]] std::expected<void, std::string> record_trace(const std::filesystem::path& directory,
                                                            const protocol::ReceivedTrace& trace);

}  // namespace qb::cli
