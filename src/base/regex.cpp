#include "base/regex.hpp"

#include <pcre2.h>

#include <cstdlib>

// One compiled pattern is shared by every thread; what a search writes (the match offsets) lives in
// a per-thread block, created on a thread's first search and reused by every later one, so a search
// neither allocates nor races. A pattern with more capture groups than the block holds still
// matches correctly: PCRE2 then only reports fewer groups, and we read only the whole match.

namespace qb::base {
namespace {

constexpr std::uint32_t kCompileOptions = PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF;

struct MatchDataDeleter {
  void operator()(pcre2_match_data* data) const { pcre2_match_data_free(data); }
};

pcre2_match_data* thread_match_data() {
  thread_local std::unique_ptr<pcre2_match_data, MatchDataDeleter> data{pcre2_match_data_create(16, nullptr)};
  if (!data) std::abort();  // out of memory for a few hundred bytes: nothing sensible is left
  return data.get();
}

// Length of the UTF-8 sequence that starts with `lead` (1 for anything that is not a lead byte),
// so that resuming after an empty match never lands inside a character.
std::size_t char_length(unsigned char lead) {
  if (lead >= 0xF0) return 4;
  if (lead >= 0xE0) return 3;
  if (lead >= 0xC0) return 2;
  return 1;
}

}  // namespace

void Regex::CodeDeleter::operator()(pcre2_real_code_8* code) const { pcre2_code_free(code); }

std::expected<Regex, RegexError> Regex::compile(std::string_view pattern) {
  int error_code = 0;
  PCRE2_SIZE error_offset = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), kCompileOptions,
                                   &error_code, &error_offset, nullptr);
  if (code == nullptr) [[unlikely]] {
    PCRE2_UCHAR buffer[256];
    int n = pcre2_get_error_message(error_code, buffer, sizeof buffer);
    std::string message = n > 0 ? std::string(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(n))
                                : std::string("invalid pattern");
    return std::unexpected(RegexError{std::move(message), static_cast<std::size_t>(error_offset)});
  }
  // Without JIT support (or when it fails) the interpreter gives the same results, only slower.
  (void)pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
  return Regex(code);
}

std::optional<Regex::Match> Regex::find(std::string_view subject, std::size_t from) const {
  if (from > subject.size()) return std::nullopt;
  pcre2_match_data* data = thread_match_data();
  int rc = pcre2_match(code_.get(), reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), from, 0, data,
                       nullptr);
  if (rc < 0) return std::nullopt;  // no match, or a resource limit: both read as "no match"
  const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data);
  return Match{ovector[0], ovector[1]};
}

bool Regex::search(std::string_view subject) const { return find(subject).has_value(); }

std::vector<Regex::Match> Regex::find_all(std::string_view subject) const {
  std::vector<Match> matches;
  std::size_t from = 0;
  while (auto m = find(subject, from)) {
    matches.push_back(*m);
    if (m->end > m->begin) {
      from = m->end;
    } else {
      if (m->end >= subject.size()) break;
      from = m->end + char_length(static_cast<unsigned char>(subject[m->end]));
    }
  }
  return matches;
}

bool Regex::replace_all(std::string_view subject, std::string_view replacement, std::string& out) const {
  std::size_t copied = 0;  // subject bytes already in `out`
  std::size_t from = 0;
  bool replaced = false;
  while (auto m = find(subject, from)) {
    out.append(subject.substr(copied, m->begin - copied));
    out.append(replacement);
    copied = m->end;
    replaced = true;
    if (m->end > m->begin) {
      from = m->end;
    } else {
      if (m->end >= subject.size()) break;
      std::size_t step = char_length(static_cast<unsigned char>(subject[m->end]));
      if (m->end + step > subject.size()) step = subject.size() - m->end;
      out.append(subject.substr(m->end, step));  // the character the empty match stood before
      copied = m->end + step;
      from = copied;
    }
  }
  out.append(subject.substr(copied));
  return replaced;
}

std::string Regex::replace_all(std::string_view subject, std::string_view replacement) const {
  std::string out;
  out.reserve(subject.size());
  replace_all(subject, replacement, out);
  return out;
}

}  // namespace qb::base
