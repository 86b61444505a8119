#include "protocol/hello.hpp"

#include <array>

#include "json/reader.hpp"
#include "protocol/detail/record_reader.hpp"

namespace qb::protocol {
namespace detail {

// Every limit defaults on its own, in both forms; bad values are errors, never defaults.
template <>
struct RecordTraits<Thresholds> {
  static constexpr std::string_view kName = "a Thresholds";
  static constexpr std::array<FieldSpec, 7> kFields{{
      {"n_plus_one", false, true},
      {"slow_sql_ms", false, true},
      {"long_transaction_ms", false, true},
      {"slow_http_ms", false, true},
      {"n_plus_one_min_ms", false, true},
      {"queue_wait_ms", false, true},
      {"large_result_rows", false, true},
  }};
  template <class Src>
  static bool read(Src& s, typename Src::Slot at, Thresholds& r, int field) {
    switch (field) {
      case 0: return s.i64(at, r.n_plus_one);
      case 1: return s.i64(at, r.slow_sql_ms);
      case 2: return s.i64(at, r.long_transaction_ms);
      case 3: return s.i64(at, r.slow_http_ms);
      case 4: return s.i64(at, r.n_plus_one_min_ms);
      case 5: return s.i64(at, r.queue_wait_ms);
      case 6: return s.i64(at, r.large_result_rows);
    }
    return false;
  }
};

// `max_traces` may be absent from the object but its position must be there (null allowed) in the
// array form; a missing `thresholds` gives the defaults in both.
template <>
struct RecordTraits<Hello> {
  static constexpr std::string_view kName = "a Hello";
  static constexpr std::array<FieldSpec, 3> kFields{{
      {"protocol", true, false},
      {"max_traces", false, false},
      {"thresholds", false, true},
  }};
  template <class Src>
  static bool read(Src& s, typename Src::Slot at, Hello& r, int field) {
    switch (field) {
      case 0: return s.u64(at, r.protocol);
      case 1: return s.opt_i64(at, r.max_traces);
      case 2: return read_record(s, at, r.thresholds);
    }
    return false;
  }
};

}  // namespace detail

std::expected<Hello, json::Error> read_hello(std::string_view line) {
  json::Reader reader(line, json::kDefaultDepth);
  detail::TextSource source(reader);
  Hello hello;
  if (!detail::read_record(source, {}, hello) || !reader.finish()) return std::unexpected(reader.take_error());
  return hello;
}

}  // namespace qb::protocol
