/*
 * Turns error codes, failed input checks and caught exceptions into one-line texts.
 */
#include "cli/io_error.hpp"

#include <fmt/format.h>

namespace qb::cli {

IoError io_error(const boost::system::error_code& code) {
  // Codes of other categories are not errno values, so they get no "os error" number.
  if (code.category() == boost::system::system_category() || code.category() == boost::system::generic_category()) {
    return IoError{code, fmt::format("{} (os error {})", code.message(), code.value())};
  }
  return IoError{code, code.message()};
}

IoError invalid_input(std::string message) { return IoError{{}, std::move(message)}; }

// The pointer must not be null: rethrowing a null one is undefined.
std::string exception_text(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace qb::cli
