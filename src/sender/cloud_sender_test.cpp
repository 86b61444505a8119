// The sender end to end against a fake ingest server on 127.0.0.1: what goes over the wire, what
// each answer does to the spool, and the counts at stop. Periods are shortened through the
// options; where a batch must not be spooled by age, its deadline is an hour and batch_maximum
// decides instead, so no case depends on how fast the machine is.

#include "sender/cloud_sender.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>

#include "json/reader.hpp"
#include "sender/spool.hpp"
#include "sender/testkit/fake_ingest_server.hpp"
#include "base/temp_dir.hpp"
#include "sender/testkit/test_pki.hpp"

namespace qb::sender {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testkit::FakeIngestServer;
using testkit::ScriptedAnswer;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr std::string_view kBehind = "quillbrook-agent: cloud sending is behind: traces are being dropped\n";

// A trace as the writer thread hands it over, with one value that must not reach the cloud.
std::string trace(std::string_view id) { return fmt::format(R"({{"id":"{}","attrs":{{"db.params":"[1]"}}}})", id); }
// The same trace as the cloud must receive it.
std::string prepared(std::string_view id) {
  return fmt::format(R"({{"attrs":{{"deployment.environment.name":"staging"}},"id":"{}"}})", id);
}
std::string array_of(std::initializer_list<std::string_view> ids) {
  std::string out = "[";
  for (std::string_view id : ids) {
    if (out.size() > 1) out += ',';
    out += prepared(id);
  }
  return out + "]";
}

std::vector<std::string> names_in(const fs::path& directory) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(directory)) names.push_back(entry.path().filename().string());
  std::ranges::sort(names);
  return names;
}

bool has_thread_named(std::string_view name) {
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::string comm;
    std::getline(std::ifstream(task.path() / "comm"), comm);
    if (comm == name) return true;
  }
  return false;
}

class CloudSenderTest : public ::testing::Test {
 protected:
  // Fast retries, and batches spooled by count only (see the file comment).
  SenderOptions options(std::size_t batch_maximum) {
    SenderOptions o;
    o.batch_deadline = 1h;
    o.initial_backoff = 5ms;
    o.max_backoff = 40ms;
    o.request_timeout = 10s;
    o.batch_maximum = batch_maximum;
    o.report = [this](std::string_view line) {
      std::lock_guard lock(mutex_);
      reports_.emplace_back(line);
    };
    return o;
  }
  static SenderConfig config(std::string url) { return {"k-123", std::move(url), "staging"}; }
  std::vector<std::string> reports() {
    std::lock_guard lock(mutex_);
    return reports_;
  }
  // Leaves a batch in the spool as an earlier run would have.
  void spool_earlier_batch(std::initializer_list<std::string_view> ids) {
    auto spool = Spool::open(spool_dir(), 1 << 20);
    ASSERT_TRUE(spool.has_value());
    std::vector<json::Value> documents;
    for (std::string_view id : ids) documents.push_back(*json::parse(prepared(id)));
    ASSERT_TRUE(spool->add(documents, [](std::string_view) {}).has_value());
  }
  fs::path spool_dir() const { return dir_.path() / "cloud"; }

  base::TempDir dir_;

 private:
  std::mutex mutex_;
  std::vector<std::string> reports_;
};

TEST_F(CloudSenderTest, UploadsABatchOfPreparedTracesWithItsHeaders) {
  FakeIngestServer server;
  auto sender = start_sender(config(server.url() + "/tenant"), spool_dir(), options(3));
  ASSERT_TRUE(sender.has_value()) << sender.error().message;
  EXPECT_TRUE(has_thread_named("quillbrook-send"));  // the OS keeps 15 bytes of the name
  for (std::string_view id : {"A", "B", "C"}) submit_trace(*sender, trace(id));
  ASSERT_TRUE(server.wait_for_uploads(1));

  EXPECT_EQ(stop_sender(std::move(*sender)), (SenderCounts{.sent = 3, .dropped = 0, .waiting = 0}));
  const auto uploads = server.uploads();
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].method, "POST");
  EXPECT_EQ(uploads[0].target, "/tenant/v1/traces");
  EXPECT_EQ(uploads[0].authorization, "Bearer k-123");
  EXPECT_EQ(uploads[0].content_type, "application/json");
  EXPECT_EQ(uploads[0].content_encoding, "zstd");
  EXPECT_EQ(uploads[0].user_agent, "quillbrook-agent/0.1.1");
  EXPECT_TRUE(uploads[0].one_zstd_frame);
  EXPECT_EQ(uploads[0].json, array_of({"A", "B", "C"}));
  EXPECT_THAT(names_in(spool_dir()), IsEmpty());
  EXPECT_THAT(reports(), IsEmpty());
}

TEST_F(CloudSenderTest, SpoolsAndUploadsABatchOnceItComesOfAge) {
  FakeIngestServer server;
  SenderOptions opts = options(100);
  opts.batch_deadline = 20ms;  // the batch never fills: only its age can spool it
  auto sender = start_sender(config(server.url()), spool_dir(), opts);
  ASSERT_TRUE(sender.has_value());
  submit_trace(*sender, trace("A"));
  ASSERT_TRUE(server.wait_for_uploads(1));

  EXPECT_EQ(stop_sender(std::move(*sender)), (SenderCounts{.sent = 1, .dropped = 0, .waiting = 0}));
  EXPECT_EQ(server.uploads()[0].json, array_of({"A"}));
}

TEST_F(CloudSenderTest, RetriesTheSameFileAfterServerErrors) {
  FakeIngestServer server;
  server.script({{.status = 503}, {.status = 500}, {.status = 429}});
  auto sender = start_sender(config(server.url()), spool_dir(), options(2));
  ASSERT_TRUE(sender.has_value());
  submit_trace(*sender, trace("A"));
  submit_trace(*sender, trace("B"));
  ASSERT_TRUE(server.wait_for_uploads(4));

  EXPECT_EQ(stop_sender(std::move(*sender)), (SenderCounts{.sent = 2, .dropped = 0, .waiting = 0}));
  for (const auto& upload : server.uploads()) EXPECT_EQ(upload.json, array_of({"A", "B"}));
  EXPECT_THAT(names_in(spool_dir()), IsEmpty());
  EXPECT_THAT(reports(), IsEmpty());  // retries are silent
}

TEST_F(CloudSenderTest, WaitsAsLongAsRetryAfterAsks) {
  FakeIngestServer server;
  server.script({{.status = 503, .retry_after = "3600"}});
  auto sender = start_sender(config(server.url()), spool_dir(), options(1));
  ASSERT_TRUE(sender.has_value());
  submit_trace(*sender, trace("A"));
  ASSERT_TRUE(server.wait_for_uploads(1));
  // With the 5 ms back-off alone, this pause would see several more attempts.
  std::this_thread::sleep_for(300ms);

  EXPECT_EQ(stop_sender(std::move(*sender)), (SenderCounts{.sent = 0, .dropped = 0, .waiting = 1}));
  EXPECT_EQ(server.uploads().size(), 1u);
  EXPECT_EQ(names_in(spool_dir()).size(), 1u);
}

TEST_F(CloudSenderTest, GivesUpOnAnUnansweredUploadAndRetriesIt) {
  FakeIngestServer server;
  // Every attempt this test can see stays unanswered; the server lets them go when it ends.
  server.script(std::vector<ScriptedAnswer>(8, ScriptedAnswer{.hold = true}));
  SenderOptions opts = options(1);
  opts.request_timeout = 100ms;
  auto sender = start_sender(config(server.url()), spool_dir(), opts);
  ASSERT_TRUE(sender.has_value());
  submit_trace(*sender, trace("A"));
  ASSERT_TRUE(server.wait_for_uploads(2));  // a second attempt: the first one timed out

  EXPECT_EQ(stop_sender(std::move(*sender)), (SenderCounts{.sent = 0, .dropped = 0, .waiting = 1}));
  EXPECT_THAT(reports(), IsEmpty());
}

TEST_F(CloudSenderTest, DropsRefusedFilesAndReportsEachStatusOnce) {
  spool_earlier_batch({"A"});
  spool_earlier_batch({"B", "C"});
  spool_earlier_batch({"D", "E", "F"});
  FakeIngestServer server;
  server.script({{.status = 401}, {.status = 401}, {.status = 413}});
  auto sender = start_sender(config(server.url()), spool_dir(), options(10));
  ASSERT_TRUE(sender.has_value());
  ASSERT_TRUE(server.wait_for_uploads(3));

  EXPECT_EQ(stop_sender(std::move(*sender)), (SenderCounts{.sent = 0, .dropped = 6, .waiting = 0}));
  const auto uploads = server.uploads();
  ASSERT_EQ(uploads.size(), 3u);
  EXPECT_EQ(uploads[0].json, array_of({"A"}));  // oldest first
  EXPECT_EQ(uploads[2].json, array_of({"D", "E", "F"}));
  EXPECT_THAT(reports(),
              ElementsAre("quillbrook-agent: the cloud refused traces (401); batches it refuses are dropped\n",
                          "quillbrook-agent: the cloud refused traces (413); batches it refuses are dropped\n"));
  EXPECT_THAT(names_in(spool_dir()), IsEmpty());
}

TEST_F(CloudSenderTest, LeavesTheSpoolWhenTheCloudIsDownAndTheNextStartUploadsIt) {
  {
    auto sender = start_sender(config(fmt::format("http://127.0.0.1:{}", testkit::closed_port())), spool_dir(),
                               options(100));
    ASSERT_TRUE(sender.has_value());
    submit_trace(*sender, trace("A"));
    submit_trace(*sender, trace("B"));
    EXPECT_EQ(stop_sender(std::move(*sender)), (SenderCounts{.sent = 0, .dropped = 0, .waiting = 2}));
  }
  ASSERT_EQ(names_in(spool_dir()).size(), 1u);

  FakeIngestServer server;
  auto sender = start_sender(config(server.url()), spool_dir(), options(100));
  ASSERT_TRUE(sender.has_value());
  ASSERT_TRUE(server.wait_for_uploads(1));
  EXPECT_EQ(stop_sender(std::move(*sender)), (SenderCounts{.sent = 2, .dropped = 0, .waiting = 0}));
  EXPECT_EQ(server.uploads()[0].json, array_of({"A", "B"}));
  EXPECT_THAT(names_in(spool_dir()), IsEmpty());
}

TEST_F(CloudSenderTest, CountsUnreadableSpoolFilesAsDroppedAndLeavesForeignOnes) {
  fs::create_directories(spool_dir() / "0-0-4.zst");  // named like a batch of 4, but cannot be read
  std::ofstream(spool_dir() / "x-.zst") << "not ours";
  spool_earlier_batch({"A", "B"});
  FakeIngestServer server;
  auto sender = start_sender(config(server.url()), spool_dir(), options(100));
  ASSERT_TRUE(sender.has_value());
  ASSERT_TRUE(server.wait_for_uploads(1));

  EXPECT_EQ(stop_sender(std::move(*sender)), (SenderCounts{.sent = 2, .dropped = 4, .waiting = 0}));
  EXPECT_EQ(server.uploads().size(), 1u);
  EXPECT_THAT(names_in(spool_dir()), ElementsAre("x-.zst"));
}

TEST_F(CloudSenderTest, AFullQueueDropsTracesAndWarnsOnce) {
  spool_earlier_batch({"A"});
  FakeIngestServer server;
  server.script({{.hold = true}});  // keeps the sender thread inside its first upload
  SenderOptions opts = options(100);
  opts.queue_capacity = 2;
  auto sender = start_sender(config(server.url()), spool_dir(), opts);
  ASSERT_TRUE(sender.has_value());
  ASSERT_TRUE(server.wait_for_uploads(1));

  for (int i = 0; i < 10; ++i) submit_trace(*sender, trace(fmt::format("Q{}", i)));
  EXPECT_THAT(reports(), ElementsAre(kBehind));
  for (int i = 0; i < 5; ++i) submit_trace(*sender, trace(fmt::format("R{}", i)));
  EXPECT_THAT(reports(), ElementsAre(kBehind));
  server.release();

  // The two queued traces are spooled at stop and wait for the next start.
  EXPECT_EQ(stop_sender(std::move(*sender)), (SenderCounts{.sent = 1, .dropped = 13, .waiting = 2}));
}

TEST_F(CloudSenderTest, SkipsTextsThatAreNotTraceObjectsAndSpoolsFullBatchesAtOnce) {
  FakeIngestServer server;
  auto sender = start_sender(config(server.url()), spool_dir(), options(2));
  ASSERT_TRUE(sender.has_value());
  for (std::string text : {std::string("nope"), std::string("[1]"), trace("A"), trace("B"), trace("C")}) {
    submit_trace(*sender, std::move(text));
  }
  ASSERT_TRUE(server.wait_for_uploads(1));

  // C waits in a batch of one: spooled at stop, never uploaded after it.
  EXPECT_EQ(stop_sender(std::move(*sender)), (SenderCounts{.sent = 2, .dropped = 0, .waiting = 1}));
  EXPECT_EQ(server.uploads().size(), 1u);
  EXPECT_EQ(server.uploads()[0].json, array_of({"A", "B"}));
  EXPECT_THAT(reports(), IsEmpty());
}

TEST_F(CloudSenderTest, CountsTracesThatCannotBeSpooledAsDropped) {
  auto sender = start_sender(config(fmt::format("http://127.0.0.1:{}", testkit::closed_port())), spool_dir(),
                             options(100));
  ASSERT_TRUE(sender.has_value());
  fs::remove_all(spool_dir());
  submit_trace(*sender, trace("A"));
  submit_trace(*sender, trace("B"));

  EXPECT_EQ(stop_sender(std::move(*sender)), (SenderCounts{.sent = 0, .dropped = 2, .waiting = 0}));
  const auto lines = reports();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], ::testing::StartsWith("quillbrook-agent: can't spool traces for the cloud: "));
  EXPECT_THAT(lines[0], ::testing::EndsWith("\n"));
}

TEST_F(CloudSenderTest, StartFailsWhenTheSpoolCannotBeMade) {
  std::ofstream(dir_.path() / "file") << "x";
  const auto sender = start_sender(config("http://127.0.0.1:1"), dir_.path() / "file" / "cloud", options(1));
  ASSERT_FALSE(sender.has_value());
  EXPECT_EQ(sender.error().kind, SenderError::Kind::kSpool);
}

// SSL_CERT_FILE for one test: the system's trust store is swapped for the test's own authority.
class ScopedCertFile {
 public:
  explicit ScopedCertFile(const fs::path& file) {
    if (const char* old = std::getenv("SSL_CERT_FILE")) old_ = old;
    ::setenv("SSL_CERT_FILE", file.c_str(), 1);
  }
  ~ScopedCertFile() {
    if (old_) {
      ::setenv("SSL_CERT_FILE", old_->c_str(), 1);
    } else {
      ::unsetenv("SSL_CERT_FILE");
    }
  }

 private:
  std::optional<std::string> old_;
};

TEST_F(CloudSenderTest, UploadsOverTlsOnlyToTheHostTheCertificateNames) {
  const auto pki = testkit::make_test_pki("localhost");
  ASSERT_TRUE(pki.has_value()) << pki.error();
  std::ofstream(dir_.path() / "ca.pem") << pki->ca_pem;
  ScopedCertFile trust(dir_.path() / "ca.pem");
  FakeIngestServer server(testkit::ServerCertificate{pki->server_cert_pem, pki->server_key_pem});

  auto sender = start_sender(config(fmt::format("https://localhost:{}", server.port())), spool_dir(), options(1));
  ASSERT_TRUE(sender.has_value());
  submit_trace(*sender, trace("A"));
  ASSERT_TRUE(server.wait_for_uploads(1));
  EXPECT_EQ(stop_sender(std::move(*sender)), (SenderCounts{.sent = 1, .dropped = 0, .waiting = 0}));
  EXPECT_EQ(server.uploads()[0].json, array_of({"A"}));

  // The same server by its address: the certificate does not name it, so nothing is sent.
  auto mismatched = start_sender(config(fmt::format("https://127.0.0.1:{}", server.port())), spool_dir(), options(1));
  ASSERT_TRUE(mismatched.has_value());
  submit_trace(*mismatched, trace("B"));
  ASSERT_TRUE(server.wait_for_connections(3));  // the first upload's, and two refused attempts
  EXPECT_EQ(stop_sender(std::move(*mismatched)), (SenderCounts{.sent = 0, .dropped = 0, .waiting = 1}));
  EXPECT_EQ(server.uploads().size(), 1u);
}

}  // namespace
}  // namespace qb::sender
