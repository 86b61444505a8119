#pragma once
// The console read job: the one way a data route runs its store read. The read runs on the
// blocking pool with its own handle of the store reader (it opens and closes its own connection),
// and its outcome comes back as a value or as the ApiError the console answers with:
//
//   the read's value             the value
//   a search message             400, the message exactly as the search language worded it
//   a SQLite error               500, its text
//   the job ended without value  500, the job failure's text

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "console/answer.hpp"
#include "console/console_state.hpp"
#include "http/blocking_job.hpp"
#include "store/store_error.hpp"

namespace qb::console {

[[nodiscard]] ApiError api_error_of(const store::StoreError& error);
[[nodiscard]] ApiError api_error_of(const http::JobFailure& failure);

// Lowers the calling thread's CPU priority below the writer thread's, once per thread: every read
// job starts with it.
void yield_cores_to_ingest();

// `body(reader)` returns std::expected<T, store::StoreError>; it must own what it uses (the job may
// outlive the request). The job always runs to its end. Callers name the body before the co_await
// (`auto body = [...]; co_await read_job(state, std::move(body))`): g++ 12 mishandles lambdas with
// captures built inside a co_await expression.
template <class Body>
auto read_job(const ConsoleState& state, Body body)
    -> boost::asio::awaitable<std::expected<typename std::invoke_result_t<Body&, const store::StoreReader&>::value_type,
                                            ApiError>> {
  // Named, not a temporary of the co_await expression: g++ 12 destroys such temporaries twice.
  auto job = [reader = state.reader, body = std::move(body)]() mutable {
    yield_cores_to_ingest();
    return body(*reader);
  };
  auto outcome = co_await http::run_blocking(state.pool, std::move(job));
  if (!outcome) co_return std::unexpected(api_error_of(outcome.error()));
  if (!*outcome) co_return std::unexpected(api_error_of(outcome->error()));
  co_return std::move(**outcome);
}

namespace detail {
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
}  // namespace detail

// A read job whose value is the answer: a JSON value (or object) by json_ok; an optional one by
// json_or_not_found (none is 404); an error by its ApiError. Same naming rule for `body`.
template <class Body>
boost::asio::awaitable<Answer> answer_job(const ConsoleState& state, Body body) {
  auto outcome = co_await read_job(state, std::move(body));
  if (!outcome) co_return api_error(outcome.error());
  if constexpr (detail::IsOptional<std::remove_cvref_t<decltype(*outcome)>>::value) {
    if (!*outcome) co_return not_found();
    co_return json_ok(json::Value(std::move(**outcome)));
  } else {
    co_return json_ok(json::Value(std::move(*outcome)));
  }
}

}  // namespace qb::console
