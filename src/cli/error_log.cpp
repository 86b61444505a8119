/*
 * Both constructors end in one shared, constant writer; the default one sends lines to standard
 * error.
 */
#include "cli/error_log.hpp"

#include <unistd.h>

#include "base/write_line.hpp"

namespace qb::cli {

ErrorLog::ErrorLog() : ErrorLog([](std::string_view line) { base::write_line(STDERR_FILENO, line); }) {}

ErrorLog::ErrorLog(Writer writer) : writer_(std::make_shared<const Writer>(std::move(writer))) {}

}  // namespace qb::cli
