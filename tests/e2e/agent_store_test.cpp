// The real binary with its writer thread: traces from SDKs analysed into the store, recorded as
// received, forwarded to the cloud, and the OTLP and console listeners beside them.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/fake_ingest.hpp"
#include "e2e/http_client.hpp"
#include "e2e/process.hpp"
#include "e2e/running_agent.hpp"
#include "e2e/sdk_client.hpp"
#include "e2e/store_query.hpp"
#include "otlp/testing/gzip.hpp"
#include "otlp/testing/protobuf_wire.hpp"

namespace qb::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// One SQL span of an N+1: the same id lookup from the same line, another parameter each time.
std::string book_query(int n) {
  // The number goes into the span id and the parameter hash: 2 gives "s2" and "h2". Fingerprint
  // and origin stay the same, which is what makes the lookups count as similar.
  const std::string id = std::to_string(n);
  return R"({"id":"s)" + id + R"(","parent_id":"root","kind":"sql","name":"SELECT book","start":)" +
         std::to_string(1'700'000'000'000'000 + n * 3000) +
         R"(,"duration":2000,"attrs":{"db.fingerprint":"SELECT * FROM book WHERE id = %s","db.params_hash":"h)" + id +
         R"(","code.origin":"app/views.py:42 in list_books","code.function":"list_books",)"
         R"("code.filepath":"app/views.py","code.lineno":42}})";
}

// A request that runs the lookup three times: an N+1 at the default thresholds.
std::string n_plus_one_trace(const std::string& id) {
  // The duration of 50000 spans the three lookups, the last of which ends 11000 after the
  // request's start. Changing the number of lookups also changes the "3 similar queries" title
  // expected below.
  return R"({"id":")" + id + R"(","kind":"http","name":"GET /books","start":1700000000000000,"duration":50000,)"
         R"("attrs":{"http.route":"/books"},"spans":[)" +
         book_query(1) + "," + book_query(2) + "," + book_query(3) + "]}";
}

// Has neither attributes nor child spans, so it gives the analysis nothing to report and no route
// filter can match it.
std::string plain_trace(const std::string& id) {
  return R"({"id":")" + id + R"(","kind":"http","name":"GET /","start":1700000000001000,"duration":1200})";
}

// A file that can't be opened yields an empty string rather than an error, so a missing file shows
// up as a failed comparison in the caller.
std::string file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Stops the agent with SIGTERM and returns its standard output lines after the banner.
std::vector<std::string> stop(RunningAgent& agent) {
  // Callers wait until their traces are in the store before they come here. What the process
  // printed is complete once it has exited, so callers compare its standard error after this call.
  agent.process().signal(SIGTERM);
  EXPECT_EQ(agent.process().wait_for(30s), 0) << agent.process().err();
  std::vector<std::string> lines = lines_of(agent.process().out());
  // Matches the beginning of the banner's closing line; what follows it is the summary printed
  // while stopping.
  const auto end_of_banner = std::find_if(lines.begin(), lines.end(),
                                          [](const std::string& l) { return l.starts_with("Ctrl-C stops it"); });
  EXPECT_NE(end_of_banner, lines.end());
  // Without a banner there is no line to step over, and end() + 1 would be undefined, so the
  // result is then empty and the expectation above has already failed.
  return std::vector<std::string>(end_of_banner == lines.end() ? lines.end() : end_of_banner + 1, lines.end());
}

// A TCP port that something already listens on, for as long as the object lives.
class TakenPort {
 public:
  // The port in the zeroed address is 0, so the kernel picks a free one. bind doesn't write it
  // back, hence getsockname before the port is read.
  TakenPort() {
    // SOCK_CLOEXEC keeps the listening socket out of the agent process that the test starts by
    // exec.
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // getsockname reads this as the size of the buffer and overwrites it with the size of the
    // address.
    socklen_t len = sizeof addr;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 1);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  // The object owns the socket. Tests declare it before the agent, so it is destroyed after it and
  // the port stays taken for the agent's whole life.
  ~TakenPort() { ::close(fd_); }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST(AgentStore, StoresAnalysedTracesFromUnixAndTcpSdks) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
  };
  // Without arguments the agent listens on a unix socket. Port 0 lets the system choose a free TCP
  // port, and the real one is then taken from the agent's address.
  const Case cases[] = {{"unix socket", {}}, {"tcp", {"--listen", "tcp:127.0.0.1:0"}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new directory for each transport means the counts below start from an empty store.
    const TempDir tmp;
    RunningAgent agent(tmp, c.args);
    // Kept from before the stop, because the last check needs the socket's path after the agent
    // has gone.
    const std::string address = agent.address();
    // Three frames: one trace with an issue, one without, and one whose id is a number and so
    // can't be decoded. The bad one must not cost the other two.
    send_frames(address, {"[" + n_plus_one_trace("01J0000000000000000000NP01") + "]",
                          "[" + plain_trace("01J0000000000000000000PL01") + "]", "[{\"id\":1}]"});
    // Stop only once the writer has the batches: frames still unread at the stop would be dropped.
    ASSERT_TRUE(eventually([&] { return query(agent.store_file(), "SELECT id FROM traces").size() == 2; }))
        << agent.process().err();

    EXPECT_EQ(stop(agent), std::vector<std::string>{"quillbrook-agent: 2 traces written"});
    // Pins the beginning of the message and leaves the decoder's reason open; the line count below
    // rules out further messages.
    EXPECT_TRUE(agent.process().err().starts_with("quillbrook-agent: undecodable frame: "))
        << agent.process().err();
    EXPECT_EQ(lines_of(agent.process().err()).size(), 1u) << agent.process().err();

    // The store is read again after the exit, so these checks cover what the stopped agent left on
    // disk.
    const fs::path file = agent.store_file();
    EXPECT_EQ(query(file, "SELECT id FROM traces ORDER BY id"),
              (std::vector<std::string>{"01J0000000000000000000NP01", "01J0000000000000000000PL01"}));
    // The three lookups collapse into one issue: the title counts the queries, while occurrences
    // is 1 because one trace showed it.
    EXPECT_EQ(query(file, "SELECT kind || ' | ' || title || ' | ' || culprit || ' | ' || occurrences FROM issues"),
              std::vector<std::string>{"n+1 | N+1: 3 similar queries · SELECT book | app/views.py:42 in list_books | 1"});
    EXPECT_EQ(query(file, "SELECT trace_id FROM issue_traces"), std::vector<std::string>{"01J0000000000000000000NP01"});
    // The stored document is the analysed form, with the issues added to what the SDK sent. The
    // recorded form in the next test lacks them.
    const std::vector<std::string> doc = query(file, "SELECT doc FROM traces WHERE id = '01J0000000000000000000NP01'");
    ASSERT_EQ(doc.size(), 1u);
    EXPECT_NE(doc[0].find(R"("issues":[{"fingerprint":")"), std::string::npos) << doc[0];

    EXPECT_FALSE(fs::exists(agent.store() / "agent.addr"));
    if (address.starts_with("unix:")) {
      // "unix:" is five characters long, so the rest is the socket's path, which must be gone
      // after an orderly stop.
      EXPECT_FALSE(fs::exists(address.substr(5)));
    }
  }
}

TEST(AgentStore, RecordsEachTraceAsReceived) {
  const TempDir tmp;
  RunningAgent agent(tmp, {"--record", "recorded/traces"});  // relative to the agent's working directory
  const fs::path record = tmp.path() / "recorded" / "traces";
  // Both traces travel in one frame. The second id would lead out of the record directory, so it
  // must not become a file, yet the trace is still stored and counted.
  send_frames(agent.address(), {"[" + n_plus_one_trace("01J0000000000000000000RC01") + "," +
                                R"({"start":1,"name":"b","kind":"http","id":"../escape"}])"});
  const fs::path file = record / "01J0000000000000000000RC01.json";
  ASSERT_TRUE(eventually([&] { return query(agent.store_file(), "SELECT id FROM traces").size() == 2; }));
  EXPECT_EQ(stop(agent), std::vector<std::string>{"quillbrook-agent: 2 traces written"});

  // The file is read after the stop, so the recording is finished even if the store rows appeared
  // first.
  const std::string text = file_text(file);
  // The keys come out sorted and indented by two spaces, although the SDK sent "id" first. What is
  // kept as received is the content, not the layout.
  EXPECT_TRUE(text.starts_with("{\n  \"attrs\": {\n    \"http.route\": \"/books\"\n  },\n  \"duration\": 50000,\n"))
      << text;
  // The third lookup's start, 3 * 3000 after the request's, closes the span list. The request's
  // own start follows because "start" sorts after "spans".
  EXPECT_TRUE(text.ends_with("\"start\": 1700000000009000\n    }\n  ],\n  \"start\": 1700000000000000\n}\n")) << text;
  EXPECT_EQ(text.find("\"issues\""), std::string::npos) << "recorded before the analysis";
  // The path is reported as it was given on the command line, relative and with its ".."
  // unresolved.
  EXPECT_EQ(agent.process().err(), "quillbrook-agent: can't record " + (fs::path("recorded/traces") / "../escape.json").string() +
                                       ": the trace id is not a plain file name\n");
  // recorded/traces/../escape.json would resolve to this path.
  EXPECT_FALSE(fs::exists(tmp.path() / "recorded" / "escape.json"));
}

TEST(AgentStore, ServesTheConsoleAndOtlpBesideTheSdkListener) {
  const TempDir tmp;
  // Port 0 for both listeners avoids clashes with other processes; the real ports have to be read
  // from the banner.
  RunningAgent agent(tmp, {"--serve", "127.0.0.1:0", "--otlp", "127.0.0.1:0"});
  const std::vector<std::string> banner = lines_of(agent.banner());
  // Three lines come first, then one for each optional listener, then the closing line. Console
  // and OTLP together make six, and the indexes below depend on that order.
  ASSERT_EQ(banner.size(), 6u) << agent.process().out() << agent.process().err();
  ASSERT_TRUE(banner[3].starts_with("  console  http://127.0.0.1:")) << banner[3];
  ASSERT_TRUE(banner[4].starts_with("  otlp     http://127.0.0.1:")) << banner[4];
  EXPECT_EQ(banner[5], "Ctrl-C stops it");
  // The label column is 11 characters wide: "  console  " and "  otlp     " both have that length,
  // so the same cut serves both lines.
  const std::string console_url = banner[3].substr(11);
  EXPECT_TRUE(console_url.ends_with("/"));
  // The banner has to name the port that was bound, not the 0 that was asked for.
  EXPECT_NE(console_url, "http://127.0.0.1:0/");
  EXPECT_EQ(file_text(agent.store() / "console.addr"), console_url + "\n");

  const std::string console = host_port_of(console_url);
  const std::string otlp = host_port_of(banner[4].substr(11));
  struct Case {
    std::string host_port, method, path;
    int status;
    std::string body;
  };
  // The OTLP rows separate a wrong method on a known path, 405, from an unknown path, 404.
  const Case cases[] = {
      {console, "GET", "/api/traces", 200, R"({"next":null,"traces":[]})"},
      {otlp, "POST", "/v1/traces", 200, ""},
      {otlp, "GET", "/v1/traces", 405, ""},
      {otlp, "POST", "/v1/metrics", 404, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    auto answer = http_request(c.host_port, c.method, c.path);  // an empty body is an empty protobuf export
    ASSERT_TRUE(answer.has_value()) << answer.error();
    EXPECT_EQ(answer->status, c.status);
    EXPECT_EQ(answer->body, c.body);
  }

  // The empty export was answered with 200 but contains no spans, so it adds no trace to the
  // count.
  EXPECT_EQ(stop(agent), std::vector<std::string>{"quillbrook-agent: 0 traces written"});
  EXPECT_EQ(agent.process().err(), "");
  EXPECT_FALSE(fs::exists(agent.store() / "console.addr"));
  EXPECT_FALSE(fs::exists(agent.store() / "agent.addr"));
}

// One OTLP export of a server span of the given trace, as protobuf.
std::string otlp_server_span(std::string trace_id, std::string span_id) {
  // The request is built from the outside in. The references point into its vectors, so they stay
  // valid only as long as nothing more is appended to those vectors.
  otlp::ExportTraceServiceRequest request;
  otlp::ResourceSpans& rs = request.resource_spans.emplace_back();
  rs.resource = otlp::Resource{{otlp::KeyValue{"service.name", otlp::AnyValue{std::string("shop")}}}};
  otlp::OtlpSpan& span = rs.scope_spans.emplace_back().spans.emplace_back();
  // The ids are raw bytes, not hex text. Their length isn't checked here, which lets a test pass
  // 15 and 4 bytes instead of the 16 and 8 that OTLP asks for.
  span.trace_id = std::move(trace_id);
  span.span_id = std::move(span_id);
  span.name = "GET /checkout";
  span.kind = 2;
  // The two times are 20,000,000 ns apart, a span of 20 ms.
  span.start_time_unix_nano = 1'700'000'000'000'000'000;
  span.end_time_unix_nano = 1'700'000'000'020'000'000;
  return otlp::testing::encode(request);
}

// Malformed, hostile and oversized OTLP requests get their error answers and cost the agent
// nothing else: an OTLP trace and an SDK trace sent after them are stored, and the agent stops in
// order.
TEST(AgentStore, BadOtlpRequestsLeaveTheOtherTracesFlowing) {
  const TempDir tmp;
  RunningAgent agent(tmp, {"--otlp", "127.0.0.1:0"});
  const std::vector<std::string> banner = lines_of(agent.banner());
  // With no console the banner has five lines and the OTLP address moves up to index 3.
  ASSERT_EQ(banner.size(), 5u) << agent.process().out() << agent.process().err();
  const std::string otlp = host_port_of(banner[3].substr(11));

  const std::string gzip = "Content-Encoding: gzip\r\n";
  const std::string json = "Content-Type: application/json\r\n";
  // Starts from an AnyValue holding the string "x". Each round wraps it in an array (field 1 of
  // ArrayValue, field 5 of AnyValue), so 200 rounds add 400 nested messages.
  std::string deep_protobuf = otlp::testing::len_field(1, "x");
  for (int i = 0; i < 200; ++i) deep_protobuf = otlp::testing::len_field(5, otlp::testing::len_field(1, deep_protobuf));
  // Wraps the value as a span attribute, so that the decoder really descends into it:
  // resource_spans 1, scope_spans 2, spans 2, attributes 9, then key 1 and value 2. A wrong field
  // number would make it an unknown field to skip.
  deep_protobuf = otlp::testing::len_field(
      1, otlp::testing::len_field(
             2, otlp::testing::len_field(
                    2, otlp::testing::len_field(9, otlp::testing::len_field(1, "k") +
                                                       otlp::testing::len_field(2, deep_protobuf)))));
  struct Case {
    const char* name;
    std::string headers, body;
    int status;
    std::string body_start;
  };
  // The cut at 25 bytes lies beyond gzip's fixed 10-byte header, so the data itself ends early.
  // The bomb expands to 2^28 bytes, 256 MiB. Ids of the wrong length are accepted with 200, but
  // the store check below shows that their span isn't kept.
  const Case cases[] = {
      {"truncated gzip", gzip, otlp::testing::gzip(otlp_server_span(std::string(16, 'a'), std::string(8, 'b'))).substr(0, 25),
       400, "gzip: "},
      {"a gzip bomb", gzip, otlp::testing::gzip_of_zeros(std::size_t{1} << 28), 413,
       "Failed to buffer the request body: length limit exceeded"},
      {"JSON nested 10,000 deep", json, std::string(10'000, '[') + std::string(10'000, ']'), 400, "JSON: "},
      {"protobuf nested 200 deep", "", deep_protobuf, 400, "protobuf: failed to decode Protobuf message: "},
      {"ids of the wrong length", "", otlp_server_span(std::string(15, 'a'), std::string(4, 'b')), 200, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = http_request(otlp, "POST", "/v1/traces", c.body, {}, c.headers);
    ASSERT_TRUE(answer.has_value()) << answer.error();
    EXPECT_EQ(answer->status, c.status);
    // An empty expected start matches any body, so the last case checks the status alone.
    EXPECT_TRUE(answer->body.starts_with(c.body_start)) << answer->body;
  }

  // The explicit length is needed because the first byte is zero: built from the bare literal, the
  // string would be empty.
  const std::string trace_id("\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f", 16);
  auto posted = http_request(otlp, "POST", "/v1/traces", otlp_server_span(trace_id, "\x10\x11\x12\x13\x14\x15\x16\x17"));
  ASSERT_TRUE(posted.has_value()) << posted.error();
  EXPECT_EQ(posted->status, 200);
  send_frames(agent.address(), {"[" + plain_trace("01J0000000000000000000SD01") + "]"});
  ASSERT_TRUE(eventually([&] { return query(agent.store_file(), "SELECT id FROM traces").size() == 2; }));
  // Exactly these two rows also proves that none of the bad requests left a trace. The SDK's id
  // sorts first, since "01" comes before "08".
  EXPECT_EQ(query(agent.store_file(), "SELECT id FROM traces ORDER BY id"),
            (std::vector<std::string>{"01J0000000000000000000SD01", "081450P30D1R7H048J2CA1A5GQ"}));
  EXPECT_EQ(stop(agent), std::vector<std::string>{"quillbrook-agent: 2 traces written"});
  EXPECT_EQ(agent.process().err(), "");
}

TEST(AgentStore, TheConsoleAnswersFromTheStore) {
  const TempDir tmp;
  RunningAgent agent(tmp, {"--serve", "127.0.0.1:0"});
  const std::string id = "01J0000000000000000000CN01";
  send_frames(agent.address(), {"[" + n_plus_one_trace(id) + "," + plain_trace("01J0000000000000000000CN02") + "]"});
  ASSERT_TRUE(eventually([&] { return query(agent.store_file(), "SELECT id FROM traces").size() == 2; }));
  // Takes the address from the file in the store directory instead of the banner, as another local
  // program could.
  const std::string console = host_port_of(file_text(agent.store() / "console.addr"));

  // A failed request is reported here and becomes a default answer, so the caller goes on to its
  // own checks instead of reading an empty result.
  auto get = [&](const std::string& path, std::string_view host = {}) {
    auto answer = http_request(console, "GET", path, {}, host);
    EXPECT_TRUE(answer.has_value()) << answer.error();
    return answer.value_or(HttpAnswer{});
  };
  // The route comes from the "http.route" attribute, which the plain trace lacks, so CN02 must be
  // missing from the list.
  const HttpAnswer list = get("/api/traces?q=route:/books");
  EXPECT_EQ(list.status, 200);
  EXPECT_TRUE(list.body.starts_with(R"({"next":null,"traces":[{"cache_aliases":[],)")) << list.body;
  EXPECT_NE(list.body.find(id), std::string::npos);
  EXPECT_EQ(list.body.find("CN02"), std::string::npos);

  const HttpAnswer doc = get("/api/traces/" + id);
  EXPECT_EQ(doc.status, 200);
  // The console has to return the stored document byte for byte.
  EXPECT_EQ(doc.body, query(agent.store_file(), "SELECT doc FROM traces WHERE id = '" + id + "'").at(0));

  // %2B is an encoded plus sign; a bare "+" in a query string is commonly read as a space.
  const HttpAnswer issues = get("/api/issues?q=kind:n%2B1");
  EXPECT_EQ(issues.status, 200);
  // The fingerprint is computed by the agent, so it is looked up rather than written out. With no
  // matching row, at(0) throws and the test fails.
  const std::string fingerprint = query(agent.store_file(), "SELECT fingerprint FROM issues WHERE kind = 'n+1'").at(0);
  EXPECT_NE(issues.body.find(fingerprint), std::string::npos) << issues.body;
  const HttpAnswer detail = get("/api/issues/detail?fingerprint=" + fingerprint);
  EXPECT_EQ(detail.status, 200);
  // The trace has a route but no method attribute, and "None" appears in the method's place.
  EXPECT_NE(detail.body.find(R"("endpoints":["None /books"])"), std::string::npos) << detail.body;

  // An unknown search key is an error, not a search that finds nothing.
  EXPECT_EQ(get("/api/traces?q=nosuchkey:1").status, 400);
  // A page that rebinds its own name to the loopback address is refused.
  EXPECT_EQ(get("/api/traces", "attacker.example").status, 403);
  EXPECT_EQ(get("/api/traces", "localhost").status, 200);

  EXPECT_EQ(stop(agent), std::vector<std::string>{"quillbrook-agent: 2 traces written"});
  EXPECT_EQ(agent.process().err(), "");
}

TEST(AgentStore, RunsWithoutOtlpWhenItsPortIsTaken) {
  const TempDir tmp;
  const TakenPort taken;
  RunningAgent agent(tmp, {"--otlp", taken.address()});
  const std::vector<std::string> banner = lines_of(agent.banner());
  // Four lines mean that the banner doesn't announce a listener that failed to open.
  ASSERT_EQ(banner.size(), 4u) << agent.process().out();
  EXPECT_EQ(banner[3], "Ctrl-C stops it");
  // A taken OTLP port costs one message and the agent carries on, unlike a taken console port,
  // which ends the start in the next test.
  EXPECT_EQ(agent.process().err(),
            "quillbrook-agent: no OTLP on " + taken.address() + ": Address already in use (os error 98)\n");
  send_frames(agent.address(), {"[" + plain_trace("01J0000000000000000000OT01") + "]"});
  ASSERT_TRUE(eventually([&] { return query(agent.store_file(), "SELECT id FROM traces").size() == 1; }));
  EXPECT_EQ(stop(agent), std::vector<std::string>{"quillbrook-agent: 1 traces written"});
}

TEST(AgentStore, FailsToStartWhenTheConsolePortIsTaken) {
  const TempDir tmp;
  const TakenPort taken;
  RunningAgent agent(tmp, {"--serve", taken.address()});
  // No signal is sent: the agent has to give up by itself with status 1.
  EXPECT_EQ(agent.process().wait_for(30s), 1);
  EXPECT_EQ(agent.process().err(),
            "quillbrook-agent: cannot listen on " + taken.address() + ": Address already in use (os error 98)\n");
  EXPECT_EQ(agent.process().out().find("Ctrl-C"), std::string::npos) << "no banner";
  // Neither address file may remain, or a client could follow it to an agent that isn't running.
  EXPECT_FALSE(fs::exists(agent.store() / "agent.addr"));
  EXPECT_FALSE(fs::exists(agent.store() / "console.addr"));
  EXPECT_TRUE(fs::exists(agent.store_file())) << "the store was opened before";
}

// Whatever start-up could not do, its one line names the address or the path that failed, so that
// a second agent on the same ports or a store folder in the wrong place is found at once.
TEST(AgentStore, StartUpErrorsNameTheAddressOrPathThatFailed) {
  const TakenPort taken;
  struct Case {
    const char* name;
    std::vector<std::string> args;  // after --dir {tmp}/store --otlp off
    // Made in the test's directory before the start: "file" a plain file, "dir/" a directory.
    std::vector<std::string> made;
    std::map<std::string, std::optional<std::string>> env;  // TMPDIR is the test's directory
    std::string err_start;  // {tmp} stands for the test's directory
    // Used where the middle of the line can't be known beforehand, such as the socket's generated
    // name or the system's wording. Empty matches any ending.
    std::string err_end;
  };
  const std::string in_use = ": Address already in use (os error 98)\n";
  const std::vector<Case> cases = {
      {"SDK port taken", {"--listen", "tcp:" + taken.address()}, {}, {},
       "quillbrook-agent: cannot listen on " + taken.address() + in_use, ""},
      {"SDK socket in a directory that is gone", {}, {}, {{"TMPDIR", "{tmp}/gone"}},
       "quillbrook-agent: cannot listen on {tmp}/gone/quillbrook-", ".sock: No such file or directory (os error 2)\n"},
      {"console port taken", {"--serve", taken.address()}, {}, {},
       "quillbrook-agent: cannot listen on " + taken.address() + in_use, ""},
      {"store directory under a file", {"--dir", "{tmp}/file/store"}, {"file"}, {},
       "quillbrook-agent: cannot create {tmp}/file/store: Not a directory (os error 20)\n", ""},
      {"store file that is a directory", {}, {"store/", "store/traces.v19.sqlite3/"}, {},
       "quillbrook-agent: cannot open the store {tmp}/store/traces.v19.sqlite3: ", ""},
      {"record directory under a file", {"--record", "{tmp}/file/records"}, {"file"}, {},
       "quillbrook-agent: cannot create {tmp}/file/records: Not a directory (os error 20)\n", ""},
      {"cloud spool that is a file", {}, {"store/", "store/cloud"}, {{"QUILLBROOK_KEY", "k"}},
       "quillbrook-agent: can't create {tmp}/store/cloud: ", ""},
      {"address file that is a directory", {}, {"store/", "store/agent.addr/"}, {},
       "quillbrook-agent: cannot write {tmp}/store/agent.addr: Is a directory (os error 21)\n", ""},
      {"console address file that is a directory", {"--serve", "127.0.0.1:0"}, {"store/", "store/console.addr/"}, {},
       "quillbrook-agent: cannot write {tmp}/store/console.addr: Is a directory (os error 21)\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TempDir tmp;
    // Resolves symbolic links in the temporary path, so the expected text and the arguments use
    // one spelling of it.
    const std::string root = fs::canonical(tmp.path()).string();
    const auto in_tmp = [&](std::string text) {
      // The placeholder is five characters long. The search restarts from the beginning after each
      // replacement, and ends because the directory's own path doesn't contain "{tmp}".
      for (std::size_t at; (at = text.find("{tmp}")) != std::string::npos;) text.replace(at, 5, root);
      return text;
    };
    // The order within a case matters: "store/" has to come before "store/cloud", because opening
    // a file doesn't create its parent directory.
    for (const std::string& made : c.made) {
      if (made.ends_with('/')) {
        fs::create_directories(root + "/" + made);
      } else {
        // The temporary stream is closed at the end of the statement, so the file is complete
        // before the agent starts.
        std::ofstream(root + "/" + made) << "x";
      }
    }
    std::vector<std::string> args{"--dir", root + "/store", "--otlp", "off"};
    // A case's arguments follow the defaults, so the one that passes --dir again overrides the
    // directory set above.
    for (const std::string& arg : c.args) args.push_back(in_tmp(arg));
    std::map<std::string, std::optional<std::string>> env{{"TMPDIR", root}};
    // Assignment replaces an existing entry, which is how the case with the missing directory
    // overrides TMPDIR.
    for (const auto& [name, value] : c.env) env[name] = value ? std::optional(in_tmp(*value)) : std::nullopt;

    const Finished got = run_to_end(kAgent, ProcessOptions{args, tmp.path(), env});
    EXPECT_EQ(got.status, 1);
    EXPECT_TRUE(got.err.starts_with(in_tmp(c.err_start))) << got.err;
    EXPECT_TRUE(got.err.ends_with(c.err_end)) << got.err;
    // One newline in total, so a failure can't bring a second message with it.
    EXPECT_EQ(std::count(got.err.begin(), got.err.end(), '\n'), 1) << got.err;
    EXPECT_EQ(got.out.find("Ctrl-C"), std::string::npos) << "no banner";
  }
}

TEST(AgentStore, ForwardsTracesToTheCloud) {
  const TempDir tmp;
  FakeIngest cloud;
  // Port 0 would mean that the fake server has no port to listen on, and the rest of the test
  // would be pointless.
  ASSERT_NE(cloud.port(), 0);
  const std::string url = "http://127.0.0.1:" + std::to_string(cloud.port());
  // The blanks around the key and the slash after the URL are deliberate. The checks below expect
  // both trimmed: "Bearer test-key", and a request path with a single leading slash.
  RunningAgent agent(tmp, {},
                     {{"QUILLBROOK_KEY", "  test-key "}, {"QUILLBROOK_CLOUD_URL", url + "/"},
                      {"QUILLBROOK_ENVIRONMENT", "e2e"}});
  const std::vector<std::string> banner = lines_of(agent.banner());
  ASSERT_EQ(banner.size(), 5u) << agent.process().out() << agent.process().err();
  EXPECT_EQ(banner[3], "  cloud    " + url + " (e2e)");
  // The key must not show up in what the agent prints.
  EXPECT_EQ(agent.process().out().find("test-key"), std::string::npos);

  send_frames(agent.address(), {"[" + n_plus_one_trace("01J0000000000000000000CL01") + "]"});
  // The sender batches for up to 5 s, then uploads and deletes the spool file.
  ASSERT_TRUE(eventually([&] { return !cloud.requests().empty(); }, 30s)) << agent.process().err();
  const fs::path spool = agent.store() / "cloud";
  // A wait of its own, because the request reaches the server before the agent deletes the spool
  // file. Stopping earlier could leave the trace counted as waiting.
  ASSERT_TRUE(eventually([&] { return fs::is_empty(spool); }));
  const IngestRequest request = cloud.requests().front();
  EXPECT_TRUE(request.head.starts_with("POST /v1/traces HTTP/1.1\r\n")) << request.head;
  EXPECT_NE(request.head.find("Bearer test-key"), std::string::npos) << request.head;
  EXPECT_GT(request.body_bytes, 0u);

  // With a cloud configured a second summary line follows the first, and its three numbers account
  // for the one trace sent.
  EXPECT_EQ(stop(agent), (std::vector<std::string>{
                             "quillbrook-agent: 1 traces written",
                             "quillbrook-agent: 1 traces sent to the cloud, 0 dropped, 0 waiting to be sent"}));
}

}  // namespace
}  // namespace qb::e2e
