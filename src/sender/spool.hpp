#pragma once
// The on-disk spool between batching and uploading: a directory of zstd-compressed batches that
// outlives the process, so traces not yet accepted by the cloud wait for the next start.
//
// Files, oldest first (names sort by time of spooling, see spool_name.hpp):
//   {stem}.zst  one batch: a single zstd frame of a compact JSON array of prepared documents
//   {stem}.tmp  a batch being written; renamed to .zst only once whole, so a .zst name never
//               refers to a partly written batch; a .tmp left by a crash is deleted at start
// Any other file, and a .zst whose name carries no trace count, is not ours: never read, uploaded,
// evicted or counted.
//
// Owned and used by the sender thread alone.

#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "json/value.hpp"
#include "sender/sender_error.hpp"
#include "sender/sender_options.hpp"
#include "sender/zstd_compressor.hpp"

namespace qb::sender {

struct SpoolFile {
  std::uint64_t trace_count = 0;  // from the name
  std::uint64_t file_size = 0;    // bytes on disk; 0 when unknown
  std::filesystem::path path;
};

class Spool {
 public:
  // Creates the directory (and its parents) when missing, deletes every ".tmp" file in it (errors
  // ignored) and lists the ".zst" files whose names carry a trace count, oldest first. An error
  // creating or listing the directory is returned; the agent does not start without its spool.
  [[nodiscard]] static std::expected<Spool, SenderError> open(std::filesystem::path directory,
                                                              std::uint64_t size_limit);

  Spool(Spool&&) = default;
  Spool& operator=(Spool&&) = default;

  // Writes the documents as one new batch file after the existing ones, then evicts the oldest
  // files while the spool is over its limit and holds more than the new file; the first eviction
  // of this Spool writes one warning to `report`. On failure nothing is added, the documents are
  // lost, and the error's text says which step failed; a ".tmp" left behind goes at next start.
  [[nodiscard]] std::expected<void, std::string> add(const std::vector<json::Value>& documents,
                                                     const LineSink& report);

  [[nodiscard]] bool empty() const { return files_.empty(); }
  [[nodiscard]] const SpoolFile& front() const { return files_.front(); }
  // Forgets the oldest file and deletes it; a failed delete is ignored (the next start lists it).
  void remove_front();

  [[nodiscard]] const std::deque<SpoolFile>& files() const { return files_; }
  [[nodiscard]] const std::filesystem::path& directory() const { return directory_; }
  // Traces in the files still listed: what waits for an upload.
  [[nodiscard]] std::uint64_t waiting() const;
  // Traces in the files this Spool evicted to stay within its limit.
  [[nodiscard]] std::uint64_t evicted() const { return evicted_; }

 private:
  Spool(std::filesystem::path directory, std::uint64_t size_limit, std::deque<SpoolFile> files);
  void evict_over_limit(const LineSink& report);

  std::filesystem::path directory_;
  std::uint64_t size_limit_;
  std::uint64_t sequence_ = 0;  // batches spooled by this run, failed ones included
  std::uint64_t evicted_ = 0;
  std::deque<SpoolFile> files_;
  ZstdCompressor compressor_;
};

}  // namespace qb::sender
