// The MCP service over real pipes, as the program runs it: a thread feeds the server's input line
// by line and reads its output, while the server answers on an io_context of its own threads.
#include "mcp/server/stdio_server.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/temp_dir.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "mcp/server/line_reader.hpp"
#include "mcp/server/server_info.hpp"

namespace qb::mcp {
namespace {

using namespace std::chrono_literals;

// One running service: serve_mcp on its own thread, with pipes for its input and output.
class Service {
 public:
  // Each pipe is split between two owners: the test keeps in[1] to write and out[0] to read, while
  // the serving thread takes in[0] and out[1]. The work guard exists before the two workers start,
  // so io_.run() does not return while no request is pending.
  explicit Service(ToolServer server) : work_(boost::asio::make_work_guard(io_)) {
    int in[2];
    int out[2];
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    input_ = in[1];
    output_ = out[0];
    for (int i = 0; i < 2; ++i) workers_.emplace_back([this] { io_.run(); });
    // The server and the two descriptors are captured by value, since the constructor's locals are
    // gone long before serve_mcp returns.
    served_ = std::async(std::launch::async, [this, server = std::make_shared<const ToolServer>(std::move(server)),
                                              read_end = in[0], write_end = out[1]] {
      // Closing write_end once serve_mcp is back gives the reader thread its end of input. If it
      // stayed open, the joins in finish() and the destructor would block.
      auto result = serve_mcp(server, read_end, write_end, io_.get_executor());
      ::close(read_end);
      ::close(write_end);
      return result;
    });
    reader_ = std::thread([this] {
      LineReader lines(output_, kMaxMessageBytes);
      std::string line;
      // Any status but kLine ends the loop, so an over-long output line would stop the collecting
      // just as the end of output does.
      while (lines.next(line) == LineReader::Status::kLine) {
        std::lock_guard lock(mutex_);
        received_.push_back(line);
        arrived_.notify_all();
      }
    });
  }
  // The order matters. Closing the input lets serve_mcp end, which closes the far end of the
  // output and so lets the reader finish; only then may output_ be closed. The io workers stop
  // last because request tasks still run on them until then. After finish() the future is no
  // longer valid and the wait is skipped.
  ~Service() {
    close_input();
    if (served_.valid()) served_.wait();
    reader_.join();
    ::close(output_);
    work_.reset();
    io_.stop();
    for (std::thread& t : workers_) t.join();
  }

  // The line and its newline go out in one write, which blocks while the pipe is full and goes on
  // as the server drains it; that is how a 10 MB request gets through.
  void send(std::string_view line) {
    const std::string bytes = std::string(line) + "\n";
    ASSERT_EQ(::write(input_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  // `params` is pasted in as raw JSON and `method` is not escaped, so both must already be valid
  // where they land.
  void request(int id, std::string_view method, std::string_view params = "{}") {
    send(fmt::format(R"({{"jsonrpc":"2.0","id":{},"method":"{}","params":{}}})", id, method, params));
  }
  // Takes the answer off the queue too, so that the first next() of a test gets the answer to the
  // test's own first request.
  void initialize(std::string_view version = "2025-11-25") {
    request(0, "initialize",
            fmt::format(R"({{"protocolVersion":"{}","capabilities":{{}},"clientInfo":{{"name":"t","version":"1"}}}})",
                        version));
    (void)next();
  }
  // The -1 makes a second call harmless: finish() and the destructor both call this, and a test
  // may have done so before them.
  void close_input() {
    if (input_ >= 0) ::close(input_);
    input_ = -1;
  }

  // The next line the server wrote, parsed; null when none came within 20 s.
  json::Value next() {
    std::unique_lock lock(mutex_);
    // The predicate is checked before the first wait, so a line that came in earlier is found even
    // though its notification has passed.
    if (!arrived_.wait_for(lock, 20s, [&] { return !received_.empty(); })) {
      ADD_FAILURE() << "no answer";
      return nullptr;
    }
    auto parsed = json::parse(received_.front());
    received_.pop_front();
    EXPECT_TRUE(parsed.has_value());
    // The line has left the queue by now, so after a parse failure the following next() still
    // moves on to the next answer.
    return parsed ? std::move(*parsed) : json::Value();
  }
  // Waits for the service to end; then every line it wrote is in `rest`.
  std::expected<void, std::string> finish() {
    close_input();
    // get() uses up the future, so finish() can be called once per Service. Joining the reader
    // afterwards makes sure the last lines are in received_ before rest() looks.
    auto result = served_.get();
    reader_.join();
    // An empty thread takes the place of the joined one, because the destructor joins reader_
    // unconditionally and joining a thread twice throws.
    reader_ = std::thread([] {});
    return result;
  }
  // Only for use before finish(), which leaves the future without a state to wait on.
  [[nodiscard]] bool finished_within(std::chrono::milliseconds wait) {
    return served_.wait_for(wait) == std::future_status::ready;
  }
  // A copy taken under the lock. It is complete only after finish(); before that the reader may
  // still be adding lines.
  std::vector<std::string> rest() {
    std::lock_guard lock(mutex_);
    return {received_.begin(), received_.end()};
  }

 private:
  // Declared before work_, which is built from it and must be destroyed first.
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::vector<std::thread> workers_;
  int input_ = -1;
  int output_ = -1;
  std::future<std::expected<void, std::string>> served_;
  std::thread reader_;
  // Guards received_, which the reader thread fills and the test thread empties.
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::deque<std::string> received_;
};

// A server on a directory without a store.
ToolServer storeless(const base::TempDir& tmp) { return new_tool_server(tmp.path() / "none", false); }

// The tests compare this text, so member order and spacing count as well as the values.
std::string compact(const json::Value& v) { return json::to_compact(v); }

// A known version is echoed and the unknown 1999-01-01 is answered with 2026-07-28. Each case
// starts its own Service so that its request is the handshake itself, and the params show that
// protocolVersion alone is enough.
TEST(StdioServer, HandshakeAnswersInitializeWithTheSettledVersion) {
  const base::TempDir tmp;
  struct Case {
    const char* asked;
    const char* answered;
  };
  const Case cases[] = {{"2025-11-25", "2025-11-25"}, {"2024-10-07", "2024-10-07"}, {"2026-07-28", "2026-07-28"},
                        {"1999-01-01", "2026-07-28"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.asked);
    Service service(storeless(tmp));
    service.request(1, "initialize", fmt::format(R"({{"protocolVersion":"{}"}})", c.asked));
    const json::Value answer = service.next();
    EXPECT_EQ(compact(answer),
              fmt::format(R"({{"id":1,"jsonrpc":"2.0","result":{{"capabilities":{{"tools":{{}}}},"instructions":"{}",)"
                          R"("protocolVersion":"{}","serverInfo":{{"name":"quillbrook","title":"Quillbrook",)"
                          R"("version":"0.1.1"}}}}}})",
                          kInstructions, c.answered));
    EXPECT_TRUE(service.finish().has_value());
  }
  // The comparison above takes its text from kInstructions itself and would follow an edit; this
  // length is what notices one.
  EXPECT_EQ(kInstructions.size(), 477u);
}

// Each case needs a new service, since a failed handshake ends it. The blank lines of the first
// case are skipped and not reported as bad JSON: the error is about the end of input.
TEST(StdioServer, AFailedHandshakeIsTheCallersError) {
  const base::TempDir tmp;
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    const char* error;
  };
  const Case cases[] = {
      {"the input ends first", {"", "  "}, "the input ended before initialize"},
      {"another request first", {R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})"},
       "expected an initialize request, got tools/list"},
      {"initialize as a notification", {R"({"jsonrpc":"2.0","method":"initialize"})"},
       "expected an initialize request, got the notification initialize"},
      {"not JSON", {"{"}, "expected an initialize request: parse error: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Service service(storeless(tmp));
    for (const std::string& line : c.lines) service.send(line);
    const auto result = service.finish();
    ASSERT_FALSE(result.has_value());
    // Only the start is compared, because the parser's own words follow in the last case.
    EXPECT_TRUE(result.error().starts_with(c.error)) << result.error();
    // A failed handshake is reported to the caller alone; the client gets no line at all.
    EXPECT_TRUE(service.rest().empty());
  }
}

// All cases share one service, and each expected answer is awaited before the next line is sent,
// which keeps the order fixed. A line that should get no answer is checked by the following case:
// a stray answer would be taken for that one's.
TEST(StdioServer, AnswersEveryMessageAndGoesOnAfterBadOnes) {
  const base::TempDir tmp;
  Service service(storeless(tmp));
  service.initialize();
  struct Case {
    const char* line;
    const char* answer;  // nullptr: none
  };
  // 10 * 1024 * 1024 is 10,485,760 bytes, well under the 67,108,864 of kMaxMessageBytes.
  const std::string huge_query(10 * 1024 * 1024, 'x');
  // A refusal carries the request's id where one could be read, as for 8 and 9, and null
  // otherwise. Bad tools/call params give a -32602 error, while a known tool that lacks an
  // argument gives a normal result with isError set, as for 13. The last case does get an answer,
  // which is read after the loop.
  const Case cases[] = {
      {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", nullptr},
      {R"({"jsonrpc":"2.0","id":2,"method":"ping"})", R"({"id":2,"jsonrpc":"2.0","result":{}})"},
      {R"({"jsonrpc":"2.0","id":"s","method":"resources/list","params":{"cursor":"c"}})",
       R"({"id":"s","jsonrpc":"2.0","result":{"resources":[]}})"},
      {R"({"jsonrpc":"2.0","id":3,"method":"resources/templates/list"})",
       R"({"id":3,"jsonrpc":"2.0","result":{"resourceTemplates":[]}})"},
      {R"({"jsonrpc":"2.0","id":4,"method":"prompts/list"})", R"({"id":4,"jsonrpc":"2.0","result":{"prompts":[]}})"},
      {R"({"jsonrpc":"2.0","id":5,"method":"logging/setLevel","params":{"level":"debug"}})",
       R"({"error":{"code":-32601,"message":"logging/setLevel"},"id":5,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":6,"method":"tasks/get"})",
       R"({"error":{"code":-32601,"message":"tasks/get"},"id":6,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":7,"result":{}})", nullptr},  // a response from the client
      {"not json", R"({"error":{"code":-32700,"message":"parse error: invalid literal at line 1 column 2"},"id":null,)"
                   R"("jsonrpc":"2.0"})"},
      {"[1,2]", R"({"error":{"code":-32600,"message":"batches are not supported"},"id":null,"jsonrpc":"2.0"})"},
      {"7", R"({"error":{"code":-32600,"message":"a message is a JSON object"},"id":null,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0"})",
       R"({"error":{"code":-32600,"message":"a message needs a \"method\""},"id":null,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"1.0","id":8,"method":"ping"})",
       R"({"error":{"code":-32600,"message":"\"jsonrpc\" must be \"2.0\""},"id":8,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":9,"method":5})",
       R"({"error":{"code":-32600,"message":"\"method\" must be a string"},"id":9,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":null,"method":"ping"})",
       R"({"error":{"code":-32600,"message":"\"id\" must be a string or a number"},"id":null,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":10,"method":"tools/call","params":{"name":"Find_traces"}})",
       R"({"error":{"code":-32602,"message":"unknown tool: Find_traces"},"id":10,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":11,"method":"tools/call","params":{"arguments":{}}})",
       R"({"error":{"code":-32602,"message":"tools/call needs a \"name\" string"},"id":11,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":12,"method":"tools/call","params":{"name":"get_trace","arguments":[]}})",
       R"({"error":{"code":-32602,"message":"\"arguments\" must be an object"},"id":12,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":13,"method":"tools/call","params":{"name":"get_trace"}})",
       R"({"id":13,"jsonrpc":"2.0","result":{"content":[{"text":"id is required","type":"text"}],"isError":true}})"},
      {R"({"jsonrpc":"2.0","id":14,"method":"initialize","params":{"protocolVersion":"2024-11-05"}})", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    service.send(c.line);
    if (c.answer != nullptr) {
      EXPECT_EQ(compact(service.next()), c.answer);
    }
  }
  // A later initialize is answered too; a query of 10 MB is read whole and reaches the tool.
  EXPECT_EQ(*service.next().find("result")->find("protocolVersion")->as_string(), "2024-11-05");
  service.request(15, "tools/call", fmt::format(R"({{"name":"find_traces","arguments":{{"query":"{}"}}}})", huge_query));
  const json::Value found = service.next();
  // A missing store is told as a tool result with isError, not as a JSON-RPC error, so the text
  // reaches the caller of the tool.
  EXPECT_EQ(*found.find("result")->find("isError")->as_bool(), true);
  EXPECT_TRUE(found.find("result")->find("content")->as_array()->front().find("text")->as_string()->starts_with(
      "No traces yet: "));
  EXPECT_TRUE(service.finish().has_value());
  EXPECT_TRUE(service.rest().empty());
}

TEST(StdioServer, ListsTheNineToolsWithOrWithoutACursor) {
  const base::TempDir tmp;
  Service service(storeless(tmp));
  service.initialize();
  service.request(1, "tools/list");
  const json::Value plain = service.next();
  // The id 1 is used again on purpose, so that the two answers can be compared whole. The first
  // has been answered by then.
  service.request(1, "tools/list", R"({"cursor":"next"})");
  const json::Value paged = service.next();
  EXPECT_EQ(plain, paged);
  const json::Object& result = *plain.find("result")->as_object();
  EXPECT_EQ(result.size(), 1u);  // no nextCursor
  std::vector<std::string> names;
  for (const json::Value& tool : *result.find("tools")->as_array()) names.push_back(*tool.find("name")->as_string());
  // The order of the tools is part of the expectation, not only their names.
  EXPECT_EQ(names, (std::vector<std::string>{"find_traces", "get_trace", "wait_for_trace", "compare_traces",
                                             "list_issues", "get_issue", "list_endpoints", "list_calls",
                                             "search_logs"}));
}

// A clock whose first sleep holds its tool job until the test opens the gate, then jumps past any
// deadline: a wait_for_trace that is running for as long as the test wants.
struct Gate {
  // Guards both flags. `waiting` goes from the tool job to the test and `open` the other way, over
  // the one condition variable, so each side waits with its own predicate.
  std::mutex mutex;
  std::condition_variable changed;
  bool waiting = false;
  bool open = false;

  // The three functions hold `this`, so the Gate must outlive the Service; the tests declare it
  // first. Until release() the monotonic clock stands at 0 h, then it reads 1000 h, or 3,600,000
  // s, far beyond the one second that kWait asks for.
  ToolClock clock() {
    return ToolClock{[] { return std::int64_t{0}; }, [this] {
                       std::lock_guard lock(mutex);
                       return std::chrono::steady_clock::time_point{} + (open ? 1000h : 0h);
                     },
                     [this](std::chrono::nanoseconds) {
                       // The length of the pause is ignored. Once the gate is open it stays open,
                       // so a later sleep returns at once.
                       std::unique_lock lock(mutex);
                       waiting = true;
                       changed.notify_all();
                       changed.wait(lock, [&] { return open; });
                     }};
  }
  void wait_until_waiting() {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, 20s, [&] { return waiting; }));
  }
  // Must be called before the Service is destroyed: the service ends only after its running tool
  // jobs, and this one would hold it for ever.
  void release() {
    std::lock_guard lock(mutex);
    open = true;
    changed.notify_all();
  }
};

constexpr const char* kWait = R"({"name":"wait_for_trace","arguments":{"timeout_s":1}})";

// Request 8 must be answered while 7 is held in its sleep. Waiting for the gate first makes sure
// that 7 is really running when the cancellation comes, and not still queued.
TEST(StdioServer, OtherRequestsAreAnsweredWhileAToolWaitsAndACancelledAnswerIsDropped) {
  const base::TempDir tmp;
  Gate gate;
  ToolServer server = storeless(tmp);
  server.clock = gate.clock();
  Service service(std::move(server));
  service.initialize();
  service.request(7, "tools/call", kWait);
  gate.wait_until_waiting();
  service.request(8, "tools/list");
  EXPECT_EQ(service.next().find("id")->as_int64(), 8);
  service.send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":7,"reason":"user"}})");
  // The ping is sent after the cancellation, so its answer shows that the server has read past
  // that line before the gate opens and 7 can finish.
  service.request(9, "ping");
  EXPECT_EQ(compact(service.next()), R"({"id":9,"jsonrpc":"2.0","result":{}})");
  gate.release();
  EXPECT_TRUE(service.finish().has_value());
  EXPECT_TRUE(service.rest().empty());  // no answer for 7
}

// Closing the input while a call is held must neither end the service nor lose the answer: it is
// written after the gate opens, as the only line left.
TEST(StdioServer, TheEndOfInputWaitsForRunningToolCalls) {
  const base::TempDir tmp;
  Gate gate;
  ToolServer server = storeless(tmp);
  server.clock = gate.clock();
  Service service(std::move(server));
  service.initialize();
  service.request(7, "tools/call", kWait);
  gate.wait_until_waiting();
  service.close_input();
  // There is no event to wait for when something should not happen, so the service gets 50 ms in
  // which it could end too early.
  EXPECT_FALSE(service.finished_within(50ms));
  gate.release();
  EXPECT_TRUE(service.finish().has_value());
  const std::vector<std::string> rest = service.rest();
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_TRUE(rest[0].starts_with(R"({"id":7,"jsonrpc":"2.0","result":{"content":[{"text":"No new trace in 1 s.)"))
      << rest[0];
}

// wait_for_trace reads the wall clock, so the exception is thrown inside the tool job. It must
// come back as -32603 under the request's own id, and the ping shows that the service lives on.
TEST(StdioServer, AToolJobThatThrowsIsAnInternalError) {
  const base::TempDir tmp;
  ToolServer server = storeless(tmp);
  server.clock.now_micros = []() -> std::int64_t { throw std::runtime_error("clock broke"); };
  Service service(std::move(server));
  service.initialize();
  service.request(3, "tools/call", R"({"name":"wait_for_trace"})");
  EXPECT_EQ(compact(service.next()),
            R"({"error":{"code":-32603,"message":"the job failed: clock broke"},"id":3,"jsonrpc":"2.0"})");
  service.request(4, "ping");
  EXPECT_EQ(compact(service.next()), R"({"id":4,"jsonrpc":"2.0","result":{}})");
}

// Reads `text` through a LineReader with a small limit.
std::vector<std::string> read_lines(const std::string& text, std::size_t limit) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  // The write needs a thread of its own: a text larger than the pipe's buffer blocks until someone
  // reads, and the reading happens below. Closing fds[1] gives the reader its end of input.
  std::thread writer([&] {
    EXPECT_EQ(::write(fds[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fds[1]);
  });
  LineReader reader(fds[0], limit);
  std::vector<std::string> out;
  std::string line;
  for (LineReader::Status s; (s = reader.next(line)) != LineReader::Status::kEnd;) {
    // A status other than kLine and kEnd is noted as a marker, which keeps the place of the
    // skipped line in the list.
    out.push_back(s == LineReader::Status::kLine ? line : "<too long>");
  }
  writer.join();
  ::close(fds[0]);
  return out;
}

TEST(LineReader, SkipsLinesOverTheLimitAndReadsOn) {
  const std::string big(200'000, 'x');
  // An empty line counts as a line, and so does the last one without a newline.
  EXPECT_EQ(read_lines("a\n\nbc\nlast", 10), (std::vector<std::string>{"a", "", "bc", "last"}));
  // 200,000 bytes against a limit of 1000: the line is skipped up to its newline and "b" is read
  // intact. An over-long last line without a newline is reported too.
  EXPECT_EQ(read_lines("a\n" + big + "\nb\n" + big, 1000), (std::vector<std::string>{"a", "<too long>", "b", "<too long>"}));
  // The limit is inclusive and leaves out the newline: 10 bytes pass at a limit of 10.
  EXPECT_EQ(read_lines("0123456789\n", 10), (std::vector<std::string>{"0123456789"}));
  // The numbers make 288,890 bytes with their newlines, far more than the limit of 100, which thus
  // holds for each line and not for the whole input. Lines split between two reads must be joined
  // again.
  std::string many;
  for (int i = 0; i < 50'000; ++i) many += std::to_string(i) + "\n";
  const std::vector<std::string> lines = read_lines(many, 100);
  ASSERT_EQ(lines.size(), 50'000u);
  EXPECT_EQ(lines.back(), "49999");
}

}  // namespace
}  // namespace qb::mcp
