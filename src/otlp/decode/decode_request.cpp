/*
 * Turns the body of one trace export request into calls on a span visitor, in two steps: the gzip
 * layer comes off first, then the data is parsed as JSON or protobuf. decode_request chains the
 * two, and a caller that has done the first step itself goes on with decode_inflated. JSON is
 * parsed whole before the first span is visited, so a syntax error reaches the caller with the
 * visitor untouched, while the protobuf decoder gets the visitor along with the data.
 */
#include "otlp/decode/decode_request.hpp"

#include "base/ascii.hpp"
#include "json/reader.hpp"
#include "otlp/decode/gunzip.hpp"
#include "otlp/decode/json_reader.hpp"
#include "otlp/decode/protobuf.hpp"

namespace qb::otlp {
namespace {

// A document of another shape, such as "[]" or "{}", visits nothing and is no failure:
// decode_inflated still returns success.
void visit_json_document(const json::Value& document, SpanVisitor& spans) {
  const json::Object* top = document.as_object();
  if (top == nullptr) return;
  const json::Value* member = top->find("resourceSpans");
  // A member that is present but null counts as found, so
  // {"resourceSpans":null,"resource_spans":[{}]} visits nothing.
  if (member == nullptr) member = top->find("resource_spans");
  const json::Array* array = member != nullptr ? member->as_array() : nullptr;
  if (array == nullptr) return;
  for (const json::Value& element : *array) visit_resource_spans_from_json(element, spans);
}

}  // namespace

bool is_gzip_encoding(std::optional<std::string_view> value) {
  return value && base::equals_ignoring_ascii_case(*value, "gzip");
}

// The check covers the whole value, not only the prefix: one refused byte after "application/json"
// sends the body to the protobuf decoder.
bool is_json_content(std::optional<std::string_view> value) {
  return value && base::all_visible_ascii(*value) && value->starts_with("application/json");
}

std::expected<std::optional<std::string>, DecodeFailure> inflate_body(const RequestHeaders& headers,
                                                                    std::string_view body) {
  // The empty optional tells the caller to go on with its own `body`, which spares a copy of it.
  if (!is_gzip_encoding(headers.content_encoding)) return std::optional<std::string>();
  auto gunzipped = gunzip_first_member(body, kMaxBodyBytes);
  if (!gunzipped) {
    // Data that expands past the limit is refused like a body over it: decoding only its first
    // 64 MiB could cut a protobuf request at a field boundary and drop spans behind a 200.
    if (gunzipped.error().kind == GunzipError::Kind::kTooLarge) {
      return std::unexpected(DecodeFailure{DecodeFailure::Kind::kTooLarge, std::string(kBodyTooLargeText)});
    }
    return std::unexpected(DecodeFailure{DecodeFailure::Kind::kBadRequest, "gzip: " + gunzipped.error().message});
  }
  return std::optional<std::string>(std::move(*gunzipped));
}

// Content-Encoding is not looked at here, so data that is still compressed would go to a parser as
// it is.
std::expected<void, DecodeFailure> decode_inflated(const RequestHeaders& headers, std::string_view data,
                                                   SpanVisitor& spans) {
  if (is_json_content(headers.content_type)) {
    auto document = json::parse(data);
    if (!document) {
      return std::unexpected(DecodeFailure{DecodeFailure::Kind::kBadRequest, "JSON: " + document.error().message});
    }
    visit_json_document(*document, spans);
    return {};
  }
  if (auto decoded = decode_export_request(data, spans); !decoded) {
    return std::unexpected(DecodeFailure{DecodeFailure::Kind::kBadRequest, "protobuf: " + decoded.error().text()});
  }
  return {};
}

std::expected<void, DecodeFailure> decode_request(const RequestHeaders& headers, std::string_view body,
                                                  SpanVisitor& spans) {
  auto inflated = inflate_body(headers, body);
  if (!inflated) return std::unexpected(std::move(inflated.error()));
  // `inflated` owns the bytes that the view points into, so it has to live until decoding ends. A
  // gzip body that expands to nothing gives a present, empty text, and that is decoded instead of
  // the compressed `body`.
  return decode_inflated(headers, *inflated ? std::string_view(**inflated) : body, spans);
}

}  // namespace qb::otlp
