#pragma once
// An error of the operating system or of our own socket checks, with the one-line text the agent
// prints for it.

#include <boost/system/error_code.hpp>
#include <exception>
#include <string>

namespace qb::cli {

struct IoError {
  boost::system::error_code code;  // empty for our own checks (a path too long, a name that resolves to nothing)
  std::string message;             // e.g. "Address already in use (os error 98)"
};

// The system's message and, for an errno value, its number: "Connection refused (os error 111)".
[[nodiscard]] IoError io_error(const boost::system::error_code& code);
// An error for input that no system call was made for.
[[nodiscard]] IoError invalid_input(std::string message);

// The message of an exception caught at the edge of a task or thread (Asio's and the standard
// library's own; we throw none).
[[nodiscard]] std::string exception_text(const std::exception_ptr& e);

}  // namespace qb::cli
