#pragma once
// Writing the agent's messages to a file descriptor (standard error, standard output): each
// message in one write(2) where the system allows, so that lines of different threads never
// interleave. A failure to write is dropped: there is nowhere left to report it.

#include <string_view>

namespace qb::base {

// Writes every byte, going on after a partial write or an interrupted call, giving up on an error.
void write_all(int fd, std::string_view bytes);

// `text` and a newline, as one write_all.
void write_line(int fd, std::string_view text);

}  // namespace qb::base
