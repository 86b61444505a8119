/*
 * Keeps batch files on disk and a matching list in memory, oldest at the front. open rebuilds the
 * list from the directory; add compresses a batch, writes it under a temporary name, renames it,
 * appends it to the list and then trims the front towards the size limit. Eviction and the
 * uploading code both take files off through remove_front. A file's trace count travels in its
 * name, so a later run can count traces without decompressing anything.
 */
#include "sender/spool.hpp"

#include <algorithm>
#include <chrono>
#include <system_error>

#include <fmt/format.h>

#include "json/writer.hpp"
#include "sender/detail/file_io.hpp"
#include "sender/spool_name.hpp"

namespace qb::sender {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kSpoolFullWarning =
    "quillbrook-agent: the cloud spool is full: the oldest traces are being dropped\n";

SenderError spool_error(std::string_view what, const fs::path& path, const std::error_code& ec) {
  return {SenderError::Kind::kSpool, fmt::format("can't {} {}: {}", what, path.string(), ec.message())};
}

// Nanoseconds since the Unix epoch, 0 before it; 64 bits last until the year 2554.
std::uint64_t unix_nanos_now() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  return nanos < 0 ? 0 : static_cast<std::uint64_t>(nanos);
}

// Commas go before every element but the first, so no documents give "[]" and two give "[a,b]".
std::string compact_array(const std::vector<json::Value>& documents) {
  std::string out = "[";
  for (std::size_t i = 0; i < documents.size(); ++i) {
    if (i != 0) out += ',';
    json::append_compact(out, documents[i]);
  }
  out += ']';
  return out;
}

}  // namespace

Spool::Spool(fs::path directory, std::uint64_t size_limit, std::deque<SpoolFile> files)
    : directory_(std::move(directory)), size_limit_(size_limit), files_(std::move(files)) {}

std::expected<Spool, SenderError> Spool::open(fs::path directory, std::uint64_t size_limit) {
  std::error_code ec;
  fs::create_directories(directory, ec);
  if (ec) return std::unexpected(spool_error("create", directory, ec));

  std::deque<SpoolFile> files;
  fs::directory_iterator it(directory, ec);
  if (ec) return std::unexpected(spool_error("list", directory, ec));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path& path = it->path();
    const fs::path extension = path.filename().extension();
    if (extension == kPartialExtension) {
      std::error_code ignored;
      fs::remove(path, ignored);
    } else if (extension == kSpoolExtension) {
      const auto count = trace_count_of(path);
      if (!count) continue;
      std::error_code size_ec;
      const std::uintmax_t size = fs::file_size(path, size_ec);  // a directory has none: counted as 0
      files.push_back({*count, size_ec ? 0 : static_cast<std::uint64_t>(size), path});
    }
  }
  // A failed increment turns the iterator into the end iterator, which can end the loop before the
  // check inside it sees the error. Without this test a half-read directory would pass for a
  // complete list.
  if (ec) return std::unexpected(spool_error("list", directory, ec));
  // Directory order is unspecified. All paths share one parent, so sorting by path sorts by name,
  // and the zero-padded time at the start of the name puts the oldest first.
  std::ranges::sort(files, {}, &SpoolFile::path);
  return Spool(std::move(directory), size_limit, std::move(files));
}

std::expected<void, std::string> Spool::add(const std::vector<json::Value>& documents, const LineSink& report) {
  const std::size_t count = documents.size();
  auto compressed = compressor_.compress(compact_array(documents));
  if (!compressed) return std::unexpected(std::move(compressed.error()));

  // Raised before anything is written, so a failed batch uses up its number and two batches
  // stamped with the same nanosecond still get different names.
  ++sequence_;
  const std::string stem = spool_stem(unix_nanos_now(), sequence_, count);
  const fs::path partial = directory_ / (stem + std::string(kPartialExtension));
  const fs::path whole = directory_ / (stem + std::string(kSpoolExtension));
  if (auto written = detail::write_file(partial, *compressed); !written) {
    return std::unexpected(fmt::format("can't write {}: {}", partial.string(), written.error().message()));
  }
  std::error_code ec;
  fs::rename(partial, whole, ec);
  if (ec) return std::unexpected(fmt::format("can't rename {}: {}", partial.string(), ec.message()));

  // Listed only after the rename succeeded, so an entry added here names a whole file. Its size is
  // that of the compressed bytes just written.
  files_.push_back({count, compressed->size(), whole});
  evict_over_limit(report);
  return {};
}

// With a limit of 100 and files of 40, 50 and 30 bytes, the total of 120 is over; dropping the 40
// leaves 80 and the loop stops. A total equal to the limit is allowed.
void Spool::evict_over_limit(const LineSink& report) {
  std::uint64_t total = 0;
  for (const SpoolFile& file : files_) total += file.file_size;
  // The newest file always stays, even when it alone passes the limit: a spool that kept nothing
  // would lose every batch while the cloud is away, instead of the oldest ones.
  while (total > size_limit_ && files_.size() >= 2) {
    const SpoolFile& oldest = files_.front();
    total -= oldest.file_size;
    // A zero evicted_ doubles as the sign that no warning has gone out, so this test must come
    // before the count is added. Both reads of oldest must also come before remove_front, which
    // destroys the entry it refers to.
    if (evicted_ == 0) report(kSpoolFullWarning);
    evicted_ += oldest.trace_count;
    remove_front();
  }
}

// The list must not be empty. It leaves evicted_ alone, so the caller decides whether the traces
// count as sent, dropped or evicted, and must read what it needs from front() first.
void Spool::remove_front() {
  std::error_code ignored;
  fs::remove(files_.front().path, ignored);
  files_.pop_front();
}

std::uint64_t Spool::waiting() const {
  std::uint64_t total = 0;
  for (const SpoolFile& file : files_) total += file.trace_count;
  return total;
}

}  // namespace qb::sender
