// Cost per span of one trace through the writer thread's steps, by the shape of its span tree:
// decode (decode_batch of a one-trace frame), analyze_trace, and write_batch into a fresh store,
// each in microseconds per span, at 1,000, 10,000 and 100,000 spans, for the shapes of
// bench/span_tree.hpp (flat, chain, cycle, balanced, fan-out). The baselines, measured in the same run: flat at the same size, and the same shape at
// 1,000 spans. Targets: every shape within 2x of flat at the same size, and 100,000 spans within 2x
// of 1,000 per span.
//
// Each cell runs in a child process that is ended after --cap seconds (default 60) and shown as
// "over the cap" with the larger sizes of its shape: a quadratic path would take hours.
//
// With --otel, the spans come as the OTLP receiver writes them, so analyze_trace maps them first.
// With --keep-heap, the C library keeps every freed block for reuse instead of the agent's heap
// settings, which give blocks of 4 MiB and more back at once: at 100,000 spans the texts and
// arrays of a trace are such blocks, and on a virtual machine the first touch of their fresh
// pages can cost more than the work done in them.
//
// Usage: bench_span_shapes [--otel] [--keep-heap] [--seconds S per cell, default 0.5] [--cap S]
//                          [--sizes 1000,10000]
//        bench_span_shapes --profile decode|analyze|write SHAPE SIZE N   (N runs of one step, untimed)

#include <malloc.h>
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
#include "bench/span_tree.hpp"
#include "protocol/decode_batch.hpp"
#include "store/write/batch_writer.hpp"
#include "store/write/store_file.hpp"

namespace {

namespace fs = std::filesystem;
using qb::protocol::ReceivedTrace;
using qb::bench::build_otel_trace;
using qb::bench::kShapes;
using qb::bench::name_of;
using qb::bench::Shape;

bool g_otel = false;  // --otel: spans as the OTLP receiver writes them

std::string trace_text(Shape shape, long n) {
  return g_otel ? build_otel_trace(shape, n) : qb::bench::build_trace(shape, n);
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
    const std::string payload = "[" + trace_text(shape, n) + "]";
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
  const std::string payload = "[" + trace_text(shape, n) + "]";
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
    if (arg == "--otel") g_otel = true;
    if (arg == "--keep-heap") {
      // Freed memory kept for reuse, large blocks included: what is left is the cost of the work,
      // without the first touch of fresh pages (expensive on virtual machines).
      mallopt(M_MMAP_THRESHOLD, 32 << 20);
      mallopt(M_TRIM_THRESHOLD, 1 << 30);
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
