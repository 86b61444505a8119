#pragma once
// For the read tests: one corpus of traces written by the real writer (testdata/read_corpus.json),
// and answers compared with golden JSON worked out by hand.
//
// The corpus, times counted from T0 = 2024-06-10T06:13:20Z (1718000000000000 µs):
//   checkout     shop, http, T0+1 s: SQL on db (aliases default and replica, one query slow), cache
//                hit and miss, enqueues task-1, calls billing over W3C, sends a mail (html), three
//                logs (extra.user alice and bob, one error)
//   charge       billing, role api, called by checkout over W3C, T0+1.171 s: a failing SQL call,
//                an error with frame locals, one log
//   receipt      shop, role worker, task run of task-1 taken from a redis queue, T0+2 s: an unsent
//                mail and one whose sending is unknown, one log (extra.user alice)
//   deliver      shop, task, T0+2.5 s: sent_by link to checkout's span a6
//   ws-conn      websocket connection T0+3 s; ws-msg-2 (T0+3.5 s) and ws-msg-1 (T0+4 s) its events
//   gql, gql-lower  GraphQL requests ("GraphQL ..." and "graphql ...") T0+5 s and 5.1 s
//   migrate      command T0+6 s; refund: billing, rpc, T0+6.5 s
//   orders-list  shop, T0+10 s: the same SQL query as checkout's first, another code origin
//   dashboard    shop, T0+20 s: 20 Redis GETs of 1..20 ms, two logs of one time

#include <gtest/gtest.h>

#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string_view>

#include "json/value.hpp"
#include "store/read/written_store.hpp"
#include "store/store_error.hpp"

namespace qb::store::testing {

inline constexpr std::int64_t kCorpusT0 = 1'718'000'000'000'000;

// Writes the corpus into `store` as one batch.
void write_read_corpus(WrittenStore& store);

// One case of a table of answers: the read's input (a search, an id, a service) and its answer.
struct GoldenCase {
  std::string_view input;
  std::string_view golden;
};
using GoldenRead = std::function<std::expected<json::Object, StoreError>(std::string_view input)>;

// Each case's answer must be its golden JSON; a read that fails fails the case.
void expect_goldens(std::span<const GoldenCase> cases, const GoldenRead& read);

// Whether `actual` is the JSON text `golden` (compared as compact texts, so the golden may be laid
// out freely); on a difference both are shown pretty-printed.
[[nodiscard]] ::testing::AssertionResult same_json(const json::Value& actual, std::string_view golden);

}  // namespace qb::store::testing
