/*
 * Drives the SDK server from outside with plain blocking sockets and checks three things: the
 * bytes it answers, the batches that reach the sink, and the lines it logs. A test builds an
 * SdkServer, which runs the accept loop on its own threads, then talks to it through Client and
 * waits for the tracker's count to fall before reading what was recorded. That wait matters
 * because the server works concurrently with the test. The connection tests run once over a Unix
 * socket and once over TCP. The rest call the quota, the handshake answer, the accept loop with
 * injected errors, and the bind and probe functions directly.
 */
#include "cli/sdk_connection.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cli/testing/recorded_lines.hpp"
#include "cli/detail/accept_connections.hpp"
#include "cli/detail/listener_quota.hpp"

namespace qb::cli {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Keeps every batch it is handed, in order.
class RecordingSink : public protocol::TraceSink {
 public:
  // The server's two threads can push for different connections at the same moment, hence the
  // lock. Order is therefore meaningful within one connection, while batches of parallel
  // connections may interleave.
  void push(protocol::Batch batch) override {
    const std::lock_guard lock(mutex_);
    batches_.push_back(std::move(batch));
  }
  // Takes the batch and reports success, so a caller never meets a full sink here. It leaves
  // locking to push(): the mutex is not recursive, and holding it across that call would deadlock.
  bool offer(protocol::Batch& batch) override {
    push(std::move(batch));
    return true;
  }
  // Returns a copy made under the lock, so a test can walk through or move from the result while
  // the server is still pushing.
  std::vector<protocol::Batch> batches() {
    const std::lock_guard lock(mutex_);
    return batches_;
  }

 private:
  std::mutex mutex_;
  std::vector<protocol::Batch> batches_;
};

// The lines the agent would have written to standard error.
using test::RecordedLines;

// Most significant byte first, each cast keeping the low eight bits: 10 becomes 00 00 00 0A. The
// braces build a string of exactly four characters, so zero bytes are kept rather than ending it.
std::string be32(std::uint32_t n) {
  return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n)};
}
// The length counts the payload alone, not its own four bytes: frame("[1]") is 00 00 00 03
// followed by the three characters, seven bytes in all.
std::string frame(std::string_view payload) {
  return be32(static_cast<std::uint32_t>(payload.size())) + std::string(payload);
}

// A blocking client socket with a receive time-out, so that a server that never closes fails the
// test instead of hanging it.
class Client {
 public:
  // Takes the address as listener_text writes it and picks the socket family from its prefix. A
  // failed connect is only remembered in connected_, so the test decides whether that matters.
  explicit Client(const std::string& address) {
    if (address.starts_with("unix:")) {
      fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
      // Zero-filled, so the path copied in below is followed by the NUL that ends it.
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      const std::string path = address.substr(5);
      std::memcpy(addr.sun_path, path.data(), path.size());
      connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    } else {
      fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      addr.sin_port = htons(static_cast<std::uint16_t>(std::stoi(address.substr(address.rfind(':') + 1))));
      connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    }
    const timeval timeout{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  }
  // The object owns its descriptor, and a copy would close it twice.
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  ~Client() { ::close(fd_); }

  [[nodiscard]] bool connected() const { return connected_; }
  // Loops because one call may take only part of the bytes. A failure ends it silently: the server
  // may refuse a peer and close while bytes are still being written, and the test then judges by
  // the answer it reads. MSG_NOSIGNAL turns the SIGPIPE that would kill the test process into an
  // ordinary error.
  void send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  // Ends only the sending direction: the server sees the end of the stream, while its answer can
  // still be read here.
  void close_writing() { ::shutdown(fd_, SHUT_WR); }
  // The next `n` bytes, fewer when the server closes or stays silent for 5 s.
  std::string read_bytes(std::size_t n) {
    std::string got(n, '\0');
    std::size_t have = 0;
    while (have < n) {
      const ssize_t r = ::recv(fd_, got.data() + have, n - have, 0);
      if (r <= 0) break;
      have += static_cast<std::size_t>(r);
    }
    got.resize(have);
    return got;
  }
  // Everything the server sends until it closes; nullopt when it does not close within 5 s.
  std::optional<std::string> read_to_end() {
    std::string got;
    char buf[4096];
    for (;;) {
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n == 0) return got;
      // A reset also counts as the server having closed: closing a TCP socket while received bytes
      // are still unread sends one, as can happen when a frame or handshake is refused. Other
      // errors, the receive time-out among them, give nullopt.
      if (n < 0) return errno == ECONNRESET ? std::optional(got) : std::nullopt;
      got.append(buf, static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

// Polls every 5 ms for up to 5 s, so a passing test waits little longer than it must. The
// predicate is tried once more after the deadline, in case this thread was kept from running until
// then.
template <class Pred>
bool eventually(Pred pred) {
  for (auto deadline = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < deadline;) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return pred();
}

enum class Kind { kUnix, kTcp };

// One agent's accept loop on a real listener, served by two threads.
class SdkServer {
 public:
  // The listener is bound and its address read before the listener is moved into the accept loop.
  // The spawned coroutine does not run until the threads enter io_.run(), by which time the other
  // members have been constructed.
  explicit SdkServer(Kind kind, SdkLimits limits = {}) : dir_(make_temp_dir()) {
    auto listener = bind(kind);
    EXPECT_TRUE(listener.has_value()) << listener.error().message;
    address_ = listener_text(*listener).value();
    // The tracker is passed by value, yet the tests read the counts through tracker_, so they rely
    // on copies of a tracker sharing their state.
    asio::co_spawn(io_, accept_loop(std::move(*listener), sink_, tracker_, lines_.log(), limits),
                   [this](std::exception_ptr, IoError error) { ended_ = std::move(error); });
    for (auto& t : threads_) t = std::thread([this] { io_.run(); });
  }
  // The order matters: without stop() the work guard would keep run() from returning and join()
  // would wait for ever. The directory goes last, once no thread is serving the socket inside it.
  ~SdkServer() {
    io_.stop();
    for (auto& t : threads_) t.join();
    std::filesystem::remove_all(dir_);
  }

  // Gives both kinds of listener the same result type. The Unix socket lives in this server's own
  // temporary directory and TCP asks for port 0, so servers running at the same time do not
  // collide.
  std::expected<SdkListener, IoError> bind(Kind kind) {
    if (kind == Kind::kUnix) return bind_unix(io_.get_executor(), (dir_ / "sdk.sock").string());
    auto acceptor = bind_tcp(io_.get_executor(), "127.0.0.1:0");
    if (!acceptor) return std::unexpected(acceptor.error());
    return TcpListener{std::move(*acceptor)};
  }

  // mkdtemp overwrites the six X characters in place, so it needs a writable buffer, and it
  // returns a pointer into that buffer. The path is built from it before the string goes away.
  static std::filesystem::path make_temp_dir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "qbcliXXXXXX").string();
    return ::mkdtemp(pattern.data());
  }

  const std::string& address() const { return address_; }
  RecordingSink& sink() { return *sink_; }
  RecordedLines& lines() { return lines_; }
  protocol::ActivityTracker& tracker() { return tracker_; }
  // Waits until no connection is being served: by then its lines and batches are all in.
  bool idle() {
    // The server closes a stream before it lowers the count, so a client that has seen the end may
    // be slightly ahead of the tracker. Call this only after a client has had an answer or seen
    // the end: the count is also zero before the first connection is accepted.
    return eventually([&] { return tracker_.open_connections() == 0; });
  }

 private:
  std::filesystem::path dir_;
  asio::io_context io_;
  // Keeps run() from returning while there is momentarily nothing to do. It is declared after io_
  // because its initializer uses it.
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
  RecordedLines lines_;
  protocol::ActivityTracker tracker_;
  std::string address_;
  std::optional<IoError> ended_;
  // Two threads on one io_context let handlers of different connections truly overlap, which a
  // single thread would never do.
  std::thread threads_[2];
};

// The limits announced here, 50 traces and 7 ms, are the ones the batches are later checked for,
// which shows that they travel from the handshake to each batch.
constexpr std::string_view kHello = R"({"protocol":1,"max_traces":50,"thresholds":{"slow_sql_ms":7}})"
                                    "\n";
constexpr std::string_view kOk = "{\"ok\":true}\n";
constexpr std::string_view kClosed = "quillbrook-agent: connection closed: ";

class SdkConnection : public testing::TestWithParam<Kind> {};

// Sends each row's bytes over a fresh connection and compares answer, batches and log with the
// row. The rows that expect payloads start with kHello, so one check of the limits fits them all.
TEST_P(SdkConnection, ServesEachShapeOfTraffic) {
  struct Case {
    const char* name;
    std::string sent;
    // When true, the client ends its side after sending, and the agent closes because the stream
    // ended. When false, only a refusal by the agent can end the connection.
    bool close_writing;  // false: the agent must close by itself
    std::string answer;
    std::vector<std::string> payloads;
    std::string line;  // the whole stderr line, or a prefix when it ends in "*"
  };
  const std::vector<Case> cases = {
      {"nothing sent: quiet", "", true, "", {}, ""},
      {"handshake only", std::string(kHello), true, std::string(kOk), {}, ""},
      {"carriage return before the line feed", "{\"protocol\":1}\r\n", true, std::string(kOk), {}, ""},
      {"handshake without a line feed, then the end", "{\"protocol\":1}", true, std::string(kOk), {}, ""},
      {"protocol 2 is refused and closed",
       "{\"protocol\":2}\n" + frame("[]"),
       false,
       "{\"error\":\"protocol 1 expected, got 2\",\"ok\":false}\n",
       {},
       ""},
      {"line and first frame in one write", std::string(kHello) + frame("[1]"), true, std::string(kOk), {"[1]"}, ""},
      {"three frames in order",
       std::string(kHello) + frame("[1]") + frame("[2,2]") + frame("[3,3,3]"),
       true,
       std::string(kOk),
       {"[1]", "[2,2]", "[3,3,3]"},
       ""},
      {"a frame larger than the read buffer",
       std::string(kHello) + frame(std::string(20000, 'x')) + frame("[]"),
       true,
       std::string(kOk),
       {std::string(20000, 'x'), "[]"},
       ""},
      {"zero-length frame is passed on", std::string(kHello) + frame(""), true, std::string(kOk), {""}, ""},
      {"stream ends inside a frame length",
       std::string(kHello) + frame("[1]") +
           "\0\0"
           "",
       true,
       std::string(kOk),
       {"[1]"},
       ""},
      {"one byte over the limit is refused unread",
       std::string(kHello) + be32(kMaxFrameBytes + 1),
       false,
       std::string(kOk),
       {},
       std::string(kClosed) + "frame of 67108865 bytes"},
      {"largest length in the header",
       std::string(kHello) + be32(0xFFFFFFFF),
       false,
       std::string(kOk),
       {},
       std::string(kClosed) + "frame of 4294967295 bytes"},
      {"stream ends inside a payload",
       std::string(kHello) + frame("[1]") + be32(10) + "[1,",
       true,
       std::string(kOk),
       {"[1]"},
       std::string(kClosed) + "stream ended 3 bytes into a frame of 10 bytes"},
      {"handshake line without end is cut off",
       std::string(kMaxHelloLineBytes + 1, 'x'),
       false,
       "",
       {},
       std::string(kClosed) + "handshake line over 1048576 bytes"},
      {"handshake that is not JSON gets no answer", "hello\n", true, "", {}, std::string(kClosed) + "*line 1 column"},
      {"handshake that is not a Hello", "{\"protocol\":\"1\"}\n", true, "", {}, std::string(kClosed) + "*"},
      {"handshake that is not UTF-8",
       "{\"protocol\":1,\"x\":\"\xFF\"}\n",
       true,
       "",
       {},
       std::string(kClosed) + "stream did not contain valid UTF-8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server for each row, so that the batches and lines found belong to that row alone.
    SdkServer server(GetParam());
    {
      Client client(server.address());
      ASSERT_TRUE(client.connected());
      client.send(c.sent);
      if (c.close_writing) client.close_writing();
      // If the server does not close in time the result is nullopt, which equals no string, not
      // even an empty one, so a connection left open fails here.
      EXPECT_EQ(client.read_to_end(), c.answer);
    }
    ASSERT_TRUE(server.idle());

    const std::vector<protocol::Batch> batches = server.sink().batches();
    // Fatal on a mismatch, because the loop below uses the same index for both lists.
    ASSERT_EQ(batches.size(), c.payloads.size());
    for (std::size_t i = 0; i < batches.size(); ++i) {
      EXPECT_EQ(batches[i].payload, c.payloads[i]);
      EXPECT_EQ(batches[i].max_traces, std::optional<std::int64_t>(50));
      protocol::Thresholds want;
      want.slow_sql_ms = 7;
      EXPECT_EQ(batches[i].thresholds, want);
    }

    const std::vector<std::string> lines = server.lines().lines();
    if (c.line.empty()) {
      EXPECT_TRUE(lines.empty()) << lines.front();
    } else if (c.line.ends_with('*') || c.line.find('*') != std::string::npos) {
      ASSERT_EQ(lines.size(), 1u);
      // The star splits the expectation: the text before it must begin the line, and the text
      // after it must occur somewhere in it. With a star at the very end the second part is empty
      // and matches anything, so the length check below is what proves that a reason was written.
      const auto star = c.line.find('*');
      EXPECT_TRUE(lines[0].starts_with(c.line.substr(0, star))) << lines[0];
      EXPECT_NE(lines[0].find(c.line.substr(star + 1)), std::string::npos) << lines[0];
      EXPECT_GT(lines[0].size(), kClosed.size()) << "the reason is missing";
    } else {
      EXPECT_EQ(lines, std::vector{c.line});
    }
  }
}

// The accepting side of the bound: 67,108,864 bytes must pass, while the table above has
// 67,108,865 refused.
TEST_P(SdkConnection, TakesAFrameOfExactlyTheLimit) {
  SdkServer server(GetParam());
  std::string payload(kMaxFrameBytes, ' ');
  payload.front() = '[';
  payload.back() = ']';
  {
    Client client(server.address());
    client.send(std::string(kHello) + frame(payload));
    client.close_writing();
    EXPECT_EQ(client.read_to_end(), kOk);
  }
  ASSERT_TRUE(server.idle());
  const auto batches = server.sink().batches();
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_EQ(batches[0].payload.size(), kMaxFrameBytes);
  // The buffer grows piece by piece as bytes arrive, so its capacity could easily overshoot.
  // Equality shows that the last growth stopped at the announced length and that no spare memory
  // travels with the batch.
  EXPECT_EQ(batches[0].payload.capacity(), kMaxFrameBytes) << "the payload is made exactly as large as the frame";
  EXPECT_TRUE(server.lines().lines().empty());
}

// Keeps one silent connection open while a second is served from start to end. A server that took
// its connections one after another would leave the second without an answer.
TEST_P(SdkConnection, CountsOpenConnectionsAndServesThemInParallel) {
  SdkServer server(GetParam());
  Client idle(server.address());  // an SDK that keeps its connection and says nothing
  idle.send(kHello);
  ASSERT_TRUE(eventually([&] { return server.tracker().open_connections() == 1; }));
  EXPECT_EQ(server.tracker().idle_seconds(), 0);
  {
    Client busy(server.address());
    busy.send(std::string(kHello) + frame("[7]"));
    busy.close_writing();
    EXPECT_EQ(busy.read_to_end(), kOk);
  }
  // The busy client has already been answered and has seen its end, so a count of one now means
  // that it is finished and its batch delivered. The exact check that follows depends on this.
  ASSERT_TRUE(eventually([&] { return server.tracker().open_connections() == 1; }));
  EXPECT_EQ(server.sink().batches().size(), 1u);
  idle.close_writing();
  EXPECT_EQ(idle.read_to_end(), kOk);
  ASSERT_TRUE(server.idle());
}

// Resident memory of this process, from /proc/self/status.
std::size_t resident_bytes() {
  // The kernel gives the figure in kB. After the six characters of the label, stoull skips the
  // blanks and stops at the unit: "VmRSS: 2048 kB" gives 2,097,152 bytes. Without such a line the
  // result is 0.
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

// Connections that announce the largest frame and send nothing more must not make the agent hold
// the frames' memory: here 8 × 64 MiB announced, while the agent may grow by far less.
TEST_P(SdkConnection, HoldsNothingOfAnnouncedFramesThatHaveNotArrived) {
  constexpr std::size_t kClients = 8;
  SdkServer server(GetParam());
  // Measured after the server has started, so that its own cost does not count as growth.
  const std::size_t before = resident_bytes();
  std::vector<std::unique_ptr<Client>> clients;
  for (std::size_t i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<Client>(server.address()));
    // Announces 64 MiB but delivers a single byte, which leaves the server in the middle of the
    // payload. Reading the answer next proves that the handshake is over.
    clients.back()->send(std::string(kHello) + be32(kMaxFrameBytes) + "[");
    ASSERT_EQ(clients.back()->read_bytes(kOk.size()), kOk);
  }
  ASSERT_TRUE(eventually([&] { return server.tracker().open_connections() == kClients; }));
  // Time for the lengths to be read; the bound holds however long the agent takes.
  std::this_thread::sleep_for(300ms);
  const std::size_t after = resident_bytes();
  // The bound is 128 MiB, a quarter of the 512 MiB announced. First pieces of 64 KiB for eight
  // clients come to only 512 KiB, so there is ample room for unrelated growth, yet buffers
  // allocated at full length and filled would exceed it.
  EXPECT_LT(after, before + kClients * kMaxFrameBytes / 4) << "grew by " << (after - before) / 1'048'576 << " MiB";
  for (auto& client : clients) {
    client->close_writing();
    // Nothing more is expected, because the handshake answer was already read above and frames get
    // none.
    EXPECT_EQ(client->read_to_end(), std::string());
  }
  ASSERT_TRUE(server.idle());
  EXPECT_EQ(server.lines().lines().size(), kClients) << "each ended inside its frame";
}

// With a budget smaller than the frames, connections sending at once take turns (or one frame
// larger than the whole budget goes alone), and every frame arrives whole and in its order.
TEST_P(SdkConnection, DeliversEveryFrameWhenTheBudgetMakesConnectionsWait) {
  constexpr std::size_t kClients = 4;
  // Against a budget of 1,048,576 bytes, one frame of 700,000 fits but two do not, and 2,500,000
  // exceeds the whole budget. The 3-byte frame comes last, to show that a small frame does not
  // overtake the larger ones before it.
  const std::vector<std::size_t> sizes = {700'000, 2'500'000, 700'000, 3};
  SdkServer server(GetParam(), SdkLimits{.frame_budget_bytes = 1'048'576});
  // Makes each payload name its origin: the fill letter is the client and the last character the
  // frame's index. Client 2 with index 3 and size 3 gives "cc3". Sizes must be at least 2, or the
  // index would overwrite the letter that the batches are sorted by.
  auto payload = [](std::size_t client, std::size_t index, std::size_t size) {
    std::string p(size, static_cast<char>('a' + client));
    p.back() = static_cast<char>('0' + index);
    return p;
  };
  std::vector<std::thread> senders;
  // One slot per sender, sized before the threads start, so each writes its own element without a
  // lock. A slot stays nullopt if the server did not close in time.
  std::vector<std::optional<std::string>> answers(kClients);
  for (std::size_t c = 0; c < kClients; ++c) {
    senders.emplace_back([&, c] {
      Client client(server.address());
      std::string bytes(kHello);
      for (std::size_t i = 0; i < sizes.size(); ++i) bytes += frame(payload(c, i, sizes[i]));
      client.send(bytes);
      client.close_writing();
      answers[c] = client.read_to_end();
    });
  }
  for (auto& t : senders) t.join();
  ASSERT_TRUE(server.idle());
  for (const auto& answer : answers) EXPECT_EQ(answer, kOk);
  std::map<char, std::vector<std::string>> got;
  // Groups the batches by client letter, since those of different clients interleave. Moving the
  // payloads out is fine because batches() returned a copy.
  for (protocol::Batch& batch : server.sink().batches()) got[batch.payload.front()].push_back(std::move(batch.payload));
  ASSERT_EQ(got.size(), kClients);
  for (std::size_t c = 0; c < kClients; ++c) {
    SCOPED_TRACE(c);
    const auto& frames = got[static_cast<char>('a' + c)];
    ASSERT_EQ(frames.size(), sizes.size());
    // Compared with == inside EXPECT_TRUE, so that a mismatch prints the index and not megabytes
    // of payload.
    for (std::size_t i = 0; i < sizes.size(); ++i) EXPECT_TRUE(frames[i] == payload(c, i, sizes[i])) << i;
  }
  EXPECT_TRUE(server.lines().lines().empty());
}

// Senders that announce large frames and stall hold only a first piece each, so they cannot take
// the budget from a sender whose frame is small and whole.
TEST_P(SdkConnection, StalledLargeFramesDoNotHoldUpOtherSenders) {
  // Eight first pieces of 65,536 bytes take 524,288, half of the budget. The other half has room
  // for the 100,000-byte frame sent below, although the stalled frames began earlier and never
  // finish.
  constexpr std::size_t kStalled = 8;
  SdkServer server(GetParam(), SdkLimits{.frame_budget_bytes = 1'048'576});
  std::vector<std::unique_ptr<Client>> stalled;
  for (std::size_t i = 0; i < kStalled; ++i) {
    stalled.push_back(std::make_unique<Client>(server.address()));
    stalled.back()->send(std::string(kHello) + be32(kMaxFrameBytes) + "[");
    ASSERT_EQ(stalled.back()->read_bytes(kOk.size()), kOk);
  }
  ASSERT_TRUE(eventually([&] { return server.tracker().open_connections() == kStalled; }));
  Client other(server.address());
  other.send(std::string(kHello) + frame(std::string(100'000, 'x')));
  // Checked while the stalled clients are still connected. Were they closed first, the frame could
  // get through on the budget they gave back, and the test would prove nothing.
  EXPECT_TRUE(eventually([&] { return server.sink().batches().size() == 1; })) << "the whole frame was not taken";
  other.close_writing();
  EXPECT_EQ(other.read_to_end(), kOk);
  for (auto& client : stalled) client->close_writing();
  ASSERT_TRUE(server.idle());
}

// Past the cap a connection waits in the backlog, unserved, and is served whole once another ends.
TEST_P(SdkConnection, ServesAConnectionPastTheCapWhenAnotherEnds) {
  // With a cap of one, the first connection fills it as soon as it is accepted. Its answer is read
  // before the second client connects, so which of the two is being served is certain.
  SdkServer server(GetParam(), SdkLimits{.max_connections = 1});
  Client first(server.address());
  first.send(kHello);
  ASSERT_EQ(first.read_bytes(kOk.size()), kOk);
  Client second(server.address());
  ASSERT_TRUE(second.connected()) << "the backlog takes it";
  // These bytes wait in the kernel until the connection is accepted. The client has sent
  // everything and ended its side by then, and none of it may be lost.
  second.send(std::string(kHello) + frame("[2]"));
  second.close_writing();
  std::this_thread::sleep_for(200ms);  // time a served connection would take to deliver its frame
  EXPECT_EQ(server.tracker().open_connections(), 1);
  EXPECT_TRUE(server.sink().batches().empty());
  first.send(frame("[1]"));
  first.close_writing();
  EXPECT_EQ(first.read_to_end(), "");
  EXPECT_EQ(second.read_to_end(), kOk);
  ASSERT_TRUE(server.idle());
  const auto batches = server.sink().batches();
  ASSERT_EQ(batches.size(), 2u);
  // The order is fixed, not a matter of timing: the second connection is accepted only after the
  // first has ended, when its frame was already in the sink.
  EXPECT_EQ(batches[0].payload, "[1]");
  EXPECT_EQ(batches[1].payload, "[2]");
}

// Runs each SdkConnection test for both kinds, with "Unix" or "Tcp" as the last part of the test's
// name.
INSTANTIATE_TEST_SUITE_P(BothListeners, SdkConnection, testing::Values(Kind::kUnix, Kind::kTcp),
                         [](const auto& info) { return info.param == Kind::kUnix ? "Unix" : "Tcp"; });

// A frame takes budget when it fits, or when nothing else holds any, so that even a frame larger
// than the whole budget completes once alone.
TEST(ListenerQuota, GrantsBytesThatFitAndAlwaysTheOldestFrame) {
  // The steps share this one quota and build on each other, so their order matters. What they use
  // goes 60, 100, 100, 250, 250, 100, 60, 60.
  detail::ListenerQuota quota(SdkLimits{.frame_budget_bytes = 100, .max_connections = 2});
  // The order of these two calls decides which frame is the older one. The names follow it, and
  // the table relies on it.
  const std::uint64_t older = quota.begin_frame();
  const std::uint64_t newer = quota.begin_frame();
  struct Step {
    const char* name;
    // Whose request it is. It matters only when taking: giving back passes just the number of
    // bytes, and the granted column is not looked at.
    std::uint64_t frame;
    std::ptrdiff_t change;  // > 0 take, < 0 give back
    bool granted;
    std::size_t used;
  };
  const Step steps[] = {
      {"fits", newer, 60, true, 60},
      {"exactly the rest", newer, 40, true, 100},
      {"one byte over, not the oldest frame", newer, 1, false, 100},
      {"the oldest frame goes past the budget", older, 150, true, 250},
      {"others still wait", newer, 1, false, 250},
      {"given back", older, -150, true, 100},
      {"room again", newer, -40, true, 60},
      {"too large for the rest", newer, 41, false, 60},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    if (s.change > 0) {
      EXPECT_EQ(quota.take(static_cast<std::size_t>(s.change), s.frame), s.granted);
    } else {
      quota.give_back(static_cast<std::size_t>(-s.change));
    }
    EXPECT_EQ(quota.used(), s.used);
  }
  quota.end_frame(older);
  // 60 bytes are still in use, so 100 more make 160 and do not fit. The request is granted only
  // because ending the older frame made this one the oldest.
  EXPECT_TRUE(quota.take(100, newer)) << "now the oldest unfinished frame";
  quota.end_frame(newer);

  // Connection places are counted apart from bytes: two fit, a third is refused, and one close()
  // makes room for exactly the next.
  EXPECT_TRUE(quota.try_open());
  EXPECT_TRUE(quota.try_open());
  EXPECT_FALSE(quota.try_open()) << "the cap";
  quota.close();
  EXPECT_TRUE(quota.try_open());
}

TEST(HandshakeAnswer, WritesTheWholeVersionNumber) {
  protocol::Hello hello;
  // The largest 64-bit unsigned value. A detour through a signed integer or a double would change
  // its digits.
  hello.protocol = 18446744073709551615u;
  EXPECT_EQ(handshake_answer(hello), "{\"error\":\"protocol 1 expected, got 18446744073709551615\",\"ok\":false}\n");
  hello.protocol = 1;
  // Eleven characters of JSON and the line feed.
  EXPECT_EQ(handshake_answer(hello).size(), 12u);
}

// An acceptor that fails with the given errors, one per accept, before it hands over to a real one.
class FailingAcceptor {
 public:
  FailingAcceptor(asio::local::stream_protocol::acceptor real, std::vector<boost::system::error_code> errors)
      : real_(std::move(real)), errors_(std::move(errors)) {}
  // This and async_accept are what the accept loop needs from an acceptor, which is why this class
  // can take the place of a real one.
  auto get_executor() { return real_.get_executor(); }
  template <class Token>
  asio::awaitable<std::tuple<boost::system::error_code, UnixStream>> async_accept(Token token) {
    // An injected error comes with an unopened stream, in the same tuple as a real accept. The
    // client's connection stays in the real listener's backlog meanwhile, so it can still be
    // served once the errors are used up.
    if (next_ < errors_.size()) co_return std::tuple{errors_[next_++], UnixStream(real_.get_executor())};
    co_return co_await real_.async_accept(token);
  }

 private:
  asio::local::stream_protocol::acceptor real_;
  std::vector<boost::system::error_code> errors_;
  std::size_t next_ = 0;
};

// The system category makes these compare and print like errors that the operating system itself
// reported.
boost::system::error_code os_error(int e) { return {e, boost::system::system_category()}; }

// Errors of the moment or of one connection are reported and accepting goes on (after a pause when
// resources ran out); any other error ends the loop with it.
TEST(AcceptLoop, GoesOnAfterTransientErrorsAndEndsOnOthers) {
  struct Case {
    const char* name;
    std::vector<boost::system::error_code> errors;
    // A lower bound from the 100 ms pause after each error of exhausted resources: two such errors
    // give 200 ms, three give 300 ms. Errors of a single connection add none.
    std::chrono::milliseconds min_pause;
    std::optional<std::string> ends_with;  // the loop's error, when it ends
  };
  const std::vector<Case> cases = {
      {"out of descriptors, twice", {os_error(EMFILE), os_error(EMFILE)}, 200ms, std::nullopt},
      {"system table full, no buffers, no memory",
       {os_error(ENFILE), os_error(ENOBUFS), os_error(ENOMEM)},
       300ms,
       std::nullopt},
      {"aborted, refused by a firewall, protocol error",
       {os_error(ECONNABORTED), os_error(EPERM), os_error(EPROTO)},
       0ms,
       std::nullopt},
      {"a broken listener ends the loop", {os_error(EBADF)}, 0ms, "Bad file descriptor (os error 9)"},
      {"so does an invalid one", {os_error(EMFILE), os_error(EINVAL)}, 100ms, "Invalid argument (os error 22)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    const auto dir = SdkServer::make_temp_dir();
    auto bound = bind_unix(io.get_executor(), (dir / "s").string());
    ASSERT_TRUE(bound.has_value());
    // Read while the listener is still whole, as its acceptor is moved out below.
    const std::string address = *listener_text(*bound);
    auto sink = std::make_shared<RecordingSink>();
    RecordedLines lines;
    protocol::ActivityTracker tracker;
    std::optional<IoError> ended;
    const auto started = std::chrono::steady_clock::now();
    asio::co_spawn(
        io,
        detail::accept_connections(FailingAcceptor(std::move(std::get<UnixListener>(*bound).acceptor), c.errors), sink,
                                   tracker, lines.log()),
        [&](std::exception_ptr, IoError e) { ended = std::move(e); });
    // No work guard here: run_for returns as soon as the loop has ended and nothing is left to do,
    // and after 5 s at the latest, so a loop that fails to end cannot hang the test.
    std::thread runner([&] { io.run_for(5s); });
    Client client(address);
    client.send(std::string(kHello) + frame("[1]"));
    client.close_writing();
    const std::optional<std::string> answer = client.read_to_end();
    if (c.ends_with) {
      // Joining first makes it certain that the completion handler has run, so `ended` can be read
      // without a lock.
      runner.join();
      ASSERT_TRUE(ended.has_value());
      EXPECT_EQ(ended->message, *c.ends_with);
      EXPECT_EQ(sink->batches().size(), 0u);
    } else {
      EXPECT_EQ(answer, kOk);
      EXPECT_GE(std::chrono::steady_clock::now() - started, c.min_pause);
      // Waits for the batch as well as the count, since a count of zero alone would also hold
      // before the connection was taken.
      ASSERT_TRUE(eventually([&] { return tracker.open_connections() == 0 && sink->batches().size() == 1; }));
      // The loop is by now waiting for another connection, and without this the join would last
      // until the 5 s are over.
      io.stop();
      runner.join();
      EXPECT_FALSE(ended.has_value());
    }
    // The error that ends the loop is returned, not logged, so it is left out: EMFILE followed by
    // EINVAL must give one line.
    const std::size_t transient = c.errors.size() - (c.ends_with ? 1 : 0);
    const std::vector<std::string> got = lines.lines();
    ASSERT_EQ(got.size(), transient);
    for (std::size_t i = 0; i < transient; ++i) {
      EXPECT_EQ(got[i], "quillbrook-agent: can't accept an SDK connection: " + io_error(c.errors[i]).message);
    }
    std::filesystem::remove_all(dir);
  }
}

std::filesystem::path temp_dir() { return SdkServer::make_temp_dir(); }

// Linux has 108 bytes for a socket path, and the terminating NUL takes one of them.
TEST(BindUnix, TakesPathsUpTo107Bytes) {
  asio::io_context io;
  const auto dir = temp_dir();
  // Appending an empty component leaves a trailing slash, so the padding that follows becomes the
  // file name and brings the whole path to exactly 107 bytes.
  std::string longest = (dir / "").string();
  longest.append(kMaxUnixPathBytes - longest.size(), 'a');
  ASSERT_EQ(longest.size(), 107u);

  auto bound = bind_unix(io.get_executor(), longest);
  ASSERT_TRUE(bound.has_value()) << bound.error().message;
  EXPECT_EQ(listener_text(*bound), "unix:" + longest);
  EXPECT_TRUE(probe_address("unix:" + longest));

  auto too_long = bind_unix(io.get_executor(), longest + "b");
  ASSERT_FALSE(too_long.has_value());
  EXPECT_EQ(too_long.error().message, "socket path longer than 107 bytes");
  EXPECT_FALSE(std::filesystem::exists(longest + "b"));

  // The first listener is still open and holds the path, so a second bind must fail rather than
  // take it over.
  auto again = bind_unix(io.get_executor(), longest);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message, "Address already in use (os error 98)");

  // The explicit length of 8 keeps the NUL and the "b" behind it. Built from the literal alone,
  // the string would end at "/tmp/a" and the check would never be reached.
  auto nul = bind_unix(io.get_executor(), std::string("/tmp/a\0b", 8));
  ASSERT_FALSE(nul.has_value());
  EXPECT_EQ(nul.error().message, "socket path contains a NUL byte");
  std::filesystem::remove_all(dir);
}

// A leading NUL puts the name in Linux's abstract namespace, where no file is created, so there is
// nothing to remove afterwards. Such a name needs no terminator: the NUL and 107 more bytes fill
// all 108. The process id keeps test runs on one machine apart.
TEST(BindUnix, TakesAbstractNamesUpTo107BytesAfterTheNul) {
  asio::io_context io;
  std::string name = std::string(1, '\0') + "quillbrook-test-" + std::to_string(::getpid()) + "-";
  name.append(1 + kMaxUnixPathBytes - name.size(), 'n');
  auto bound = bind_unix(io.get_executor(), name);
  ASSERT_TRUE(bound.has_value()) << bound.error().message;
  EXPECT_TRUE(probe_address("unix:" + name));
  auto too_long = bind_unix(io.get_executor(), name + "n");
  ASSERT_FALSE(too_long.has_value());
  EXPECT_EQ(too_long.error().message, "abstract socket name longer than 107 bytes");
}

TEST(BindUnix, ShowsStrayBytesOfThePathAsReplacementCharacters) {
  asio::io_context io;
  const auto dir = temp_dir();
  // The byte FF never occurs in valid UTF-8. The socket is bound under the raw name, and only the
  // text shown replaces the byte, with EF BF BD, the UTF-8 form of U+FFFD.
  const std::string path = (dir / "a\xFFz.sock").string();
  auto bound = bind_unix(io.get_executor(), path);
  ASSERT_TRUE(bound.has_value()) << bound.error().message;
  EXPECT_EQ(listener_text(*bound), "unix:" + (dir / "a\xEF\xBF\xBDz.sock").string());
  std::filesystem::remove_all(dir);
}

TEST(BindTcp, ShowsThePortTheSystemChose) {
  asio::io_context io;
  auto acceptor = bind_tcp(io.get_executor(), "127.0.0.1:0");
  ASSERT_TRUE(acceptor.has_value()) << acceptor.error().message;
  // Read before the acceptor is moved into the listener below.
  const auto port = acceptor->local_endpoint().port();
  ASSERT_NE(port, 0);
  const SdkListener listener = TcpListener{std::move(*acceptor)};
  const std::string address = "tcp:127.0.0.1:" + std::to_string(port);
  EXPECT_EQ(listener_text(listener), address);
  EXPECT_TRUE(probe_address(address));
  EXPECT_TRUE(probe_address("tcp:localhost:" + std::to_string(port))) << "a host name goes through the resolver";

  // The listener above still holds the port, so this bind meets an address in use.
  auto taken = bind_tcp(io.get_executor(), "127.0.0.1:" + std::to_string(port));
  ASSERT_FALSE(taken.has_value());
  EXPECT_EQ(taken.error().message, "Address already in use (os error 98)");
}

// Each malformed text must give its own message: a missing port is an invalid address, while a
// port that is not a number, or is 65536, one more than 16 bits hold, is an invalid port value.
TEST(BindTcp, ReportsAddressesThatDoNotParseOrResolve) {
  asio::io_context io;
  struct Case {
    const char* text;
    const char* want;
  };
  const Case cases[] = {
      {"", "invalid socket address"},
      {"127.0.0.1", "invalid socket address"},
      {"127.0.0.1:http", "invalid port value"},
      {"127.0.0.1:65536", "invalid port value"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto bound = bind_tcp(io.get_executor(), c.text);
    ASSERT_FALSE(bound.has_value());
    EXPECT_EQ(bound.error().message, c.want);
  }
  auto v6 = bind_tcp(io.get_executor(), "[::1]:0");
  if (v6) {  // only where the machine has IPv6 loopback
    EXPECT_TRUE(listener_text(SdkListener(TcpListener{std::move(*v6)}))->starts_with("tcp:[::1]:"));
  }
}

TEST(ProbeAddress, IsFalseForAnythingThatDoesNotAccept) {
  asio::io_context io;
  // Found by binding to port 0 and letting the acceptor go at the end of the block, which leaves a
  // port that was free a moment ago and on which nothing should be listening.
  std::uint16_t free_port = 0;
  {
    auto acceptor = bind_tcp(io.get_executor(), "127.0.0.1:0");
    ASSERT_TRUE(acceptor.has_value());
    free_port = acceptor->local_endpoint().port();
  }
  const std::string texts[] = {
      "",
      "tcp",
      "tcp:",
      "unix",
      "unix:",
      "udp:127.0.0.1:1",
      "TCP:127.0.0.1:" + std::to_string(free_port),
      "tcp:127.0.0.1:" + std::to_string(free_port),
      "tcp:nonsense",
      "unix:/nonexistent/quillbrook.sock",
      "unix:" + std::string(200, 'a'),
  };
  // Malformed texts, unknown schemes, a missing socket file and a path beyond the length limit
  // must all come back as a plain false, with no exception.
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(probe_address(text));
  }
}

}  // namespace
}  // namespace qb::cli
