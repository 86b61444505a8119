#include "cli/run_agent.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>

#include "base/unicode_space.hpp"
#include "base/utf8.hpp"
#include "base/write_line.hpp"
#include "cli/abortable_task.hpp"
#include "cli/cloud_settings.hpp"
#include "cli/otlp_task.hpp"
#include "cli/sdk_connection.hpp"
#include "cli/sdk_listener.hpp"
#include "cli/socket_path.hpp"
#include "cli/store_wait.hpp"
#include "cli/text_file.hpp"
#include "cli/trace_sink.hpp"
#include "cli/writer_queue.hpp"
#include "cli/writer_thread.hpp"
#include "console/console_task.hpp"
#include "sender/cloud_sender.hpp"
#include "store/read/store_reader.hpp"
#include "store/write/store_writer.hpp"

namespace qb::cli {
namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// The first reason to stop wins; the others, arriving later from other threads, are dropped.
class ShutdownLatch {
 public:
  void decide(ShutdownCause cause) {
    if (!decided_.exchange(true)) promise_.set_value(std::move(cause));
  }
  ShutdownCause wait() { return future_.get(); }

 private:
  std::atomic<bool> decided_{false};
  std::promise<ShutdownCause> promise_;
  std::future<ShutdownCause> future_ = promise_.get_future();
};

// What the banner shows beyond the version, store and SDK address; a line per service that runs.
struct Banner {
  fs::path store;
  std::string traces;
  std::optional<std::string> console;  // the console URL, with --serve
  std::optional<std::string> otlp;     // the OTLP URL, while OTLP runs
  std::optional<std::string> cloud;    // "{url} ({environment})", while the cloud sender runs
  std::optional<std::int64_t> idle_exit;
};

// "cannot create /srv/x: Permission denied (os error 13)": every failure of start-up on a file or
// directory names the path, since a bare system message leaves the user guessing which one.
std::string path_error(std::string_view what, const fs::path& path, const std::string& message) {
  return fmt::format("cannot {} {}: {}", what, path.string(), message);
}

// "cannot listen on 127.0.0.1:8765: Address already in use (os error 98)": a second agent on the
// same ports must say which port is taken.
std::string listen_error(std::string_view address, const std::string& message) {
  return fmt::format("cannot listen on {}: {}", address, message);
}

// Creates the directory with its missing parents and returns its canonical path.
std::expected<fs::path, std::string> prepare_directory(const std::string& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);  // mode 0777 less the umask
  if (ec) return std::unexpected(path_error("create", dir, os_error_text(ec)));
  fs::path canonical = fs::canonical(dir, ec);
  if (ec) return std::unexpected(path_error("resolve", dir, os_error_text(ec)));
  return canonical;
}

// Refuses to start when something answers at the address the directory's agent.addr names. A
// missing, unreadable or garbled file is no agent.
std::expected<void, std::string> check_single_instance(const fs::path& dir) {
  std::ifstream file(dir / "agent.addr", std::ios::binary);
  std::ostringstream text;
  if (file) text << file.rdbuf();
  std::string address = text.str();
  if (!base::is_valid_utf8(address)) address.clear();
  if (probe_address(base::trim_white_space(address))) {
    return std::unexpected(fmt::format("an agent already runs for {}", dir.string()));
  }
  return {};
}

std::expected<SdkListener, std::string> bind_sdk_listener(const RunOptions& options, const fs::path& dir,
                                                          asio::io_context& io) {
  if (options.listen && options.listen->starts_with("tcp:")) {
    const std::string_view host_port = std::string_view(*options.listen).substr(4);
    auto acceptor = bind_tcp(io.get_executor(), host_port);
    if (!acceptor) return std::unexpected(listen_error(host_port, acceptor.error().message));
    return TcpListener{std::move(*acceptor)};
  }
  const std::string path = default_socket_path(dir.string());
  // A socket left by an agent that did not stop in order; the single-instance check has already
  // made sure no agent of this directory answers there.
  std::error_code ignored;
  fs::remove(path, ignored);
  auto listener = bind_unix(io.get_executor(), path);
  if (!listener) return std::unexpected(listen_error(path, listener.error().message));
  return std::move(*listener);
}

std::expected<void, std::string> create_record_directory(const std::optional<std::string>& record) {
  if (!record) return {};
  std::error_code ec;
  fs::create_directories(*record, ec);
  if (ec) return std::unexpected(path_error("create", *record, os_error_text(ec)));
  return {};
}

// Creates the file or replaces its contents with the line and a newline.
std::expected<void, std::string> write_line_file(const fs::path& path, std::string_view line) {
  auto written = write_text_file(path, fmt::format("{}\n", line));
  if (!written) return std::unexpected(path_error("write", path, written.error()));
  return {};
}

void print_banner(const Banner& b) {
  std::string text(kVersionLine);
  text += fmt::format("  store    {}\n", b.store.string());
  text += fmt::format("  traces   {}\n", b.traces);
  if (b.console) text += fmt::format("  console  {}\n", *b.console);
  if (b.otlp) text += fmt::format("  otlp     {}\n", *b.otlp);
  if (b.cloud) text += fmt::format("  cloud    {}\n", *b.cloud);
  if (b.idle_exit) {
    text += fmt::format("Ctrl-C stops it; it exits after {} s unused\n", *b.idle_exit);
  } else {
    text += "Ctrl-C stops it\n";
  }
  std::fputs(text.c_str(), stdout);
  std::fflush(stdout);  // whoever started the agent may wait for the banner through a pipe
}

asio::awaitable<void> idle_timer(std::int64_t idle_exit, protocol::ActivityTracker tracker,
                                 std::shared_ptr<ShutdownLatch> latch) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    // Each sleep starts when the previous check ends.
    timer.expires_after(std::chrono::seconds(idle_check_period(idle_exit)));
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    if (tracker.idle_seconds() >= idle_exit) {
      latch->decide(IdleTooLong{});
      co_return;
    }
  }
}

// Waits for the first of: the accept loop's end (already wired to the latch), Ctrl-C or SIGTERM,
// and idleness. The signal handlers are installed here, after the banner, and stay installed: a
// second Ctrl-C during the stop does nothing.
ShutdownCause wait_for_shutdown(const std::shared_ptr<ShutdownLatch>& latch, std::optional<std::int64_t> idle_exit,
                                const protocol::ActivityTracker& tracker, asio::io_context& io,
                                asio::signal_set& signals) {
  boost::system::error_code ec;
  signals.add(SIGINT, ec);
  if (!ec) signals.add(SIGTERM, ec);
  if (ec) {
    std::fprintf(stderr, "SIGTERM handler could not be installed: %s\n", ec.message().c_str());
    std::abort();
  }
  signals.async_wait([latch](const boost::system::error_code& error, int) {
    if (!error) latch->decide(SignalReceived{});
  });
  if (idle_exit) asio::co_spawn(io, idle_timer(*idle_exit, tracker, latch), [](std::exception_ptr) {});
  return latch->wait();
}

// Removes what only a running agent may leave in the directory; a file already gone is fine.
void remove_address_files(const fs::path& dir, std::string_view address) {
  std::error_code ignored;
  fs::remove(dir / "agent.addr", ignored);
  fs::remove(dir / "console.addr", ignored);
  if (address.starts_with("unix:")) fs::remove(fs::path(std::string(address.substr(5))), ignored);
}

}  // namespace

std::int64_t idle_check_period(std::int64_t idle_exit) {
  return std::max<std::int64_t>(1, std::min<std::int64_t>(idle_exit / 4, 30));
}

std::expected<void, std::string> run_agent(const RunOptions& options, asio::io_context& io) {
  auto cloud = read_cloud_settings();
  if (!cloud) return std::unexpected(std::move(cloud.error()));

  auto dir = prepare_directory(options.dir);
  if (!dir) return std::unexpected(std::move(dir.error()));

  // Opened before the single-instance check: a store that cannot be opened is the error to report
  // even when another agent runs. A store that another process holds is waited for.
  const fs::path store_file = store::store_path(*dir);
  auto store = open_store_when_free([&] { return store::open_store(store_file); }, ErrorLog());
  if (!store) return std::unexpected(path_error("open the store", store_file, store.error().text()));

  if (auto single = check_single_instance(*dir); !single) return single;

  auto listener = bind_sdk_listener(options, *dir, io);
  if (!listener) return std::unexpected(std::move(listener.error()));
  auto address = listener_text(*listener);
  if (!address) return std::unexpected(std::move(address.error().message));

  protocol::ActivityTracker tracker;
  tracker.touch();  // idleness counts from start-up

  auto [queue, queue_end] = make_writer_queue();

  if (auto record = create_record_directory(options.record); !record) return record;

  std::optional<sender::CloudSender> cloud_sender;
  std::optional<std::string> cloud_label;
  if (*cloud) {
    const CloudSettings& settings = **cloud;
    cloud_label = fmt::format("{} ({})", settings.url, settings.environment);
    auto started = sender::start_sender(sender::SenderConfig{settings.key, settings.url, settings.environment},
                                        *dir / "cloud", sender::SenderOptions{});
    if (!started) return std::unexpected(std::move(started.error().message));
    cloud_sender.emplace(std::move(*started));
  }

  // From here on, every way out of run_agent stops the writer thread and waits for it (the
  // WriterThread's destructor does, on the start-up failures below), so that no batch that an SDK
  // already handed over is lost under the process's exit.
  std::optional<fs::path> record_dir;
  if (options.record) record_dir.emplace(*options.record);
  WriterThread writer = WriterThread::start(std::move(*store), queue, std::move(queue_end), std::move(record_dir),
                                            std::move(cloud_sender), dropped_batches(), WriterLines{},
                                            QuietTrim(tracker));

  auto sink = std::make_shared<WriterSink>(queue);

  std::optional<AbortableTask> otlp_task;
  std::optional<std::string> otlp_url;
  if (options.otlp) {
    auto acceptor = bind_tcp(io.get_executor(), *options.otlp);
    if (!acceptor) {
      base::write_line(STDERR_FILENO,
                 fmt::format("quillbrook-agent: no OTLP on {}: {}", *options.otlp, acceptor.error().message));
    } else {
      boost::system::error_code ec;
      const auto local = acceptor->local_endpoint(ec);
      if (!ec) {  // an address that cannot be read leaves OTLP off, without a word
        otlp_url = fmt::format("http://{}", endpoint_text(local));
        otlp_task = AbortableTask::spawn(io, run_otlp_task(std::move(*acceptor), sink, tracker));
      }
    }
  }

  auto latch = std::make_shared<ShutdownLatch>();
  asio::co_spawn(io, accept_loop(std::move(*listener), sink, tracker), [latch](std::exception_ptr e, IoError error) {
    latch->decide(AcceptLoopEnded{e ? exception_text(e) : std::move(error.message)});
  });

  // The console's store reads run here, never on the I/O threads. Declared before the console
  // task: at the stop the pool waits for reads still running, after the task was aborted.
  std::optional<asio::thread_pool> blocking_pool;
  std::optional<AbortableTask> console;
  std::optional<std::string> console_url;
  if (options.serve) {
    auto acceptor = bind_tcp(io.get_executor(), *options.serve);
    if (!acceptor) return std::unexpected(listen_error(*options.serve, acceptor.error().message));
    store::StoreReader reader = store::new_store_reader(store_file);
    boost::system::error_code ec;
    const auto local = acceptor->local_endpoint(ec);
    if (ec) return std::unexpected(io_error(ec).message);
    console_url = fmt::format("http://{}/", endpoint_text(local));
    if (auto written = write_line_file(*dir / "console.addr", *console_url); !written) return written;
    blocking_pool.emplace(http::blocking_pool_threads());
    console = AbortableTask::spawn(
        io, console::console_task(std::move(*acceptor), std::move(reader), tracker, blocking_pool->get_executor()));
  }

  if (auto written = write_line_file(*dir / "agent.addr", *address); !written) return written;

  print_banner(Banner{store_file, *address, console_url, otlp_url, cloud_label, options.idle_exit});

  asio::signal_set signals(io);
  const ShutdownCause cause = wait_for_shutdown(latch, options.idle_exit, tracker, io, signals);

  if (const auto* ended = std::get_if<AcceptLoopEnded>(&cause)) {
    // Not an orderly stop: the files stay, so that a look at the directory shows what was left,
    // and the console and OTLP go with the runtime. But what the SDKs handed over is still stored
    // and counted before the error ends the agent.
    writer.stop_and_join();
    return std::unexpected(ended->error);
  }
  if (std::holds_alternative<IdleTooLong>(cause)) {
    std::fputs("quillbrook-agent: idle, exiting\n", stdout);
    std::fflush(stdout);
  }
  if (console) console->abort();
  if (otlp_task) otlp_task->abort();
  writer.stop_and_join();
  remove_address_files(*dir, *address);
  return {};
}

}  // namespace qb::cli
