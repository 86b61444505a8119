#include "otlp/decode/decode_request.hpp"

#include "base/ascii.hpp"
#include "json/reader.hpp"
#include "otlp/decode/gunzip.hpp"
#include "otlp/decode/json_reader.hpp"
#include "otlp/decode/protobuf.hpp"

namespace qb::otlp {
namespace {

std::vector<ResourceSpans> from_json_document(const json::Value& document) {
  std::vector<ResourceSpans> out;
  const json::Object* top = document.as_object();
  if (top == nullptr) return out;
  const json::Value* member = top->find("resourceSpans");
  if (member == nullptr) member = top->find("resource_spans");
  const json::Array* array = member != nullptr ? member->as_array() : nullptr;
  if (array == nullptr) return out;
  out.reserve(array->size());
  for (const json::Value& element : *array) out.push_back(resource_spans_from_json(element));
  return out;
}

}  // namespace

bool is_gzip_encoding(std::optional<std::string_view> value) {
  return value && base::equals_ignoring_ascii_case(*value, "gzip");
}

bool is_json_content(std::optional<std::string_view> value) {
  return value && base::all_visible_ascii(*value) && value->starts_with("application/json");
}

std::expected<std::vector<ResourceSpans>, DecodeFailure> decode_request(const RequestHeaders& headers,
                                                                        std::string_view body) {
  std::string inflated;
  std::string_view data = body;
  if (is_gzip_encoding(headers.content_encoding)) {
    auto gunzipped = gunzip_first_member(body, kMaxBodyBytes);
    if (!gunzipped) {
      // Data that expands past the limit is refused like a body over it: decoding only its first
      // 64 MiB could cut a protobuf request at a field boundary and drop spans behind a 200.
      if (gunzipped.error().kind == GunzipError::Kind::kTooLarge) {
        return std::unexpected(DecodeFailure{DecodeFailure::Kind::kTooLarge, std::string(kBodyTooLargeText)});
      }
      return std::unexpected(DecodeFailure{DecodeFailure::Kind::kBadRequest, "gzip: " + gunzipped.error().message});
    }
    inflated = std::move(*gunzipped);
    data = inflated;
  }

  if (is_json_content(headers.content_type)) {
    auto document = json::parse(data);
    if (!document) {
      return std::unexpected(DecodeFailure{DecodeFailure::Kind::kBadRequest, "JSON: " + document.error().message});
    }
    return from_json_document(*document);
  }
  auto request = decode_export_request(data);
  if (!request) {
    return std::unexpected(DecodeFailure{DecodeFailure::Kind::kBadRequest, "protobuf: " + request.error().text()});
  }
  return std::move(request->resource_spans);
}

}  // namespace qb::otlp
