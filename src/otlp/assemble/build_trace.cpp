/*
 * Writes one trace document as JSON text from a local root and the spans grouped with it.
 * append_trace first renders the root's own span entry into the scratch text and parses it back,
 * then derives the rest from it: the shape comes first because it steers the name and the
 * attributes, and the failure check reads the finished attributes. Error records and span entries
 * follow in two passes over the group. build_trace wraps the same path for callers that hold span
 * ids and want a JSON value.
 */
#include "otlp/assemble/build_trace.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <optional>

#include "json/reader.hpp"
#include "json/writer.hpp"
#include "otlp/assemble/detail/attr_lookup.hpp"
#include "otlp/assemble/span_entry.hpp"

namespace qb::otlp {
namespace {

using detail::first_text;
using detail::text_attr;

std::string_view before_query(std::string_view text) { return text.substr(0, text.find('?')); }

struct Shape {
  std::string_view kind;  // "http", "rpc", "task" or "command"
  std::string_view role;  // "web", "worker" or "command"
};

// The order of the tests decides mixed roots. For a server (2) a method wins over rpc.system, that
// wins over messaging, and a server with none of these still counts as http. A consumer (5) is a
// task without further proof; other kinds are tasks only when the operation is process or receive,
// compared with case.
Shape shape_of(std::int32_t root_kind, const json::Object& root_attrs, bool has_method) {
  const std::string* operation = first_text(root_attrs, {"messaging.operation.type", "messaging.operation"});
  const bool processes_messages = operation != nullptr && (*operation == "process" || *operation == "receive");
  if (root_kind == 2) {
    if (has_method) return {"http", "web"};
    if (text_attr(root_attrs, "rpc.system") != nullptr) return {"rpc", "web"};
    if (processes_messages) return {"task", "worker"};
    return {"http", "web"};
  }
  if (root_kind == 5 || processes_messages) return {"task", "worker"};
  return {"command", "command"};
}

// The root's own name stands in whenever a part is missing, such as an http root with a method but
// no target, or an rpc root without its method. GET with /a?b gives GET /a.
std::string document_name(const Shape& shape, const json::Object& root_attrs, const std::string* method,
                          const std::string& root_name) {
  if (shape.kind == "http" && method != nullptr) {
    if (const std::string* target = first_text(root_attrs, {"http.route", "url.path", "http.target"})) {
      return fmt::format("{} {}", *method, before_query(*target));
    }
  } else if (shape.kind == "rpc") {
    const std::string* service = text_attr(root_attrs, "rpc.service");
    const std::string* rpc_method = text_attr(root_attrs, "rpc.method");
    if (service != nullptr && rpc_method != nullptr) return fmt::format("{}/{}", *service, *rpc_method);
  }
  return root_name;
}

json::Object document_attrs(Uint128 trace_id, const SpanRecord& root, const Shape& shape,
                            const json::Object& root_attrs) {
  json::Object attrs;
  const SpanResource& resource = *root.scope->resource;
  attrs.set("service.name", resource.service);
  attrs.set("service.role", json::Value(shape.role));
  for (const auto& [key, value] : resource.copied) attrs.set(key, value);
  if (shape.kind == "rpc") {
    copy_first(attrs, root_attrs, "rpc.system", {"rpc.system"});
    copy_first(attrs, root_attrs, "rpc.service", {"rpc.service"});
    copy_first(attrs, root_attrs, "rpc.method", {"rpc.method"});
    copy_first(attrs, root_attrs, "rpc.grpc.status_code", {"rpc.grpc.status_code"});
    copy_first(attrs, root_attrs, "user.id", {"enduser.id", "user.id"});
  } else if (shape.kind == "http") {
    // Copied whatever its type, unlike the name's method, which has to be a text: a numeric
    // http.request.method of 7 is stored as 7 while the name uses http.method.
    copy_first(attrs, root_attrs, "http.method", {"http.request.method", "http.method", "rpc.method"});
    copy_first(attrs, root_attrs, "http.route", {"http.route", "rpc.service"});
    copy_first(attrs, root_attrs, "http.status_code", {"http.response.status_code", "http.status_code"});
    copy_first(attrs, root_attrs, "user.id", {"enduser.id", "user.id"});
    if (const std::string* path = first_text(root_attrs, {"url.path", "http.target"})) {
      attrs.set("http.path", json::Value(before_query(*path)));
    }
  } else if (shape.kind == "task") {
    copy_first(attrs, root_attrs, "task.system", {"messaging.system"});
    copy_first(attrs, root_attrs, "task.queue", {"messaging.destination.name", "messaging.source.name"});
    copy_first(attrs, root_attrs, "messaging.system", {"messaging.system"});
    copy_first(attrs, root_attrs, "server.address", {"server.address"});
    copy_first(attrs, root_attrs, "server.port", {"server.port"});
  }
  attrs.set("w3c.trace_id", fmt::format("{:016x}{:016x}", high_u64(trace_id), low_u64(trace_id)));
  // Every byte of a parent id with any non-zero byte, whatever its length.
  if (root.parent_is_id && root.parent != 0) {
    attrs.set("w3c.parent_span_id", fmt::format("{:016x}", root.parent));
  } else if (!root.parent_hex().empty()) {
    // An id that is not eight bytes long keeps its own length: the bytes 00 00 02 give 000002.
    attrs.set("w3c.parent_span_id", json::Value(root.parent_hex()));
  }
  return attrs;
}

// A 5xx status code as an integer (not a float or a text).
bool http_failed(const json::Object& attrs) {
  // Read from the document's attributes, where document_attrs has already merged the newer and the
  // older status name into one key.
  const json::Value* code = attrs.find("http.status_code");
  const std::optional<std::int64_t> n = code != nullptr ? code->as_int64() : std::nullopt;
  return n && *n >= 500;
}

const json::Value& member_of(const json::Value& value, std::string_view key) {
  // Static so that the returned reference stays valid when the member is missing; a lookup after a
  // failed parse then reads as null.
  static const json::Value kNull;
  const json::Value* found = value.find(key);
  return found != nullptr ? *found : kNull;
}

}  // namespace

void copy_first(json::Object& attrs, const json::Object& root_attrs, std::string_view destination,
                std::initializer_list<std::string_view> sources) {
  for (const std::string_view source : sources) {
    if (const json::Value* v = root_attrs.find(source)) {
      attrs.set(std::string(destination), *v);
      return;
    }
  }
}

void append_trace(std::string& out, Uint128 trace_id, GroupSpan root_span, std::span<const GroupSpan> group,
                  DocumentScratch& scratch) {
  const SpanRecord& root = *root_span.record;
  const std::uint64_t root_id = root_span.id;
  // The root's entry read back: its attributes (the span's own, with the few set over them, which
  // no rule below reads), name, times and status.
  scratch.text.clear();
  append_span_entry(scratch.text, root, std::nullopt);
  auto parsed_entry = json::parse(scratch.text);
  const json::Value entry = parsed_entry ? std::move(*parsed_entry) : json::Value();
  static const json::Object kNoAttributes;
  // This pointer reaches into `entry`, and so do `method`, `status` and the root's name below, so
  // `entry` must stay unchanged until the document is finished.
  const json::Object* root_attrs_found = member_of(entry, "attrs").as_object();
  const json::Object& root_attrs = root_attrs_found != nullptr ? *root_attrs_found : kNoAttributes;
  const std::string* root_name = member_of(entry, "name").as_string();

  const std::string* method = first_text(root_attrs, {"http.request.method", "http.method"});
  const Shape shape = shape_of(root.kind, root_attrs, method != nullptr);
  const json::Object attrs = document_attrs(trace_id, root, shape, root_attrs);
  const std::string* status = member_of(entry, "status").as_string();
  const bool failed = (status != nullptr && *status == "error") || http_failed(attrs);

  // The literals spell the keys in sorted order by hand, from attrs to status; a new member
  // belongs at its sorted place.
  out += "{\"attrs\":";
  json::append_compact(out, json::Value(attrs));
  out += ",\"duration\":";
  json::append_compact(out, member_of(entry, "duration"));

  // The error records of every span of the group, the root's too, in the group's order.
  out += ",\"errors\":[";
  bool first = true;
  std::string id;
  for (const GroupSpan& span : group) {
    // Skipped before the comma is written, or a span without errors would leave an empty slot in
    // the array.
    if (span.record->errors_size == 0) continue;
    if (!first) out += ',';
    first = false;
    if (span.id == root_id) {
      append_error_records(out, *span.record, std::nullopt);
    } else {
      id.clear();
      append_span_entry_id(id, trace_id, span.id);
      append_error_records(out, *span.record, id);
    }
  }
  out += "],\"id\":\"";
  // Uses the low half of the trace id, while entry ids use the other half, so a client root's
  // entry gets a different id from its document as long as the halves differ.
  append_base32_id(out, join_u64(low_u64(trace_id), root_id));
  out += "\",\"issues\":[],\"kind\":\"";
  out += shape.kind;
  out += "\",\"links\":[],\"logs\":[],\"name\":";
  json::append_string(out, document_name(shape, root_attrs, method, root_name != nullptr ? *root_name : std::string()));

  // Server, consumer, internal and unspecified roots are the document itself; a client or producer
  // root (a call whose caller's spans have not arrived) is also one of its entries.
  const bool root_is_entry = root.kind == 3 || root.kind == 4;
  scratch.entries.clear();
  for (const GroupSpan& span : group) {
    if (span.id == root_id && !root_is_entry) continue;
    // Points into `group`, so the entries are good only during this call; the next call clears
    // them before use.
    scratch.entries.emplace_back(span.record->start, &span);
  }
  // By start; a start in microseconds always fits a signed 64-bit integer, so no entry sorts first
  // for want of one.
  std::stable_sort(scratch.entries.begin(), scratch.entries.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  out += ",\"spans\":[";
  for (std::size_t i = 0; i < scratch.entries.size(); ++i) {
    if (i != 0) out += ',';
    const SpanRecord& record = *scratch.entries[i].second->record;
    // A span right under a root that is not among the entries is a top-level entry.
    if (record.parent_is_id && (root_is_entry || record.parent != root_id)) {
      // Named even when the parent's span is not in the group, so an entry may point at an id the
      // document does not list.
      id.clear();
      append_span_entry_id(id, trace_id, record.parent);
      append_span_entry(out, record, id);
    } else {
      append_span_entry(out, record, std::nullopt);
    }
  }
  out += "],\"start\":";
  json::append_compact(out, member_of(entry, "start"));
  out += failed ? ",\"status\":\"error\"}" : ",\"status\":\"ok\"}";
}

json::Value build_trace(Uint128 trace_id, const SpanRecord& root, std::uint64_t root_id,
                        std::span<const std::uint64_t> group, const SpanMap& spans) {
  std::vector<GroupSpan> spans_of_group;
  // Keeps the caller's order, which decides the order of errors and of entries with equal starts.
  for (const std::uint64_t id : group) spans_of_group.push_back(GroupSpan{id, &spans.at(id)});
  std::string text;
  DocumentScratch scratch;
  // append_trace knows the root by its id alone, so root_id must be the id under which `group`
  // lists it.
  append_trace(text, trace_id, GroupSpan{root_id, &root}, spans_of_group, scratch);
  auto value = json::parse(text);
  return value ? std::move(*value) : json::Value();
}

}  // namespace qb::otlp
