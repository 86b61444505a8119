#pragma once
// Names of spool files. A spooled batch is "{nanoseconds:024}-{sequence:010}-{traces}.zst": the
// names sort by spooling time, then by the run's sequence, and carry their trace count, so a start
// can list the spool and know what waits without opening a single file. While it is written a
// batch is "{stem}.tmp"; a ".tmp" name never holds a whole batch and is deleted at every start.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace qb::sender {

inline constexpr std::string_view kSpoolExtension = ".zst";
inline constexpr std::string_view kPartialExtension = ".tmp";

// The stem for a batch of `trace_count` traces spooled at `unix_nanos` as the run's `sequence`th.
[[nodiscard]] std::string spool_stem(std::uint64_t unix_nanos, std::uint64_t sequence, std::uint64_t trace_count);

// The trace count a spool file's name carries: the part of the stem after its last '-' (the whole
// stem without one), an optional '+' and at least one digit within 64 bits. Nothing when the stem
// is not UTF-8 or the part is anything else; such a file is not ours and is left alone.
[[nodiscard]] std::optional<std::uint64_t> trace_count_of(const std::filesystem::path& file);

}  // namespace qb::sender
