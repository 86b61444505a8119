#pragma once
// Where the agent's one-line errors and warnings go: standard error in the program, a recorder in
// tests. Each line is handed over whole, so lines of different connections never interleave.

#include <functional>
#include <memory>
#include <string_view>

namespace qb::cli {

class ErrorLog {
 public:
  // Receives one line without its newline.
  using Writer = std::function<void(std::string_view line)>;

  ErrorLog();  // standard error, one write(2) per line
  explicit ErrorLog(Writer writer);

  // Cheap to copy; copies share the writer. May be called from any thread at once.
  void line(std::string_view text) const { (*writer_)(text); }

 private:
  std::shared_ptr<const Writer> writer_;
};

}  // namespace qb::cli
