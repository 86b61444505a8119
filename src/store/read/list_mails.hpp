#pragma once
// The mails that match a search, newest first, each beside a few columns of its trace: the
// console's mail list. Opens its own reader connection and closes it before returning; changes
// nothing.
//
//   MailRow: "trace_id", "span_id", "time" (µs since the epoch), "subject", "sender" (string or
//   null), "recipients" (array of strings), "sent" (true, false or null: not known), "html" (true
//   or false), and of its trace "trace_kind", "trace_htmx", "method", "path", "trace_name".

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "store/read/cursor_page.hpp"
#include "store/read/query_rows.hpp"
#include "store/read/store_reader.hpp"
#include "store/store_error.hpp"

namespace qb::store {

// One page of the mails matching `search` (the mails page's language; empty matches all), newest
// first by time (mails of one time in no fixed order): at most `limit` MailRows, and `next` (the
// time of the last row) when more matched. With `before`, only mails strictly older. The search
// compiles before the store is opened: a bad search is always the search kind of error; every
// other failure is the SQLite kind. A mail whose trace row is gone is not listed. A limit below 1
// gives an empty page. Read as query_page reads (cursor_page.hpp): in one statement when SQLite
// answers it quickly, else in ranges of mails_time from the newest, each range seeing the store as
// of its own start; a since or until of the search narrows the ranges walked.
[[nodiscard]] std::expected<CursorPage, StoreError> list_mails(const StoreReader& reader, std::string_view search,
                                                               std::int64_t limit, std::optional<std::int64_t> before);

// Finishes one row of the mail list: "recipients", the stored list text, becomes an array of its
// items; "sent" stays null when null and is otherwise whether it is an integer other than 0; "html"
// is whether it is an integer other than 0. Never fails.
[[nodiscard]] RowObject mail_row(RowObject row);

}  // namespace qb::store
