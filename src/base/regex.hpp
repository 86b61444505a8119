#pragma once
// Regular expressions over UTF-8 text, backed by PCRE2.
//
// Every pattern is compiled in UTF and UCP mode, so \w, \d, \s and \b follow Unicode properties
// (letters, decimal digits and "_" are word characters), and with invalid UTF-8 in subjects
// tolerated: an ill-formed byte can never be part of a match, but it neither fails nor crashes a
// search. Patterns are JIT-compiled when the platform offers it.
//
// A compiled Regex is immutable: one instance may be used by any number of threads at once, since
// every call brings its own match state (a per-thread scratch block, so a search allocates
// nothing). Offsets are byte offsets into the subject.

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct pcre2_real_code_8;  // PCRE2's compiled pattern (pcre2_code with 8-bit code units)

namespace qb::base {

struct RegexError {
  std::string message;     // PCRE2's own wording
  std::size_t offset = 0;  // byte offset in the pattern where compilation stopped
};

class Regex {
 public:
  struct Match {
    std::size_t begin = 0;  // first byte of the match
    std::size_t end = 0;    // one past its last byte

    friend bool operator==(const Match&, const Match&) = default;
  };

  [[nodiscard]] static std::expected<Regex, RegexError> compile(std::string_view pattern);

  Regex(Regex&&) noexcept = default;
  Regex& operator=(Regex&&) noexcept = default;
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;
  ~Regex() = default;

  // Whether the pattern matches anywhere in the subject.
  [[nodiscard]] bool search(std::string_view subject) const;
  // The leftmost match that starts at `from` or later, or none.
  [[nodiscard]] std::optional<Match> find(std::string_view subject, std::size_t from = 0) const;
  // Every non-overlapping match, left to right. After an empty match the search resumes one
  // character further, so the list always ends.
  [[nodiscard]] std::vector<Match> find_all(std::string_view subject) const;
  // The subject with every non-overlapping match replaced by `replacement`, taken literally (no
  // group references). Appends to `out`; returns whether anything was replaced.
  bool replace_all(std::string_view subject, std::string_view replacement, std::string& out) const;
  [[nodiscard]] std::string replace_all(std::string_view subject, std::string_view replacement) const;

 private:
  struct CodeDeleter {
    void operator()(pcre2_real_code_8* code) const;
  };
  explicit Regex(pcre2_real_code_8* code) : code_(code) {}
  std::unique_ptr<pcre2_real_code_8, CodeDeleter> code_;
};

}  // namespace qb::base
