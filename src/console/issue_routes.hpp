#pragma once
// The issue routes of the console's API:
//
//   GET /api/issues          {"issues": [IssueRow...]}: the issues matching q (the issues page's
//                            search keys), most recently seen first, at most limit
//   GET /api/issues/detail   one issue (fingerprint) with its 40-bucket series and its 50 newest
//                            traces matching q (the traces page's keys); 404 when no issue has it

#include <boost/asio/awaitable.hpp>

#include "console/answer.hpp"
#include "console/router.hpp"

namespace qb::console {

boost::asio::awaitable<Answer> handle_issues(RouteRequest request);
boost::asio::awaitable<Answer> handle_issue_detail(RouteRequest request);

}  // namespace qb::console
