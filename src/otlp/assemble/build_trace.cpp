#include "otlp/assemble/build_trace.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <limits>
#include <optional>
#include <string>

#include "otlp/assemble/attribute_value.hpp"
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

std::string document_name(const Shape& shape, const json::Object& root_attrs, const std::string* method,
                          const OtlpSpan& root) {
  if (shape.kind == "http" && method != nullptr) {
    if (const std::string* target = first_text(root_attrs, {"http.route", "url.path", "http.target"})) {
      return fmt::format("{} {}", *method, before_query(*target));
    }
  } else if (shape.kind == "rpc") {
    const std::string* service = text_attr(root_attrs, "rpc.service");
    const std::string* rpc_method = text_attr(root_attrs, "rpc.method");
    if (service != nullptr && rpc_method != nullptr) return fmt::format("{}/{}", *service, *rpc_method);
  }
  return root.name;
}

json::Object document_attrs(Uint128 trace_id, const SpanRecord& root, const Shape& shape,
                            const json::Object& root_attrs) {
  json::Object attrs;
  const json::Object& resource = *root.resource;
  const std::string* service = text_attr(resource, "service.name");
  attrs.set("service.name", service != nullptr ? *service : std::string("unknown_service"));
  attrs.set("service.role", json::Value(shape.role));
  for (const std::string_view key :
       {"telemetry.sdk.language", "process.runtime.name", "process.runtime.version", "service.version"}) {
    if (const json::Value* v = resource.find(key)) attrs.set(std::string(key), *v);
  }
  if (shape.kind == "rpc") {
    copy_first(attrs, root_attrs, "rpc.system", {"rpc.system"});
    copy_first(attrs, root_attrs, "rpc.service", {"rpc.service"});
    copy_first(attrs, root_attrs, "rpc.method", {"rpc.method"});
    copy_first(attrs, root_attrs, "rpc.grpc.status_code", {"rpc.grpc.status_code"});
    copy_first(attrs, root_attrs, "user.id", {"enduser.id", "user.id"});
  } else if (shape.kind == "http") {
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
  const std::string& parent = root.span.parent_span_id;
  if (std::any_of(parent.begin(), parent.end(), [](char c) { return c != '\0'; })) {
    attrs.set("w3c.parent_span_id", hex_bytes(parent));
  }
  return attrs;
}

// A 5xx status code as an integer (not a float or a text).
bool http_failed(const json::Object& attrs) {
  const json::Value* code = attrs.find("http.status_code");
  const std::optional<std::int64_t> n = code != nullptr ? code->as_int64() : std::nullopt;
  return n && *n >= 500;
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

json::Value build_trace(Uint128 trace_id, const SpanRecord& root, std::uint64_t root_id,
                        std::span<const std::uint64_t> group, const SpanMap& spans) {
  const OtlpSpan& root_span = root.span;
  const json::Object root_attrs = attribute_map(root_span.attributes);
  const std::string* method = first_text(root_attrs, {"http.request.method", "http.method"});
  const Shape shape = shape_of(root_span.kind, root_attrs, method != nullptr);
  json::Object attrs = document_attrs(trace_id, root, shape, root_attrs);
  const bool failed = has_error_status(root_span) || http_failed(attrs);

  // Server, consumer, internal and unspecified roots are the document itself; a client or producer
  // root (a call whose caller's spans have not arrived) is also one of its entries.
  const bool root_is_entry = root_span.kind == 3 || root_span.kind == 4;
  std::vector<std::pair<std::uint64_t, json::Value>> entries;  // with the start each is sorted by
  entries.reserve(group.size());
  json::Array errors;
  for (const std::uint64_t id : group) {
    const SpanRecord& record = spans.at(id);
    const bool is_root = id == root_id;
    for (json::Value& error : exception_errors(trace_id, record, is_root, has_error_status(record.span))) {
      errors.push_back(std::move(error));
    }
    if (is_root && !root_is_entry) continue;
    std::optional<std::string> parent;
    const std::string& parent_bytes = record.span.parent_span_id;
    if (parent_bytes.size() == 8) {
      const std::uint64_t parent_id = read_u64(parent_bytes);
      if (root_is_entry || parent_id != root_id) parent = span_entry_id(trace_id, parent_id);
    }
    entries.emplace_back(detail::micros(record.span.start_time_unix_nano),
                         build_span(trace_id, record, std::move(parent)));
  }
  // By start; a start in microseconds always fits a signed 64-bit integer, so no entry sorts first
  // for want of one.
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  json::Array sorted;
  sorted.reserve(entries.size());
  for (auto& entry : entries) sorted.push_back(std::move(entry.second));

  std::vector<json::Object::Member> members;
  members.reserve(12);
  members.emplace_back("attrs", std::move(attrs));
  members.emplace_back("duration", detail::duration_micros(root_span.start_time_unix_nano, root_span.end_time_unix_nano));
  members.emplace_back("errors", std::move(errors));
  members.emplace_back("id", base32_id(join_u64(low_u64(trace_id), root_id)));
  members.emplace_back("issues", json::Array{});
  members.emplace_back("kind", json::Value(shape.kind));
  members.emplace_back("links", json::Array{});
  members.emplace_back("logs", json::Array{});
  members.emplace_back("name", document_name(shape, root_attrs, method, root_span));
  members.emplace_back("spans", std::move(sorted));
  members.emplace_back("start", detail::micros(root_span.start_time_unix_nano));
  members.emplace_back("status", failed ? "error" : "ok");
  return json::Object::from_unsorted(std::move(members));
}

}  // namespace qb::otlp
