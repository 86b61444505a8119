/*
 * Builds the JSON text by appending to one string, without a JSON value in between. The key order
 * is therefore simply the order of the append calls, and two helpers cover numbers and texts that
 * may be absent.
 */
#include "protocol/issue_json.hpp"

#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>

#include "json/writer.hpp"

namespace qb::protocol {
namespace {

void append_int(std::string& out, std::int64_t n) {
  char buf[24];
  // INT64_MIN is the longest input, 19 digits and a sign, so 20 of the 24 bytes suffice and ec
  // cannot report an error.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, end);
}

void append_optional(std::string& out, const std::optional<std::string>& s) {
  if (s) {
    json::append_string(out, *s);
  } else {
    out += "null";
  }
}

}  // namespace

std::string issues_to_json(const std::vector<Issue>& issues) {
  std::string out;
  // Two brackets plus a guess of 256 bytes per issue, 770 for three; longer text makes the string
  // grow.
  out.reserve(2 + issues.size() * 256);
  out += '[';
  bool first = true;
  for (const Issue& issue : issues) {
    if (!first) out += ',';
    first = false;
    // Keys are plain ASCII without anything to escape: written as literals.
    out += R"({"fingerprint":)";
    json::append_string(out, issue.fingerprint);
    out += R"(,"fingerprint_version":)";
    append_int(out, issue.fingerprint_version);
    out += R"(,"kind":)";
    json::append_string(out, issue.kind);
    out += R"(,"title":)";
    json::append_string(out, issue.title);
    out += R"(,"culprit":)";
    append_optional(out, issue.culprit);
    out += R"(,"hint":)";
    append_optional(out, issue.hint);
    out += R"(,"count":)";
    append_int(out, issue.count);
    out += R"(,"span_ids":[)";
    for (std::size_t i = 0; i < issue.span_ids.size(); ++i) {
      if (i != 0) out += ',';
      json::append_string(out, issue.span_ids[i]);
    }
    out += "]}";
  }
  out += ']';
  return out;
}

}  // namespace qb::protocol
