// Cost per span of one trace through the writer thread's steps, by the shape of its span tree:
// decode (decode_batch of a one-trace frame), analyze_trace, and write_batch into a fresh store,
// each in microseconds per span, at 1,000, 10,000 and 100,000 spans. The shapes:
//   flat     every span a child of the root
//   chain    each span the parent of the next (as deep as the trace is long)
//   cycle    the chain with the root's parent the last span: every span its own ancestor
//   balanced a binary tree
//   fan-out  a tree of 100 children per span
// Every shape holds the same spans (SQL, Redis, HTTP calls, mails, savepoints under one real
// transaction, functions; a log per 20 spans; W3C ids on the HTTP calls), so the shape alone
// differs. The baselines, measured in the same run: flat at the same size, and the same shape at
// 1,000 spans. Targets: every shape within 2x of flat at the same size, and 100,000 spans within 2x
// of 1,000 per span.
//
// Each cell runs in a child process that is ended after --cap seconds (default 60) and shown as
// "over the cap" with the larger sizes of its shape: a quadratic path would take hours.
//
// Usage: bench_span_shapes [--seconds S per cell, default 0.5] [--cap S] [--sizes 1000,10000]
//        bench_span_shapes --profile decode|analyze|write SHAPE SIZE N   (N runs of one step, untimed)

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "analysis/analyze.hpp"
#include "base/heap_tuning.hpp"
#include "protocol/decode_batch.hpp"
#include "store/write/batch_writer.hpp"
#include "store/write/store_file.hpp"

namespace {

namespace fs = std::filesystem;
using qb::protocol::ReceivedTrace;

enum class Shape { kFlat, kChain, kCycle, kBalanced, kFanOut };
constexpr Shape kShapes[] = {Shape::kFlat, Shape::kChain, Shape::kCycle, Shape::kBalanced, Shape::kFanOut};

std::string_view name_of(Shape shape) {
  switch (shape) {
    case Shape::kFlat: return "flat";
    case Shape::kChain: return "chain";
    case Shape::kCycle: return "cycle";
    case Shape::kBalanced: return "balanced";
    case Shape::kFanOut: return "fan-out";
  }
  return "?";
}

// The parent of span i (i > 0 in trees; every span in a cycle), or -1 for none.
long parent_of(Shape shape, long i, long n) {
  switch (shape) {
    case Shape::kFlat: return i == 0 ? -1 : 0;
    case Shape::kChain: return i - 1;
    case Shape::kCycle: return i == 0 ? n - 1 : i - 1;
    case Shape::kBalanced: return i == 0 ? -1 : (i - 1) / 2;
    case Shape::kFanOut: return i == 0 ? -1 : (i - 1) / 100;
  }
  return -1;
}

void add_span(std::string& out, long i, long parent) {
  std::string kind;
  std::string name;
  std::string attrs;
  const std::string origin = fmt::format("app/views.py:{} in step{}", 10 + i % 7, i % 7);
  switch (i == 0 ? -1 : i % 10) {
    case -1:
      kind = "transaction";
      name = "atomic";
      attrs = R"({"db.alias":"default","db.client":"django","code.origin":"app/views.py:3 in view"})";
      break;
    case 0:
      kind = "transaction";
      name = "savepoint";
      attrs = R"({"db.alias":"default","db.transaction.savepoint":true})";
      break;
    case 1:
    case 5:
      kind = "sql";
      name = "SELECT app_item";
      attrs = fmt::format(R"({{"db.alias":"default","db.fingerprint":"SELECT * FROM app_item WHERE id = %s AND k = {}",)"
                          R"("db.statement":"SELECT * FROM app_item WHERE id = {}","db.params_hash":"h{}",)"
                          R"("db.system":"postgresql","server.address":"db","server.port":5432,"code.origin":"{}"}})",
                          i % 50, i, i, origin);
      break;
    case 2:
    case 8:
      kind = "redis";
      name = fmt::format("GET user:{}", i);
      attrs = fmt::format(R"({{"redis.key":"user:{}","code.origin":"{}"}})", i, origin);
      break;
    case 3:
      kind = "http.client";
      name = "GET";
      attrs = fmt::format(R"({{"url.full":"https://api.internal/v1/items/{}","http.request.method":"GET",)"
                          R"("server.address":"api.internal","w3c.span_id":"{:016x}","code.origin":"{}"}})",
                          i, i, origin);
      break;
    case 6:
      kind = "mail";
      name = "welcome";
      attrs = fmt::format(R"({{"mail.to":["a{}@example.com"],"mail.subject":"hi","code.origin":"{}"}})", i % 3, origin);
      break;
    default:
      kind = i % 10 == 7 ? "template" : "function";
      name = fmt::format("step {}", i % 100);
      attrs = fmt::format(R"({{"code.origin":"{}"}})", origin);
      break;
  }
  if (i != 0) out += ',';
  out += fmt::format(R"({{"id":"s{}","kind":"{}","name":"{}","start":{},"duration":{},"attrs":{})", i, kind, name,
                     1730000000000000 + i, 500 + i % 900, attrs);
  if (parent >= 0) out += fmt::format(R"(,"parent_id":"s{}")", parent);
  out += '}';
}

std::string build_trace(Shape shape, long n) {
  std::string out =
      R"({"id":"01JB0000000000000000000000","kind":"http","name":"GET /items","start":1730000000000000,)"
      R"("duration":900000,"attrs":{"http.method":"GET","http.route":"/items","service.name":"app",)"
      R"("w3c.trace_id":"4bf92f3577b34da6a3ce929d0e0e4736"},"spans":[)";
  for (long i = 0; i < n; ++i) add_span(out, i, parent_of(shape, i, n));
  out += R"(],"logs":[)";
  for (long l = 0; l < n / 20; ++l) {
    if (l != 0) out += ',';
    out += fmt::format(R"({{"time":{},"level":"info","logger":"app","message":"item {} done","attrs":{{"i":{}}}}})",
                       1730000000000000 + l, l, l);
  }
  out += "]}";
  return out;
}

double cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "bench_span_shapes: %s\n", what.c_str());
  std::exit(1);
}

ReceivedTrace decoded(const std::string& payload) {
  auto batch = qb::protocol::decode_batch(payload);
  if (!batch || batch->size() != 1) fail("the generated trace does not decode");
  return std::move(batch->front());
}

// Fastest run of each step, in microseconds per span (the least disturbed on a shared machine).
struct Cell {
  double decode = 0;
  double analyze = 0;
  double write = 0;
  std::size_t issues = 0;
};

class Runner {
 public:
  explicit Runner(fs::path scratch) : scratch_(std::move(scratch)) {}

  Cell run(Shape shape, long n, double seconds) {
    const std::string payload = "[" + build_trace(shape, n) + "]";
    const ReceivedTrace prototype = decoded(payload);
    auto store = qb::store::open_store(qb::store::store_path(scratch_ / fmt::format("{}-{}", name_of(shape), n)));
    if (!store) fail("open store: " + store.error().text());
    store->set_max_traces(1'000'000'000);

    Cell cell;
    cell.decode = cell.analyze = cell.write = 1e300;
    const double per_span = 1e6 / static_cast<double>(n);
    const double until = cpu_seconds() + seconds;
    for (int rep = 0; rep < 3 || cpu_seconds() < until; ++rep) {
      double t0 = cpu_seconds();
      ReceivedTrace fresh = decoded(payload);
      const double decode = cpu_seconds() - t0;

      ReceivedTrace r = prototype;
      t0 = cpu_seconds();
      qb::analysis::analyze_trace(r, qb::protocol::Thresholds{});
      const double analyze = cpu_seconds() - t0;
      cell.issues = r.trace.issues.size();

      r.trace.id = fmt::format("01JB{:022}", ++written_);  // a new trace: no replacement
      t0 = cpu_seconds();
      if (auto done = qb::store::write_batch(*store, std::span<const ReceivedTrace>(&r, 1)); !done) {
        fail("write_batch: " + done.error().text());
      }
      const double write = cpu_seconds() - t0;

      cell.decode = std::min(cell.decode, decode * per_span);
      cell.analyze = std::min(cell.analyze, analyze * per_span);
      cell.write = std::min(cell.write, write * per_span);
    }
    return cell;
  }

 private:
  fs::path scratch_;
  long written_ = 0;
};

// The cell measured in a child process, or none when the child did not finish within `cap` seconds.
std::optional<Cell> run_capped(Runner& runner, Shape shape, long n, double seconds, double cap) {
  int fds[2];
  if (::pipe(fds) != 0) fail("pipe");
  const pid_t child = ::fork();
  if (child < 0) fail("fork");
  if (child == 0) {
    ::close(fds[0]);
    const Cell cell = runner.run(shape, n, seconds);
    const bool sent = ::write(fds[1], &cell, sizeof cell) == static_cast<ssize_t>(sizeof cell);
    ::_exit(sent ? 0 : 1);
  }
  ::close(fds[1]);
  std::optional<Cell> result;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(cap);
  int status = 0;
  while (::waitpid(child, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
      ::close(fds[0]);
      return std::nullopt;
    }
    ::usleep(10'000);
  }
  Cell cell;
  if (::read(fds[0], &cell, sizeof cell) == static_cast<ssize_t>(sizeof cell)) result = cell;
  ::close(fds[0]);
  if (!result) fail("a measuring child failed");
  return result;
}

// N runs of one step on one trace, for a profiler: nothing else runs after the trace is built.
void profile(std::string_view step, Shape shape, long n, int runs, const fs::path& scratch) {
  const std::string payload = "[" + build_trace(shape, n) + "]";
  ReceivedTrace prototype = decoded(payload);
  if (step == "write") qb::analysis::analyze_trace(prototype, qb::protocol::Thresholds{});
  auto store = qb::store::open_store(qb::store::store_path(scratch / "profile"));
  if (!store) fail("open store: " + store.error().text());
  store->set_max_traces(1'000'000'000);
  for (int i = 0; i < runs; ++i) {
    if (step == "decode") {
      (void)decoded(payload);
    } else if (step == "analyze") {
      ReceivedTrace r = prototype;
      qb::analysis::analyze_trace(r, qb::protocol::Thresholds{});
    } else {
      prototype.trace.id = fmt::format("01JB{:022}", i);
      if (auto done = qb::store::write_batch(*store, std::span<const ReceivedTrace>(&prototype, 1)); !done) {
        fail("write_batch: " + done.error().text());
      }
    }
  }
}

std::vector<long> sizes_of(std::string_view list) {
  std::vector<long> sizes;
  while (!list.empty()) {
    const std::size_t comma = list.find(',');
    sizes.push_back(std::atol(std::string(list.substr(0, comma)).c_str()));
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
  }
  return sizes;
}

}  // namespace

int main(int argc, char** argv) {
  qb::base::keep_freed_heap_for_reuse();  // as the agent's own entry does
  double seconds = 0.5;
  double cap = 60;
  std::vector<long> sizes{1'000, 10'000, 100'000};
  std::string pattern = (fs::temp_directory_path() / "qb-bench-shapes-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) fail("mkdtemp");
  const fs::path scratch = pattern;
  Runner runner(scratch);

  for (int a = 1; a < argc; ++a) {
    const std::string_view arg = argv[a];
    if (arg == "--profile" && a + 4 < argc) {
      const std::string_view step = argv[a + 1];
      const std::string_view wanted = argv[a + 2];
      const long n = std::atol(argv[a + 3]);
      for (Shape shape : kShapes) {
        if (name_of(shape) == wanted) profile(step, shape, n, std::atoi(argv[a + 4]), scratch);
      }
      fs::remove_all(scratch);
      return 0;
    }
    if (arg == "--seconds" && a + 1 < argc) seconds = std::atof(argv[++a]);
    if (arg == "--cap" && a + 1 < argc) cap = std::atof(argv[++a]);
    if (arg == "--sizes" && a + 1 < argc) sizes = sizes_of(argv[++a]);
  }

  std::printf("us per span, fastest run (thread CPU time); ratios: to flat at the same size, to the same shape at "
              "%ld spans (targets: both within 2x)\n",
              sizes.front());
  std::printf("%-9s %8s %7s | %9s %6s %6s | %9s %6s %6s | %9s %6s %6s\n", "shape", "spans", "issues", "decode",
              "/flat", "/small", "analyze", "/flat", "/small", "write", "/flat", "/small");
  std::vector<Cell> flat(sizes.size());
  for (Shape shape : kShapes) {
    Cell smallest;
    bool stopped = false;
    for (std::size_t s = 0; s < sizes.size(); ++s) {
      if (stopped) {
        std::printf("%-9s %8ld  over the cap of %.0f s\n", std::string(name_of(shape)).c_str(), sizes[s], cap);
        continue;
      }
      const std::optional<Cell> measured = run_capped(runner, shape, sizes[s], seconds, cap);
      if (!measured) {
        stopped = true;
        --s;
        continue;
      }
      const Cell& cell = *measured;
      if (shape == Shape::kFlat) flat[s] = cell;
      if (s == 0) smallest = cell;
      std::printf("%-9s %8ld %7zu | %9.3f %6.2f %6.2f | %9.3f %6.2f %6.2f | %9.3f %6.2f %6.2f\n",
                  std::string(name_of(shape)).c_str(), sizes[s], cell.issues, cell.decode, cell.decode / flat[s].decode,
                  cell.decode / smallest.decode, cell.analyze, cell.analyze / flat[s].analyze,
                  cell.analyze / smallest.analyze, cell.write, cell.write / flat[s].write, cell.write / smallest.write);
      std::fflush(stdout);
    }
  }
  std::error_code ignored;
  fs::remove_all(scratch, ignored);
  return 0;
}
