#pragma once
// The read jobs that most console routes share; the routes differ only in their store read, the
// parameters they hand it and the key their rows go under:
//
//   answer_list     {key: [rows...]}                      issues, calls, the six grouped pages
//   answer_page     {key: [rows...], "next": cursor|null}  traces, logs, mails
//   answer_object   the read's object as it is            counts, values, services, calls summary

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "console/answer.hpp"
#include "console/console_state.hpp"
#include "json/value.hpp"
#include "store/read/cursor_page.hpp"
#include "store/read/store_reader.hpp"
#include "store/store_error.hpp"

namespace qb::console {

// A read of rows by search text and limit.
using ListRead = std::expected<std::vector<json::Object>, store::StoreError> (*)(const store::StoreReader& reader,
                                                                                std::string_view search,
                                                                                std::int64_t limit);
// A read of one page by search text, limit and cursor.
using PageRead = std::expected<store::CursorPage, store::StoreError> (*)(const store::StoreReader& reader,
                                                                         std::string_view search, std::int64_t limit,
                                                                         std::optional<std::int64_t> before);

// A read of one object by one text (a search text, a service).
using ObjectRead = std::expected<json::Object, store::StoreError> (*)(const store::StoreReader& reader,
                                                                     std::string_view text);

// `key` must outlive the job (a literal).
boost::asio::awaitable<Answer> answer_list(const ConsoleState& state, std::string_view key, ListRead read,
                                           std::string search, std::int64_t limit);
boost::asio::awaitable<Answer> answer_page(const ConsoleState& state, std::string_view key, PageRead read,
                                           std::string search, std::int64_t limit, std::optional<std::int64_t> before);
boost::asio::awaitable<Answer> answer_object(const ConsoleState& state, ObjectRead read, std::string text);

}  // namespace qb::console
