/*
 * Describes each trace record to a generic record reader and runs that reader on JSON text or on a
 * parsed value. Each RecordTraits specialisation pairs a field table with a function that stores
 * the field of a given index. Both sources go through the same tables, so a changed field changes
 * for both. Nested spans, logs, links and issues return to read_record with their own traits.
 */
#include "protocol/trace_reader.hpp"

#include <array>
#include <utility>

#include "json/reader.hpp"
#include "protocol/detail/record_reader.hpp"

namespace qb::protocol {
namespace detail {

// Field tables, in declaration order (= the order of the array form and of missing-field reports).
// {key, required in the object form, may be missing past the end of the array form}

template <>
struct RecordTraits<Span> {
  static constexpr std::string_view kName = "a Span";
  // Five values are the shortest array form: parent_id may be missing, but kind, name and start
  // behind it may not. Fields left out keep the defaults of Span, such as duration 0 and status
  // "ok".
  static constexpr std::array<FieldSpec, 8> kFields{{
      {"id", true, false},
      {"parent_id", false, true},
      {"kind", true, false},
      {"name", true, false},
      {"start", true, false},
      {"duration", false, true},
      {"status", false, true},
      {"attrs", false, true},
  }};
  template <class Src>
  static bool read(Src& s, typename Src::Slot at, Span& r, int field) {
    // The case numbers are positions in kFields. Inserting a field in the table shifts every case
    // after it, so both must change together.
    switch (field) {
      case 0: return s.text(at, r.id);
      case 1: return s.opt_text(at, r.parent_id);
      case 2: return s.text(at, r.kind);
      case 3: return s.text(at, r.name);
      case 4: return s.i64(at, r.start);
      case 5: return s.i64(at, r.duration);
      case 6: return s.text(at, r.status);
      case 7: return s.attrs(at, r.attrs);
    }
    return false;
  }
};

template <>
struct RecordTraits<Log> {
  // The shortest array form has five values, as in [7,"info","app","hi",null]; only attrs can be
  // left off.
  static constexpr std::string_view kName = "a Log";
  // `exception` may be null but not missing in the array form.
  static constexpr std::array<FieldSpec, 6> kFields{{
      {"time", true, false},
      {"level", true, false},
      {"logger", true, false},
      {"message", true, false},
      {"exception", false, false},
      {"attrs", false, true},
  }};
  template <class Src>
  static bool read(Src& s, typename Src::Slot at, Log& r, int field) {
    switch (field) {
      case 0: return s.i64(at, r.time);
      case 1: return s.text(at, r.level);
      case 2: return s.text(at, r.logger);
      case 3: return s.text(at, r.message);
      case 4: return s.opt_text(at, r.exception);
      case 5: return s.attrs(at, r.attrs);
    }
    return false;
  }
};

template <>
struct RecordTraits<Link> {
  static constexpr std::string_view kName = "a Link";
  static constexpr std::array<FieldSpec, 3> kFields{{
      {"kind", true, false},
      {"trace_id", true, false},
      {"span_id", true, false},
  }};
  template <class Src>
  static bool read(Src& s, typename Src::Slot at, Link& r, int field) {
    switch (field) {
      case 0: return s.text(at, r.kind);
      case 1: return s.text(at, r.trace_id);
      case 2: return s.text(at, r.span_id);
    }
    return false;
  }
};

template <>
struct RecordTraits<Issue> {
  // An issue array needs at least six values. With five the missing hint is a wrong-length error,
  // while count and span_ids fall back to 0 and an empty list.
  static constexpr std::string_view kName = "an Issue";
  // `culprit` and `hint` may be null but not missing in the array form.
  static constexpr std::array<FieldSpec, 8> kFields{{
      {"fingerprint", true, false},
      {"fingerprint_version", true, false},
      {"kind", true, false},
      {"title", true, false},
      {"culprit", false, false},
      {"hint", false, false},
      {"count", false, true},
      {"span_ids", false, true},
  }};
  template <class Src>
  static bool read(Src& s, typename Src::Slot at, Issue& r, int field) {
    switch (field) {
      case 0: return s.text(at, r.fingerprint);
      case 1: return s.i64(at, r.fingerprint_version);
      case 2: return s.text(at, r.kind);
      case 3: return s.text(at, r.title);
      case 4: return s.opt_text(at, r.culprit);
      case 5: return s.opt_text(at, r.hint);
      case 6: return s.i64(at, r.count);
      case 7:
        return s.list(at, r.span_ids, [&](typename Src::Slot el, std::string& id) { return s.text(el, id); });
    }
    return false;
  }
};

template <>
struct RecordTraits<Trace> {
  static constexpr std::string_view kName = "a Trace";
  static constexpr std::array<FieldSpec, 12> kFields{{
      {"id", true, false},
      {"kind", true, false},
      {"name", true, false},
      {"start", true, false},
      {"duration", false, true},
      {"status", false, true},
      {"attrs", false, true},
      {"spans", false, true},
      {"logs", false, true},
      {"errors", false, true},
      {"links", false, true},
      {"issues", false, true},
  }};
  template <class Src>
  static bool read(Src& s, typename Src::Slot at, Trace& r, int field) {
    using Slot = typename Src::Slot;
    switch (field) {
      case 0: return s.text(at, r.id);
      case 1: return s.text(at, r.kind);
      case 2: return s.text(at, r.name);
      case 3: return s.i64(at, r.start);
      case 4: return s.i64(at, r.duration);
      // Read as plain text, not optional text: the key may be left out, but null is a wrong type.
      case 5: return s.text(at, r.status);
      case 6: return s.attrs(at, r.attrs);
      // Elements are read with the same source as the trace, so an error inside a span is found
      // where the entry points take it from.
      case 7: return s.list(at, r.spans, [&](Slot el, Span& x) { return read_record(s, el, x); });
      case 8: return s.list(at, r.logs, [&](Slot el, Log& x) { return read_record(s, el, x); });
      case 9: return s.list(at, r.errors, [&](Slot el, json::Value& x) { return s.any(el, x); });
      case 10: return s.list(at, r.links, [&](Slot el, Link& x) { return read_record(s, el, x); });
      case 11: return s.list(at, r.issues, [&](Slot el, Issue& x) { return read_record(s, el, x); });
    }
    return false;
  }
};

}  // namespace detail

std::expected<Trace, json::Error> trace_from_slice(std::string_view text) {
  json::Reader reader(text, json::kDefaultDepth);
  detail::TextSource source(reader);
  Trace trace;
  // finish() runs only after a good read and refuses anything but white space behind the document.
  // Either failure leaves its error in the reader, so one take_error() serves both. The slot is
  // empty because for text the reader's own position tells what comes next.
  if (!detail::read_record(source, {}, trace) || !reader.finish()) return std::unexpected(reader.take_error());
  return trace;
}

bool read_trace(json::Reader& reader, Trace& out) {
  detail::TextSource source(reader);
  // No finish() here, since more text may follow this record.
  return detail::read_record(source, {}, out);
}

std::expected<Trace, json::Error> trace_from_value(json::Value value) {
  detail::ValueSource source;
  Trace trace;
  // The source works through a pointer to the by-value parameter, which lives until the return, so
  // parts can be moved out of it. With no text reader involved, the error comes from the source.
  if (!detail::read_record(source, &value, trace)) return std::unexpected(source.take_error());
  return trace;
}

}  // namespace qb::protocol
