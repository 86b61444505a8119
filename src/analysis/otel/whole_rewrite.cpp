#include "analysis/otel/whole_rewrite.hpp"

#include <optional>
#include <string>
#include <utility>

#include "analysis/otel/otel_to_span.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "protocol/trace_reader.hpp"

namespace qb::analysis::otel {
namespace {

constexpr std::string_view kOtelKind = "otel";

// Rewrites one span entry in place when it is an object of kind "otel"; leaves anything else.
void map_span_entry(json::Value& entry) {
  json::Object* span = entry.as_object();
  if (span == nullptr) return;
  const json::Value* kind = span->find("kind");
  if (kind == nullptr || kind->as_string() == nullptr || *kind->as_string() != kOtelKind) return;

  const json::Value* name_value = span->find("name");
  const std::string name = name_value != nullptr && name_value->as_string() != nullptr ? *name_value->as_string() : "";
  const json::Value* attrs_value = span->find("attrs");
  static const json::Object kNoAttrs;
  const json::Object& attrs =
      attrs_value != nullptr && attrs_value->as_object() != nullptr ? *attrs_value->as_object() : kNoAttrs;

  std::optional<MappedSpan> mapped = convention_span(name, attrs);
  if (!mapped) {
    // The fallback keeps the name and attributes: only the kind changes, and the span's own values
    // stay where they are rather than being copied over themselves. A name or attributes of the
    // wrong type (or none) are written as the fallback gives them, as for any other mapping.
    if (name_value == nullptr || name_value->as_string() == nullptr || attrs_value == nullptr ||
        attrs_value->as_object() == nullptr) {
      mapped = otel_to_span(name, attrs);
    } else {
      span->set("kind", json::Value("function"));
      return;
    }
  }
  span->set("kind", json::Value(std::move(mapped->kind)));
  span->set("name", json::Value(std::move(mapped->name)));
  span->set("attrs", json::Value(std::move(mapped->attrs)));
  if (mapped->error) span->set("status", json::Value("error"));
}

}  // namespace

void rewrite_whole_document(protocol::ReceivedTrace& received) {
  auto root = json::parse(received.json);
  if (!root) return;
  if (json::Value* spans = root->find("spans")) {
    if (json::Array* entries = spans->as_array()) {
      for (json::Value& entry : *entries) map_span_entry(entry);
    }
  }

  // The text is written first so that the reader can take the root over instead of copying every
  // value of it (a copy costs as much as the parse). Mapped spans carry a few more attributes than
  // the exporter's: room for a quarter more than the text received spares the string's doublings,
  // each a copy of all that was written so far.
  std::string text;
  text.reserve(received.json.size() + received.json.size() / 4);
  json::append_compact(text, *root);
  auto trace = protocol::trace_from_value(std::move(*root));
  if (!trace) return;
  received.trace = std::move(*trace);
  received.json = std::move(text);
}

}  // namespace qb::analysis::otel
