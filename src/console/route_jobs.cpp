/*
 * Turns a plain store read into a coroutine that answers a request. Each function packs the read
 * and its arguments into a closure and hands it to answer_job with the console state; the closure
 * gets its StoreReader when it is run. A failed read passes its StoreError on unchanged, while
 * rows and pages are first wrapped as JSON under the caller's key.
 */
#include "console/route_jobs.hpp"

#include <utility>

#include "console/read_job.hpp"

namespace qb::console {

boost::asio::awaitable<Answer> answer_list(const ConsoleState& state, std::string_view key, ListRead read,
                                           std::string search, std::int64_t limit) {
  // The closure owns the search text, because the read takes it as a view and the text must still
  // exist when the job runs. The key stays a view.
  auto body = [key, read, search = std::move(search), limit](
                  const store::StoreReader& reader) -> std::expected<json::Value, store::StoreError> {
    auto rows = read(reader, search, limit);
    if (!rows) return std::unexpected(std::move(rows.error()));
    return keyed_list(std::string(key), std::move(*rows));
  };
  co_return co_await answer_job(state, std::move(body));
}

boost::asio::awaitable<Answer> answer_page(const ConsoleState& state, std::string_view key, PageRead read,
                                           std::string search, std::int64_t limit,
                                           std::optional<std::int64_t> before) {
  auto body = [key, read, search = std::move(search), limit, before](
                  const store::StoreReader& reader) -> std::expected<json::Value, store::StoreError> {
    auto page = read(reader, search, limit, before);
    if (!page) return std::unexpected(std::move(page.error()));
    return cursor_list(std::string(key), std::move(page->rows), page->next);
  };
  co_return co_await answer_job(state, std::move(body));
}

boost::asio::awaitable<Answer> answer_object(const ConsoleState& state, ObjectRead read, std::string text) {
  auto body = [read, text = std::move(text)](const store::StoreReader& reader) { return read(reader, text); };
  co_return co_await answer_job(state, std::move(body));
}

}  // namespace qb::console
