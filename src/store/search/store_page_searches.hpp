#pragma once
// The page searches of the store's own lists. Each compiles a search text into a condition over the
// tables that its reads select from:
//
//   search            tables its SQL names                 read by
//   kTracesSearch     traces                               trace list, overview, summaries, issue detail
//   logs_search(fts)  logs joined with its trace (traces)  log list
//   kCallsSearch      calls                                call groups and summary
//   kMailsSearch      mails                                mail list
//   kIssuesSearch     issues                               issue list
//   kServicesSearch   traces (the applications)            services map
//   kPeersSearch      peers                                services map
//
// Each is built on first use and then shared by every thread. The logs page has two, one for a store
// with its full-text table and one for a store without: each read checks which its store has.

#include <string>
#include <utility>
#include <vector>

#include "store/search/kept_page_search.hpp"
#include "store/search/page_search.hpp"

namespace qb::store {

extern const KeptPageSearch kTracesSearch;
extern const KeptPageSearch kCallsSearch;
extern const KeptPageSearch kMailsSearch;
extern const KeptPageSearch kIssuesSearch;
extern const KeptPageSearch kServicesSearch;
extern const KeptPageSearch kPeersSearch;

// The keys of the issues page that ask for an issue's traces (route, service), each with the
// compiler of its condition on one trace ("traces.route = ?"): kIssuesSearch matches an issue when
// one of its traces meets it. For a read that finds those traces itself.
[[nodiscard]] std::vector<std::pair<std::string, KeyCompiler>> issue_trace_keys();

// The logs page. With `full_text` (the store has "logs_fts"), free words are prefix terms of an
// FTS5 query on message and logger; without, one LIKE on the message. Lives as long as the process.
[[nodiscard]] const PageSearch& logs_search(bool full_text);

}  // namespace qb::store
