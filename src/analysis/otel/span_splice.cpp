#include "analysis/otel/span_splice.hpp"

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "analysis/otel/compact_text.hpp"
#include "analysis/otel/otel_to_span.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"

// Two phases, so that a document the splice cannot vouch for is left untouched: the first walks
// the whole text once, checking its compact form and the agreement of text and typed trace, and
// records where each "otel" span entry and its members lie; only then does the second map those
// spans and write the new text, which can no longer fail.

namespace qb::analysis::otel {
namespace {

constexpr std::size_t kNpos = std::string_view::npos;
constexpr std::string_view kOtelKind = "otel";

// A member of a span entry: its key and the bytes of its value.
struct Member {
  std::string_view key;
  std::string_view value;
};

// The scalar fields that a Trace and a Span share, as their value bytes (empty when absent).
struct ScalarFields {
  std::string_view id, parent_id, kind, name, start, duration, status, attrs;

  void note(std::string_view key, std::string_view value) {
    if (key == "id") id = value;
    else if (key == "parent_id") parent_id = value;
    else if (key == "kind") kind = value;
    else if (key == "name") name = value;
    else if (key == "start") start = value;
    else if (key == "duration") duration = value;
    else if (key == "status") status = value;
    else if (key == "attrs") attrs = value;
  }
};

// An "otel" span entry: its bytes, its members in `members`, and its place in the typed spans.
struct OtelEntry {
  std::size_t begin = 0;
  std::size_t end = 0;
  std::size_t first_member = 0;
  std::size_t member_count = 0;
  std::size_t span = 0;
};

// Whether the string value `raw` (quotes included) decodes to `want`.
bool string_equals(std::string_view raw, std::string_view want) {
  if (raw.size() < 2 || raw.front() != '"') return false;
  const std::string_view inner = raw.substr(1, raw.size() - 2);
  if (inner.find('\\') == kNpos) return inner == want;
  json::Reader reader(raw);
  std::string_view decoded;
  return reader.read_string_view(decoded) && decoded == want;
}

// Whether `raw` is an integer that reads as `want` (the reader's signed 64-bit fields).
bool int_equals(std::string_view raw, std::int64_t want) {
  std::int64_t value = 0;
  const char* end = raw.data() + raw.size();
  const auto [p, ec] = std::from_chars(raw.data(), end, value);
  return ec == std::errc() && p == end && value == want;
}

// The fields that every Trace and Span has, against their typed values. Required keys must be
// there; an absent optional one must have left its default.
bool agrees(const ScalarFields& f, std::string_view id, std::string_view kind, std::string_view name,
            std::int64_t start, std::int64_t duration, std::string_view status) {
  if (f.id.empty() || f.kind.empty() || f.name.empty() || f.start.empty()) return false;
  return string_equals(f.id, id) && string_equals(f.kind, kind) && string_equals(f.name, name) &&
         int_equals(f.start, start) && (f.duration.empty() ? duration == 0 : int_equals(f.duration, duration)) &&
         (f.status.empty() ? status == protocol::kDefaultStatus : string_equals(f.status, status));
}

bool span_agrees(const ScalarFields& f, const protocol::Span& span) {
  if (!agrees(f, span.id, span.kind, span.name, span.start, span.duration, span.status)) return false;
  if (f.parent_id.empty() || f.parent_id == "null") return !span.parent_id;
  return span.parent_id && string_equals(f.parent_id, *span.parent_id);
}

// The first phase over the value of "spans" at `pos`: each element must be a compact span object
// that agrees with the typed span of its index. Returns the position past the array, or npos.
std::size_t walk_spans(std::string_view text, std::size_t pos, const std::vector<protocol::Span>& spans,
                       std::vector<Member>& members, std::vector<OtelEntry>& entries) {
  constexpr int kSpanDepth = 3;  // the document, its "spans" array, the span object
  if (pos >= text.size() || text[pos] != '[') return kNpos;
  std::size_t i = pos + 1;
  if (i < text.size() && text[i] == ']') return spans.empty() ? i + 1 : kNpos;
  for (std::size_t index = 0;; ++index) {
    if (index >= spans.size() || i >= text.size() || text[i] != '{') return kNpos;
    const std::size_t begin = i;
    const std::size_t first_member = members.size();
    ScalarFields fields;
    ++i;
    if (i < text.size() && text[i] == '}') return kNpos;  // no id: not a span the decoder read
    std::string_view previous;
    for (;;) {
      std::string_view key;
      i = compact_key_end(text, i, key);
      if (i == kNpos || (members.size() > first_member && key <= previous)) return kNpos;
      previous = key;
      const std::size_t value_end = compact_value_end(text, i, kSpanDepth);
      if (value_end == kNpos || value_end >= text.size()) return kNpos;
      const std::string_view value = text.substr(i, value_end - i);
      members.push_back({key, value});
      fields.note(key, value);
      i = value_end + 1;
      if (text[value_end] == '}') break;
      if (text[value_end] != ',') return kNpos;
    }
    if (!span_agrees(fields, spans[index])) return kNpos;
    if (spans[index].kind == kOtelKind) {
      entries.push_back({begin, i, first_member, members.size() - first_member, index});
    } else {
      members.resize(first_member);
    }
    if (i >= text.size()) return kNpos;
    if (text[i] == ']') return index + 1 == spans.size() ? i + 1 : kNpos;
    if (text[i] != ',') return kNpos;
    ++i;
  }
}

// Appends `"key":` after a comma when the object already has a member. Keys here never need
// escapes: they are the text's own (checked escape-free) or the four written below.
void append_key(std::string& out, bool& first, std::string_view key) {
  if (!first) out += ',';
  first = false;
  out += '"';
  out += key;
  out += "\":";
}

// The second phase for one entry: maps the typed span as map_span_entry maps the parsed one, and
// writes the entry with its members merged in key order with the ones the mapping sets.
void splice_entry(const OtelEntry& entry, const std::vector<Member>& all_members,
                  protocol::Span& span, std::string& out) {
  const Member* members = all_members.data() + entry.first_member;
  const Member* const members_end = members + entry.member_count;
  bool attrs_is_object = false;
  for (const Member* m = members; m != members_end; ++m) {
    if (m->key == "attrs") attrs_is_object = m->value.front() == '{';
  }
  static const json::Object kNoAttrs;
  const json::Object& attrs = attrs_is_object ? span.attrs : kNoAttrs;

  // As in the full rewrite: when no convention applies, a span with a name and attributes only
  // changes kind; one without attributes of object type gets the fallback's name and attributes.
  std::optional<MappedSpan> mapped = convention_span(span.name, attrs);
  if (!mapped && !attrs_is_object) mapped = otel_to_span(span.name, attrs);
  std::optional<json::Value> new_attrs;
  if (mapped) new_attrs.emplace(std::move(mapped->attrs));
  const std::string_view new_kind = mapped ? std::string_view(mapped->kind) : std::string_view("function");

  // The keys the mapping sets, in byte order; each is written when `set`.
  enum Slot { kAttrs, kKind, kName, kStatus, kSlots };
  static constexpr std::string_view kSlotKeys[kSlots] = {"attrs", "kind", "name", "status"};
  const bool set[kSlots] = {mapped.has_value(), true, mapped.has_value(), mapped && mapped->error};
  auto append_slot = [&](int slot) {
    switch (slot) {
      case kAttrs: json::append_compact(out, *new_attrs); break;
      case kKind: json::append_string(out, new_kind); break;
      case kName: json::append_string(out, mapped->name); break;
      default: out += "\"error\""; break;
    }
  };

  out += '{';
  bool first = true;
  int slot = 0;
  for (const Member* m = members; m != members_end; ++m) {
    for (; slot < kSlots && kSlotKeys[slot] < m->key; ++slot) {
      if (!set[slot]) continue;
      append_key(out, first, kSlotKeys[slot]);
      append_slot(slot);
    }
    append_key(out, first, m->key);
    if (slot < kSlots && kSlotKeys[slot] == m->key) {
      if (set[slot]) {
        append_slot(slot);
      } else {
        out += m->value;
      }
      ++slot;
    } else {
      out += m->value;
    }
  }
  for (; slot < kSlots; ++slot) {
    if (!set[slot]) continue;
    append_key(out, first, kSlotKeys[slot]);
    append_slot(slot);
  }
  out += '}';

  // The typed span now reads as the text written for it.
  span.kind = std::string(new_kind);
  if (!mapped) return;
  span.name = std::move(mapped->name);
  span.attrs = std::move(*new_attrs->as_object());
  if (mapped->error) span.status = "error";
}

}  // namespace

bool splice_mapped_spans(protocol::ReceivedTrace& received) {
  const std::string_view text = received.json;
  protocol::Trace& trace = received.trace;
  if (text.size() < 2 || text[0] != '{' || text[1] == '}') return false;

  std::vector<Member> members;
  std::vector<OtelEntry> entries;
  members.reserve(trace.spans.size() * 12);
  entries.reserve(trace.spans.size());
  ScalarFields fields;
  bool has_spans = false;
  std::size_t i = 1;
  std::string_view previous;
  for (bool first = true;; first = false) {
    std::string_view key;
    i = compact_key_end(text, i, key);
    if (i == kNpos || (!first && key <= previous)) return false;
    previous = key;
    const std::size_t value_end =
        key == "spans" ? walk_spans(text, i, trace.spans, members, entries) : compact_value_end(text, i, 1);
    if (value_end == kNpos || value_end >= text.size()) return false;
    has_spans |= key == "spans";
    fields.note(key, text.substr(i, value_end - i));
    i = value_end + 1;
    if (text[value_end] == '}') break;
    if (text[value_end] != ',') return false;
  }
  if (i != text.size() || !has_spans || entries.empty()) return false;
  if (!agrees(fields, trace.id, trace.kind, trace.name, trace.start, trace.duration, trace.status)) return false;

  // Mapped spans carry a few more attributes than the exporter's: a quarter more room spares the
  // string's doublings.
  std::string out;
  out.reserve(text.size() + text.size() / 4);
  std::size_t copied = 0;
  for (const OtelEntry& entry : entries) {
    out.append(text.substr(copied, entry.begin - copied));
    splice_entry(entry, members, trace.spans[entry.span], out);
    copied = entry.end;
  }
  out.append(text.substr(copied));
  received.json = std::move(out);
  return true;
}

}  // namespace qb::analysis::otel
