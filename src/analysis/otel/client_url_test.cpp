#include "analysis/otel/client_url.hpp"

#include <gtest/gtest.h>

#include "analysis/otel/http_client_span.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"

namespace qb::analysis::otel {
namespace {

TEST(NormalizeUrl, DropsUserInfoAndFragmentAndMasksSecrets) {
  struct Case {
    const char* url;
    const char* want;
  };
  const Case cases[] = {
      {"https://bob:hunter2@api.example.com:8443/v1/items?page=2&api_key=abc&sort=asc#top",
       "https://api.example.com:8443/v1/items?page=2&api_key=********&sort=asc"},
      {"https://a@b@host/p", "https://host/p"},  // the last "@" ends the user information
      {"http://host", "http://host"},            // no "/" is added
      {"http://host?x=1", "http://host?x=1"},
      {"http://host/p?&&", "http://host/p"},           // a query of "&" only adds no "?"
      {"http://host/p?&a=1&&b=2&", "http://host/p?a=1&b=2"},
      {"http://host/p#frag?token=x", "http://host/p"},  // "?" after "#" is fragment
      {"HTTPS://Host/Path", "HTTPS://Host/Path"},        // scheme kept as written
      {"host:8080/p?q=1", "host:8080/p?q=1"},            // no "://", no scheme added
      {"user@host/p", "host/p"},
      {"http://host/a@b/c", "http://host/a@b/c"},  // "@" in the path is not user information
      {"", ""},
      {"://", "://"},
      {"?#", ""},
      {"http://[::1]:8080/x?password", "http://[::1]:8080/x?password"},  // no "=": unchanged
      // A "://" after a "/", "?", "#" or "@" is no scheme's: the query is still cleaned.
      {"api/login?token=abc&next=https://app/", "api/login?token=********&next=https://app/"},
      {"bob:pw@h://x/p", "h://x/p"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(normalize_url(c.url), c.want);
  }
}

TEST(NormalizeUrl, NeverKeepsCredentialsSecretsOrFragments) {
  // Every combination of the parts an instrumentation may report, malformed ones included: the
  // stored URL never holds the password, the secret value or the fragment, whatever surrounds them.
  const char* schemes[] = {"", "https://", "HTTP://", "://", "x:", "a b://"};
  const char* users[] = {"", "bob:pw-SECRET-1@", "a@b:pw-SECRET-1@", "@"};
  const char* hosts[] = {"", "h", "h:8080", "[::1]:1", "h:", "\xff\xfe"};
  const char* paths[] = {"", "/", "/a/b", "/a@b", "//x"};
  const char* queries[] = {"", "?", "?&", "?token=SECRET-2", "?a=1&Api_Key=SECRET-2&&b", "?x?auth=SECRET-2",
                           "?=SECRET-3"};
  const char* fragments[] = {"", "#", "#frag-SECRET-4", "#?token=SECRET-4"};
  for (const char* scheme : schemes) {
    for (const char* user : users) {
      for (const char* host : hosts) {
        for (const char* path : paths) {
          for (const char* query : queries) {
            for (const char* fragment : fragments) {
              const std::string url = std::string(scheme) + user + host + path + query + fragment;
              const std::string out = normalize_url(url);
              SCOPED_TRACE(url);
              EXPECT_EQ(out.find("SECRET-1"), std::string::npos) << out;
              EXPECT_EQ(out.find("SECRET-2"), std::string::npos) << out;
              EXPECT_EQ(out.find("SECRET-4"), std::string::npos) << out;
              EXPECT_EQ(out.find('#'), std::string::npos) << out;
              EXPECT_LE(out.size(), url.size() + 8 * 2);  // at most two values masked, nothing invented
            }
          }
        }
      }
    }
  }
}

TEST(RedactQueryParam, MasksSecretLookingNamesAnywhereInAnyCase) {
  struct Case {
    const char* piece;
    const char* want;
  };
  const Case cases[] = {
      {"token=abc", "token=********"},
      {"access_token=abc", "access_token=********"},
      {"Password=x", "Password=********"},
      {"passwd=x", "passwd=********"},
      {"apikey=x", "apikey=********"},
      {"API_KEY=x", "API_KEY=********"},
      {"author=jane", "author=********"},  // "auth" inside a longer name counts
      {"sessionid=1", "sessionid=********"},
      {"private=1", "private=********"},
      {"X-Csrf=1", "X-Csrf=********"},
      {"client_secret=s", "client_secret=********"},
      {"sig=1", "sig=1"},
      {"signature=1&x", "signature=********"},  // everything after the first "=" is the value
      {"token=", "token=********"},
      {"token", "token"},
      {"=token", "=token"},  // the name is empty
      {"page=token", "page=token"},
      {"a=b=token", "a=b=token"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.piece);
    EXPECT_EQ(redact_query_param(c.piece), c.want);
  }
}

TEST(CutUrl, FindsHostPartAndPath) {
  struct Case {
    const char* url;
    bool has_scheme;
    const char* scheme;
    const char* host_part;
    const char* path;
  };
  const Case cases[] = {
      {"https://u:p@h:1/a/b?c#d", true, "https", "h:1", "/a/b"},
      {"http://h?x=/y", true, "http", "h", ""},
      {"http://h#/y", true, "http", "h", ""},
      {"h/p", false, "", "h", "/p"},
      {"mailto:x", false, "", "mailto:x", ""},
      {"a://b://c/d", true, "a", "b:", "//c/d"},  // only the first "://" is the scheme's
      {"h/p?next=http://x", false, "", "h", "/p"},  // a "://" after "/" is the query's
      {"u:pw@h://x", false, "", "h:", "//x"},       // ... after "@", the user information's
      {"://h/p", true, "", "h", "/p"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    const UrlParts parts = cut_url(c.url);
    EXPECT_EQ(parts.scheme.value_or("(none)"), c.has_scheme ? c.scheme : "(none)");
    EXPECT_EQ(parts.host_part, c.host_part);
    EXPECT_EQ(parts.path, c.path);
  }
}

TEST(SplitHostPort, SplitsAtTheLastColon) {
  struct Case {
    const char* host_part;
    const char* host;
    std::optional<std::int64_t> port;
  };
  const Case cases[] = {
      {"example.com", "example.com", std::nullopt},
      {"example.com:8080", "example.com", 8080},
      {"example.com:http", "example.com", std::nullopt},  // not a number: no port, host still cut
      {"example.com:", "example.com", std::nullopt},
      {"example.com:99999999999999999999", "example.com", std::nullopt},
      {"[::1]:8080", "[::1]", 8080},
      {"[::1]", "[::1]", std::nullopt},
      {"[::1]:x", "[::1]", std::nullopt},
      {"a]:80", "a]:80", std::nullopt},
      {"::1", ":", 1},
      {"", "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host_part);
    const HostPort hp = split_host_port(c.host_part);
    EXPECT_EQ(hp.host, c.host);
    EXPECT_EQ(hp.port, c.port);
  }
}

// The mapped span as one line: kind, name, error flag and the attributes' compact JSON.
std::string map_http(std::string_view attrs_json) {
  auto attrs = json::parse(attrs_json);
  EXPECT_TRUE(attrs.has_value()) << attrs_json;
  if (!attrs || attrs->as_object() == nullptr) return "BAD FIXTURE";
  const MappedSpan span = http_client_span("ignored", *attrs->as_object());
  return span.kind + " | " + span.name + " | " + (span.error ? "error" : "ok") + " | " +
         json::to_compact(json::Value(span.attrs));
}

TEST(HttpClientSpan, MapsEachShapeOfRequest) {
  struct Case {
    const char* name;
    const char* attrs;
    const char* want;
  };
  const Case cases[] = {
      {"full URL with user information, secret and fragment",
       R"({"http.request.method":"get","url.full":"https://bob:pw@api.example.com/v1/items?q=1&token=t0k#x","http.response.status_code":200,"otel.span_kind":"client","user_agent.original":"x"})",
       R"(http.client | GET api.example.com/v1/items | ok | {"http.request.method":"GET","http.response.status_code":200,"server.address":"api.example.com","server.port":443,"url.full":"https://api.example.com/v1/items?q=1&token=********","url.scheme":"https"})"},
      {"no path: the name gets /, url.full does not",
       R"({"http.method":"POST","http.url":"http://svc:8081"})",
       R"(http.client | POST svc/ | ok | {"http.request.method":"POST","server.address":"svc","server.port":8081,"url.full":"http://svc:8081","url.scheme":"http"})"},
      {"no scheme in the URL",
       R"({"http.method":"GET","url.full":"svc/health"})",
       R"(http.client | GET svc/health | ok | {"http.request.method":"GET","server.address":"svc","server.port":80,"url.full":"svc/health","url.scheme":"http"})"},
      {"upper-case scheme, port text that is not a number",
       R"({"http.method":"GET","url.full":"HTTPS://svc:abc/x"})",
       R"(http.client | GET svc/x | ok | {"http.request.method":"GET","server.address":"svc","server.port":443,"url.full":"HTTPS://svc:abc/x","url.scheme":"https"})"},
      {"the span's server attributes win over the URL",
       R"({"http.method":"GET","url.full":"http://proxy:3128/x","net.peer.name":"origin","server.port":"8443","http.status_code":"404"})",
       R"(http.client | GET origin/x | error | {"http.request.method":"GET","http.response.status_code":404,"server.address":"origin","server.port":8443,"url.full":"http://proxy:3128/x","url.scheme":"http"})"},
      {"URL built from address, scheme and path",
       R"({"http.request.method":"GET","server.address":"api","url.scheme":"https","url.path":"/v2","http.response.status_code":399})",
       R"(http.client | GET api/v2 | ok | {"http.request.method":"GET","http.response.status_code":399,"server.address":"api","server.port":443,"url.full":"https://api/v2","url.scheme":"https"})"},
      {"no URL at all: no url.full, no default port",
       R"({"http.request.method":"delete","http.scheme":"HTTPS","net.sock.peer.addr":"10.0.0.1"})",
       R"(http.client | DELETE 10.0.0.1/ | ok | {"http.request.method":"DELETE","server.address":"10.0.0.1","url.scheme":"HTTPS"})"},
      {"no URL and no host",
       R"({"http.request.method":"GET"})",
       R"(http.client | GET / | ok | {"http.request.method":"GET","url.scheme":"http"})"},
      {"error.type alone fails the span; kept attributes stay",
       R"({"http.request.method":"GET","url.full":"http://h/","http.response.status_code":201,"error.type":null,"code.origin":"app.py:3"})",
       R"(http.client | GET h/ | error | {"code.origin":"app.py:3","error.type":null,"http.request.method":"GET","http.response.status_code":201,"server.address":"h","server.port":80,"url.full":"http://h/","url.scheme":"http"})"},
      {"bracketed IPv6 host with and without a port",
       R"({"http.request.method":"GET","url.full":"http://[::1]/a"})",
       R"(http.client | GET [::1]/a | ok | {"http.request.method":"GET","server.address":"[::1]","server.port":80,"url.full":"http://[::1]/a","url.scheme":"http"})"},
      {"a URL without scheme that holds one in its query",
       R"({"http.request.method":"GET","url.full":"api.example.com/login?next=https://app/&token=abc"})",
       R"(http.client | GET api.example.com/login | ok | {"http.request.method":"GET","server.address":"api.example.com","server.port":80,"url.full":"api.example.com/login?next=https://app/&token=********","url.scheme":"http"})"},
      {"status of the wrong type is passed over",
       R"({"http.request.method":"GET","url.full":"http://h/","http.response.status_code":500.0,"http.status_code":[500]})",
       R"(http.client | GET h/ | ok | {"http.request.method":"GET","server.address":"h","server.port":80,"url.full":"http://h/","url.scheme":"http"})"},
      {"URL of the wrong type falls back to the host attributes",
       R"({"http.request.method":"GET","url.full":{"a":1},"http.url":"","http.host":"h2","http.target":"/t?token=x"})",
       R"(http.client | GET h2/t | ok | {"http.request.method":"GET","server.address":"h2","server.port":80,"url.full":"http://h2/t?token=********","url.scheme":"http"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(map_http(c.attrs), c.want);
  }
}

}  // namespace
}  // namespace qb::analysis::otel
