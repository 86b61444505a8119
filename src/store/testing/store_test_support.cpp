/*
 * Makes trace documents for the tests and looks into store files through SQL. A helper that cannot
 * do its part records a gtest failure and hands back an empty value or -1, so the test runs on to
 * its own checks. connect has no empty connection to hand back, so it aborts the process instead.
 * dump, scalar and column prepare their own statement on the caller's connection and drop it
 * before they return.
 */
#include "store/testing/store_test_support.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "protocol/trace_reader.hpp"

namespace qb::store::testing {

protocol::ReceivedTrace received(std::string json) {
  auto trace = protocol::trace_from_slice(json);
  if (!trace) {
    ADD_FAILURE() << "not a trace: " << trace.error().message << "\n" << json;
    return {};
  }
  // The text is moved last, because both the reading and the failure message above still need it.
  return {std::move(*trace), std::move(json)};
}

std::string testdata(std::string_view name) {
  std::ifstream in(std::filesystem::path(QB_TESTDATA) / name, std::ios::binary);
  if (!in) ADD_FAILURE() << "missing test data " << name;
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string trace_doc(std::string_view id, std::int64_t start, std::string_view more) {
  // `more` goes in as it is, after a comma only when it is not empty: start 5 and "status":"ok"
  // end the document with "start": 5, "status":"ok"}.
  return fmt::format(R"({{"id": "{}", "kind": "http", "name": "GET /", "start": {}{}{}}})", id, start,
                     more.empty() ? "" : ", ", more);
}

sqlite::Connection connect(const std::filesystem::path& file) {
  auto connection = sqlite::Connection::open(file, SQLITE_OPEN_READWRITE);
  if (!connection) {
    ADD_FAILURE() << connection.error().text();
    std::abort();
  }
  // Waits up to five seconds for a lock another connection holds, rather than failing at once as
  // busy.
  sqlite3_busy_timeout(connection->get(), 5000);
  return std::move(*connection);
}

std::string dump(sqlite::Connection& connection, std::string_view sql) {
  auto statement = connection.prepare(sql, "dump");
  if (!statement) {
    ADD_FAILURE() << statement.error().text();
    return {};
  }
  std::string out;
  const int columns = sqlite3_column_count(statement->get());
  for (;;) {
    auto row = statement->step();
    if (!row) {
      ADD_FAILURE() << row.error().text();
      break;
    }
    if (!*row) break;
    for (int i = 0; i < columns; ++i) {
      if (i > 0) out += " | ";
      switch (statement->column_type(i)) {
        case SQLITE_NULL: out += "NULL"; break;
        case SQLITE_INTEGER: out += std::to_string(statement->column_int64(i)); break;
        // fmt writes the shortest text that reads back as the same double, so 0.1 shows as 0.1.
        case SQLITE_FLOAT: out += fmt::format("{}", sqlite3_column_double(statement->get(), i)); break;
        default: out += fmt::format("'{}'", statement->column_text(i)); break;
      }
    }
    out += '\n';
  }
  return out;
}

std::int64_t scalar(sqlite::Connection& connection, std::string_view sql) {
  auto statement = connection.prepare(sql, "scalar");
  if (!statement) {
    ADD_FAILURE() << statement.error().text();
    return -1;
  }
  auto row = statement->step();
  // A failed step and an empty result both give -1, which a query may also return rightly: only
  // the recorded failure tells them apart.
  if (!row || !*row) {
    ADD_FAILURE() << "no row from " << sql;
    return -1;
  }
  return statement->column_int64(0);
}

std::vector<std::string> column(sqlite::Connection& connection, std::string_view sql) {
  std::vector<std::string> out;
  auto statement = connection.prepare(sql, "column");
  if (!statement) {
    ADD_FAILURE() << statement.error().text();
    return out;
  }
  for (;;) {
    auto row = statement->step();
    if (!row || !*row) break;
    out.emplace_back(statement->column_text(0));
  }
  return out;
}

}  // namespace qb::store::testing
