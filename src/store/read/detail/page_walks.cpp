/*
 * Reads an index page by page, resuming each page strictly after the key the one before ended
 * with. A LIMIT can cut through rows that share a key, so a full page is followed by a second
 * statement that fetches the remainder of that key before the walk moves on. KeyCopy carries the
 * key between the two statements and into the next page, and its run count says how many rows to
 * skip. The time each page takes, callbacks included, sets the size of the next.
 */
#include "store/read/detail/page_walks.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "store/read/detail/key_ranges.hpp"
#include "store/read/query_rows.hpp"
#include "store/writer_behind.hpp"

namespace qb::store::detail {
namespace {

// The key of the rows last seen, copied once per key value (texts into buffers that keep their
// room), to tell the rows of one value apart without copying every row's.
class KeyCopy {
 public:
  explicit KeyCopy(std::size_t width) : parts_(width) {}

  [[nodiscard]] bool equals(const RowValues& row) const {
    for (std::size_t i = 0; i < parts_.size(); ++i) {
      const Part& part = parts_[i];
      const int column = static_cast<int>(i);
      // The type must match first, because take() fills only the member for the current type and
      // the others may still hold an earlier key's value.
      if (row.type(column) != part.type) return false;
      if (part.type == SQLITE_INTEGER ? row.integer(column) != part.integer
          : part.type == SQLITE_FLOAT   ? row.real(column) != part.real
                                        : row.text(column) != part.bytes) {
        return false;
      }
    }
    return true;
  }
  void take(const RowValues& row) {
    for (std::size_t i = 0; i < parts_.size(); ++i) {
      Part& part = parts_[i];
      const int column = static_cast<int>(i);
      part.type = row.type(column);
      if (part.type == SQLITE_INTEGER) {
        part.integer = row.integer(column);
      } else if (part.type == SQLITE_FLOAT) {
        part.real = row.real(column);
      } else {
        part.bytes.assign(row.text(column));
      }
    }
  }
  [[nodiscard]] std::vector<SqlValue> values() const {
    std::vector<SqlValue> values;
    for (const Part& part : parts_) {
      switch (part.type) {
        case SQLITE_INTEGER: values.emplace_back(part.integer); break;
        // A blob goes back as a blob: SQLite sorts blobs after all texts, so binding it as text
        // would resume the walk at another place.
        case SQLITE_BLOB: values.emplace_back(SqlBlob(part.bytes.begin(), part.bytes.end())); break;
        case SQLITE_FLOAT: values.emplace_back(part.real); break;
        default: values.emplace_back(part.bytes);
      }
    }
    return values;
  }

 private:
  struct Part {
    int type = SQLITE_NULL;
    std::int64_t integer = 0;
    double real = 0;
    std::string bytes;  // a text's or a blob's
  };
  std::vector<Part> parts_;
};

// Columns a and b become "(a, b)", a row value that SQLite compares from the left, so one >
// resumes within equal values of a.
std::string page_key_of(const std::vector<std::string>& columns) {
  return columns.size() == 1 ? columns.front() : fmt::format("({})", fmt::join(columns, ", "));
}

}  // namespace

std::expected<void, StoreError> walk_pages(
    sqlite::Connection& connection, const PageWalk& walk,
    const std::function<std::expected<bool, StoreError>(const RowValues&)>& each_row,
    const std::function<std::expected<void, StoreError>()>& end_of_page) {
  using Clock = std::chrono::steady_clock;
  const RangePacing pacing = range_pacing();
  const std::string key = page_key_of(walk.key);
  const std::string key_params =
      walk.key.size() == 1 ? std::string("?") : fmt::format("({})", placeholders(walk.key.size()));
  const std::string order = fmt::format("{}", fmt::join(walk.key, ", "));

  std::vector<SqlValue> last;  // the key the page before ended with; none before the first
  std::int64_t entries = std::clamp(pacing.first_entries, pacing.least_entries, pacing.most_entries);
  KeyCopy run_key(walk.key.size());
  RowValues row;
  for (;;) {
    ReadTurn turn;
    const auto began = Clock::now();
    if (auto begun = connection.execute("BEGIN", "begin a page"); !begun) return begun;
    // The page's statements are declared after this guard, so on every way out of the iteration
    // they are destroyed before the COMMIT runs. The check skips the COMMIT if an error has
    // already ended the transaction.
    struct EndRead {
      sqlite::Connection& connection;
      ~EndRead() {
        if (connection.in_transaction()) (void)connection.execute("COMMIT", "end a page");
      }
    } end_read{connection};

    // Bound in the order of the placeholders: those in the columns, then the last key (absent on
    // the first page, as is its WHERE), then the limit.
    std::vector<SqlValue> params = walk.params;
    params.insert(params.end(), last.begin(), last.end());
    params.emplace_back(entries);
    auto page = prepare_bound(connection,
                              fmt::format("SELECT {} FROM {}{} ORDER BY {} LIMIT ?", walk.columns, walk.from,
                                          last.empty() ? "" : fmt::format(" WHERE {} > {}", key, key_params), order),
                              params, "read a page");
    if (!page) return std::unexpected(std::move(page.error()));
    std::int64_t rows = 0;
    std::int64_t run = 0;  // the rows at the page's end that share its last key
    for (;;) {
      auto more = step_into(*page, row);
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) break;
      // The first row of a page always takes its key, since run_key still holds the previous
      // page's, or nothing yet.
      if (rows++ > 0 && run_key.equals(row)) {
        ++run;
      } else {
        run_key.take(row);
        run = 1;
      }
      auto go_on = each_row(row);
      if (!go_on) return std::unexpected(std::move(go_on.error()));
      // A stop requested by a row returns at once, without calling end_of_page for the unfinished
      // page.
      if (!*go_on) return {};
    }
    page->reset();
    // Fewer rows than asked for means the index is exhausted. When the entries end exactly with a
    // full page, one more page of no rows follows, and end_of_page is called for it too.
    if (rows < entries) return end_of_page();  // the walk's end

    // The rest of the last key's rows, past the `run` of them the page gave.
    last = run_key.values();
    params = walk.params;
    params.insert(params.end(), last.begin(), last.end());
    auto rest = prepare_bound(connection,
                              fmt::format("SELECT {} FROM {} WHERE {} = {} ORDER BY {}", walk.columns, walk.from, key,
                                          key_params, order),
                              params, "read a page");
    if (!rest) return std::unexpected(std::move(rest.error()));
    // With keys 1, 2, 2, 2, 2, 3 and a limit of 4, the page gives 1, 2, 2, 2 and `run` is 3. This
    // statement returns all four 2s, skips three and hands on the fourth, and the next page starts
    // at 3. Skipping by count relies on both statements giving a key's rows in the same order.
    for (std::int64_t seen = 0;; ++seen) {
      auto more = step_into(*rest, row);
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) break;
      if (seen < run) continue;
      auto go_on = each_row(row);
      if (!go_on) return std::unexpected(std::move(go_on.error()));
      if (!*go_on) return {};
    }
    rest->reset();
    if (auto ended = end_of_page(); !ended) return ended;

    // Towards the target, at most four times larger or half as large as the page before.
    const auto took = std::max<std::int64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - began).count(), 1);
    turn.give_way(std::chrono::microseconds(took));
    // For a target of 20000 microseconds, a page that took 5000 gives 4.0, and one that took 80000
    // gives 0.25, raised to 0.5.
    const double scale = std::clamp(static_cast<double>(pacing.target.count()) / static_cast<double>(took), 0.5, 4.0);
    entries = std::clamp(static_cast<std::int64_t>(static_cast<double>(entries) * scale), pacing.least_entries,
                         pacing.most_entries);
  }
}

}  // namespace qb::store::detail
