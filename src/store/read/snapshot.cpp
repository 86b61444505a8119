#include "store/read/snapshot.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <utility>
#include <vector>

#include "base/agent_version.hpp"
#include "json/reader.hpp"
#include "protocol/strip_values.hpp"
#include "store/read/related_traces.hpp"
#include "store/read/trace_doc.hpp"
#include "store/search/search_time.hpp"

namespace qb::store {
namespace {

// A snapshot is meant to be opened in a browser: a bound keeps its size near that of 100 traces.
constexpr std::size_t kMaxTraces = 100;

// The related-traces keys whose traces join the snapshot, in the order they are taken.
constexpr std::array<std::string_view, 4> kSingleKeys = {"enqueued_by", "called_by", "sent_by", "connection"};
constexpr std::array<std::string_view, 4> kListKeys = {"enqueued", "calls", "delivered", "connection_events"};

json::Value document(std::string_view text, bool values) {
  auto parsed = json::parse(text);
  if (!parsed) return json::Value();  // a document an SDK stored broken is shown as missing
  if (!values) protocol::strip_values(*parsed);
  return std::move(*parsed);
}

void add_candidate(const json::Value& row, std::vector<std::string>& candidates) {
  if (const json::Value* id = row.find("id"); id != nullptr && id->as_string() != nullptr) {
    candidates.push_back(*id->as_string());
  }
}

// The ids of the root's related traces, in the order they join the snapshot (repeats included).
std::vector<std::string> candidates_of(const json::Object& related) {
  std::vector<std::string> candidates;
  for (std::string_view key : kSingleKeys) {
    if (const json::Value* row = related.find(key)) add_candidate(*row, candidates);
  }
  for (std::string_view key : kListKeys) {
    const json::Value* list = related.find(key);
    if (list == nullptr || list->as_array() == nullptr) continue;
    for (const json::Value& row : *list->as_array()) add_candidate(row, candidates);
  }
  return candidates;
}

}  // namespace

std::expected<std::optional<json::Object>, StoreError> snapshot(const StoreReader& reader, std::string_view id,
                                                                bool values) {
  // One connection for every statement: a snapshot runs up to a thousand small ones. They are not
  // wrapped in a transaction, so a trace rotated away between two of them is simply left out.
  auto connection = open_reader(reader);
  if (!connection) return std::unexpected(std::move(connection.error()));
  auto root_text = trace_doc(*connection, id);
  if (!root_text) return std::unexpected(std::move(root_text.error()));
  if (!root_text->has_value()) return std::optional<json::Object>();

  std::vector<std::string> members = {std::string(id)};
  json::Object traces;
  traces.set(members.front(), document(**root_text, values));
  auto root_related = related_traces(*connection, id);
  if (!root_related) return std::unexpected(std::move(root_related.error()));

  for (std::string& candidate : candidates_of(*root_related)) {
    if (members.size() >= kMaxTraces) break;
    if (std::find(members.begin(), members.end(), candidate) != members.end()) continue;
    auto text = trace_doc(*connection, candidate);
    if (!text) return std::unexpected(std::move(text.error()));
    if (!text->has_value()) continue;  // rotated away since the links were read
    traces.set(candidate, document(**text, values));
    members.push_back(std::move(candidate));
  }

  json::Object related;
  related.set(members.front(), std::move(*root_related));
  for (std::size_t i = 1; i < members.size(); ++i) {
    auto answer = related_traces(*connection, members[i]);
    if (!answer) return std::unexpected(std::move(answer.error()));
    related.set(members[i], std::move(*answer));
  }

  json::Object snapshot;
  snapshot.set("agent", base::kAgentVersion);
  snapshot.set("created", now_micros());
  snapshot.set("format", 1);
  snapshot.set("related", std::move(related));
  snapshot.set("root", members.front());
  snapshot.set("traces", std::move(traces));
  snapshot.set("values", values);
  return std::optional<json::Object>(std::move(snapshot));
}

}  // namespace qb::store
