#include <fmt/format.h>

#include "analysis/attrs.hpp"
#include "analysis/issue_model.hpp"
#include "analysis/rules.hpp"

// htmx swaps whatever the server answers into a target element: a redirect that the browser
// follows, or a whole page, lands nested inside the current page. Both are read from the trace's
// own attributes, which the SDK sets for requests that carry htmx's request header.

namespace qb::analysis {
namespace {

constexpr std::string_view kRedirectHint =
    "The browser follows a redirect inside htmx's request, and htmx swaps the page it lands on into the target. "
    "Answer an htmx request with an `HX-Redirect` (or `HX-Location`) header to navigate the browser, or with a 4xx "
    "the page shows.";
constexpr std::string_view kFullPageHint =
    "htmx swaps the response into its target element, so a whole page ends up nested in this one. Render a fragment "
    "when the `HX-Request` header is set, or let the link load the page (`hx-boost`).";

}  // namespace

std::vector<protocol::Issue> htmx_rule(const protocol::Trace& trace) {
  std::vector<protocol::Issue> issues;
  const json::Object& attrs = trace.attrs;
  if (!truthy(attrs.find("htmx.request"))) return issues;
  const std::string method = attr_text_or(attrs, "http.method", "GET");
  const json::Value* route_attr = attrs.find("http.route");
  const std::string route = truthy(route_attr) ? attr_text(route_attr) : attr_text_or(attrs, "http.path", "");
  const std::optional<std::string> view = string_attr(attrs, "code.view");

  auto add = [&](std::string_view sub_kind, std::string title, std::string_view hint) {
    issues.push_back(new_issue(issue_fingerprint("htmx", {sub_kind, std::string_view(method), std::string_view(route)}),
                               "htmx", std::move(title), view, std::string(hint), 1, {}));
  };
  if (const std::string* to = find_string(attrs, "htmx.redirected_to")) {
    add("redirect",
        fmt::format("htmx request redirected \u00b7 {} to {}", attr_text(attrs.find("http.status_code")), *to),
        kRedirectHint);
  }
  if (truthy(attrs.find("htmx.full_page"))) {
    add("full-page", fmt::format("Whole page sent to htmx \u00b7 {} {}", method, route), kFullPageHint);
  }
  return issues;
}

}  // namespace qb::analysis
