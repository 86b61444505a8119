#include "analysis/otel/http_client_span.hpp"

#include <optional>
#include <string>

#include "analysis/otel/client_url.hpp"
#include "analysis/otel/otel_attrs.hpp"
#include "base/unicode_case.hpp"

namespace qb::analysis::otel {
namespace {

constexpr std::int64_t kHttpsPort = 443;
constexpr std::int64_t kHttpPort = 80;

// The request's URL: as reported, or put together from its parts by instrumentations that report
// no full URL; none when not even a host is known.
std::optional<std::string> request_url(const json::Object& attrs) {
  if (auto url = first_attr_text(attrs, {"url.full", "http.url"})) return url;
  const auto host = first_attr_text(attrs, {"server.address", "net.peer.name", "http.host"});
  if (!host) return std::nullopt;
  return first_attr_text(attrs, {"url.scheme", "http.scheme"}).value_or("http") + "://" + *host +
         first_attr_text(attrs, {"url.path", "http.target"}).value_or("/");
}

}  // namespace

MappedSpan http_client_span(std::string_view /*name*/, const json::Object& attrs) {
  const std::string method =
      base::to_upper(first_attr_text(attrs, {"http.request.method", "http.method"}).value_or(std::string()));
  const std::optional<std::string> url = request_url(attrs);
  const std::optional<std::int64_t> status = first_attr_int(attrs, {"http.response.status_code", "http.status_code"});

  AttrsBuilder out;
  add_kept_attrs(attrs, out);
  out.set("http.request.method", json::Value(method));
  std::string_view path = "/";
  if (url) {
    const UrlParts parts = cut_url(*url);
    const std::string scheme = parts.scheme ? base::to_lower(*parts.scheme) : std::string("http");
    const HostPort host_port = split_host_port(parts.host_part);
    if (!parts.path.empty()) path = parts.path;

    out.set("url.full", json::Value(normalize_url(*url)));
    out.set("url.scheme", json::Value(scheme));
    // The span's own server attributes win: they name the peer actually reached, the URL's host
    // may be a proxy's view or a template.
    add_server_attrs(attrs, out);
    if (!out.contains("server.address")) out.set("server.address", json::Value(host_port.host));
    if (!out.contains("server.port")) {
      const std::int64_t port = host_port.port.value_or(scheme == "https" ? kHttpsPort : kHttpPort);
      out.set("server.port", json_int(port));
    }
  } else {
    out.set("url.scheme", json::Value(first_attr_text(attrs, {"url.scheme", "http.scheme"}).value_or("http")));
    add_server_attrs(attrs, out);
  }
  if (status) out.set("http.response.status_code", json_int(*status));

  json::Object mapped = std::move(out).take();
  std::string span_name =
      method + " " + first_attr_text(mapped, {"server.address"}).value_or(std::string()) + std::string(path);
  const bool error = (status && *status > 399) || attrs.contains("error.type");
  return MappedSpan{"http.client", std::move(span_name), std::move(mapped), error};
}

}  // namespace qb::analysis::otel
