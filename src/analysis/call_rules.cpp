/*
 * Turns the calls of a trace into N+1, duplicate and slow-call issues, appended to those that
 * query_rules finds. One pass reads each span's keys, gives every distinct identity an index and
 * stores all argument ids in one shared string; a counting sort then gathers the entries by
 * identity. Each identity is judged on its slice under the rules of its family and system. Entries
 * refer to spans by pointer and to argument ids by offset, so the trace must stay in place, and
 * the shared string must be complete before judging takes views of it.
 */
#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "analysis/attrs.hpp"
#include "analysis/call.hpp"
#include "analysis/detail/call_keys.hpp"
#include "analysis/detail/call_rules.hpp"
#include "analysis/call_systems.hpp"
#include "analysis/issue_model.hpp"
#include "analysis/rules.hpp"
#include "json/reader.hpp"

// Calls to systems other than the SQL database, judged like queries: calls of one system that do
// the same thing (one identity) are a group; many different arguments make an N+1, the very same
// read made again a duplicate. Families differ in nouns, hints, and whether cheap groups count
// (key-value stores answer in microseconds, so a handful of GETs is only worth reporting when they
// add up to real time).

namespace qb::analysis {
namespace {

using protocol::Issue;
using protocol::Span;
using protocol::Trace;

constexpr std::string_view kHintHttpNPlusOne =
    "Fetch them in one batch request, or call once and reuse the result for the request.";
constexpr std::string_view kHintHttpDuplicates = "Make the call once and reuse the answer, or cache it for the request.";
constexpr std::string_view kHintHttpSlow =
    "The request waits for the other service: set a timeout, cache the answer, or make the call outside the request "
    "(in a background task).";
constexpr std::string_view kHintRedisNPlusOne =
    "Send the commands in one round trip (a multi-key command such as MGET, or a pipeline) instead of one per item.";
// Shared by the cache family and by Memcached, which is classed as a datastore but judged as a
// key-value store.
constexpr std::string_view kHintKeysNPlusOne =
    "Read or write the keys in one round trip (a multi-key command such as MGET, or a pipeline) instead of one per "
    "item.";
constexpr std::string_view kHintKeyDuplicates = "Read the key once and keep the value for the request.";
// The fallback for datastores that have no batch hint of their own in system_batch_hint.
constexpr std::string_view kHintDatastoreNPlusOne =
    "Fetch the items in one query (an `$in` filter, a multi-get, a batch) instead of one per item.";
constexpr std::string_view kHintDatastoreDuplicates = "Run the query once and reuse the result for the request.";
constexpr std::string_view kHintDatastoreSlow =
    "Look at the query's plan in the datastore: an index on the fields it filters and sorts by, or a narrower query "
    "(fewer fields, a limit), usually makes it fast.";
constexpr std::string_view kHintRpcNPlusOne =
    "Ask for the items in one call (a batch or streaming method) instead of one call per item.";
constexpr std::string_view kHintRpcDuplicates = "Make the call once and reuse the answer for the request.";
constexpr std::string_view kHintRpcSlow =
    "The request waits for the other service: set a deadline, cache the answer, or make the call outside the "
    "request.";
constexpr std::string_view kHintMessagingNPlusOne =
    "Publish the messages in one batch (the client's batch or bulk send) instead of one call per item.";

// The order in which issues are reported, whatever order the calls had in the trace. It is also
// the list of families that get judged: calls of a family missing here would be grouped and then
// passed over.
constexpr std::array<std::string_view, 6> kFamilyOrder{kFamilyHttp,      kFamilyRedis, kFamilyCache,
                                                       kFamilyDatastore, kFamilyRpc,   kFamilyMessaging};

// One call of a group. Its argument id lives in the grouping's one buffer of argument ids.
struct CallEntry {
  // Points into the trace's span list, which must outlive the entry and not move.
  const Span* span = nullptr;
  // An offset rather than a view, because the shared buffer may reallocate while later calls are
  // still being appended to it.
  std::size_t argument_at = 0;
  std::size_t argument_size = 0;
  // Index into the list of identities, and the key of the counting sort.
  std::uint32_t identity = 0;
  bool read = false;
};

// Calls of one system that do the same thing, as their first call named it.
struct IdentityGroup {
  std::string identity;
  // The text a title names the group by is always the end of the identity: keeping where it starts
  // spares a string.
  std::size_t title_key_at = 0;
  // The first call's kind goes into the fingerprint label of all issues of this identity.
  const Span* first = nullptr;
};

// The calls of one system within one family. Rules are chosen once per group and applied to each
// of its identities separately.
struct CallGroup {
  std::string_view family;
  std::string system;
  std::vector<std::uint32_t> identities;  // in the order of their first call
};

// How one family, or one system of it, is judged. The two optional fields act as switches: without
// duplicates_hint repeated reads go unreported, and without slow_title no call is reported as
// slow, whatever the threshold says.
struct FamilyRules {
  std::string noun;
  std::string_view n_plus_one_hint;
  std::optional<std::string_view> duplicates_hint;
  // When set, an identity is judged at all only if its median duration times its count reaches
  // n_plus_one_min_ms.
  bool minimum_time = false;
  std::optional<std::string> slow_title;
  std::string_view slow_kind;
  std::int64_t slow_threshold_ms = 0;
  std::string_view slow_hint;
};

// Picks nouns, hints and limits. The system matters only for datastores, RPC and messaging, where
// it supplies the display name and, for datastores and messaging, perhaps a more specific batch
// hint. The braces fill FamilyRules by position, so a field inserted in the middle has to be
// inserted in every branch too.
FamilyRules rules_for(std::string_view family, const std::string& system, const protocol::Thresholds& t) {
  FamilyRules r;
  if (family == kFamilyHttp) {
    r = {"calls", kHintHttpNPlusOne, kHintHttpDuplicates, false, "Slow HTTP call", "slow-http", t.slow_http_ms,
         kHintHttpSlow};
  } else if (family == kFamilyRedis) {
    r = {"Redis commands", kHintRedisNPlusOne, kHintKeyDuplicates, true, std::nullopt, {}, 0, {}};
  } else if (family == kFamilyCache) {
    r = {"cache calls", kHintKeysNPlusOne, kHintKeyDuplicates, true, std::nullopt, {}, 0, {}};
  } else if (family == kFamilyDatastore) {
    const std::string display = system_display_name(system);
    // Memcached answers like Redis, so it gets the minimum time and the key hints, and no slow
    // check; other datastores get the reverse.
    if (system == "memcached") {
      r = {fmt::format("{} commands", display), kHintKeysNPlusOne, kHintKeyDuplicates, true, std::nullopt, {}, 0, {}};
    } else {
      r = {fmt::format("{} commands", display), system_batch_hint(system).value_or(kHintDatastoreNPlusOne),
           kHintDatastoreDuplicates, false, fmt::format("Slow {} query", display), "slow-call", t.slow_sql_ms,
           kHintDatastoreSlow};
    }
  } else if (family == kFamilyRpc) {
    const std::string display = system_display_name(system);
    r = {fmt::format("{} calls", display), kHintRpcNPlusOne, kHintRpcDuplicates, false,
         fmt::format("Slow {} call", display), "slow-call", t.slow_http_ms, kHintRpcSlow};
  } else {  // messaging
    // The branch for whatever is left, which is messaging given kFamilyOrder. Sending the same
    // message twice is not a repeated read, hence no duplicates hint.
    r = {fmt::format("{} messages", system_display_name(system)),
         system_batch_hint(system).value_or(kHintMessagingNPlusOne), std::nullopt, false, std::nullopt, {}, 0, {}};
  }
  return r;
}

// Multiplies and clamps to the int64 range instead of overflowing, which would be undefined for
// signed integers. On overflow neither factor is zero, so their signs alone decide which end to
// return.
std::int64_t saturating_mul(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_mul_overflow(a, b, &out)) return (a < 0) != (b < 0) ? INT64_MIN : INT64_MAX;
  return out;
}

// Adds the issues of one identity: an N+1 or else duplicates, and independently of both a slow
// issue, in that order. The entries must be in trace order, since span ids, the choice of the
// slowest call on a tie and the culprit are taken from them as they come.
void judge(const IdentityGroup& group, std::span<const CallEntry* const> entries, std::string_view argument_texts,
           const FamilyRules& rules, const protocol::Thresholds& thresholds, std::uint64_t n,
           std::vector<Issue>& issues) {
  auto argument_of = [&](const CallEntry& e) { return argument_texts.substr(e.argument_at, e.argument_size); };
  std::vector<const Span*> spans;
  spans.reserve(entries.size());
  for (const CallEntry* e : entries) spans.push_back(e->span);
  // Ends the whole judgement, so a cheap key-value group yields no duplicates issue either. It
  // comes first because most of the work below is then spared.
  if (rules.minimum_time && !reaches_min_time(spans, thresholds.n_plus_one_min_ms)) return;

  const std::optional<std::string> culprit = culprit_of(spans);
  // Without a place in the code to point at, nothing is reported, not even a slow call.
  if (!culprit) return;
  const std::string label = group.first->kind + "|" + group.identity;
  const std::optional<std::string> stripped = strip_line_numbers(culprit);
  auto fingerprint = [&](std::string_view kind) {
    return issue_fingerprint(kind, {std::string_view(label), std::optional<std::string_view>(stripped)});
  };
  const std::string_view key = std::string_view(group.identity).substr(group.title_key_at);

  // Views into argument_texts, which stays unchanged for as long as the counts are in use.
  std::vector<std::string_view> argument_ids;
  argument_ids.reserve(entries.size());
  for (const CallEntry* e : entries) argument_ids.push_back(argument_of(*e));
  const TextCounts arguments(std::move(argument_ids));
  bool n_plus_one = false;
  // Compares distinct arguments with the threshold but reports all calls: with n = 3, the ids 1,
  // 2, 3, 3 make an N+1 of "4 similar". An n of 0 lets every identity through.
  if (arguments.distinct() >= n) {
    issues.push_back(new_issue(fingerprint("n+1"), "n+1",
                               fmt::format("N+1: {} similar {} \u00b7 {}", entries.size(), rules.noun, key),
                               culprit, std::string(rules.n_plus_one_hint), entries.size(),
                               span_ids_of(spans)));
    n_plus_one = true;
  }

  // An identity reported as N+1 is not reported again as duplicates, even if some of its reads
  // repeat.
  if (!n_plus_one && rules.duplicates_hint) {
    std::vector<std::string_view> read_ids;
    for (const CallEntry* e : entries) {
      if (e->read) read_ids.push_back(argument_of(*e));
    }
    const TextCounts reads(std::move(read_ids));
    // Collects every call whose argument occurs more than once, the first occurrence included.
    // Reads a, a, b, c, c give 4 identical calls, and b is left out. Writes are neither counted
    // nor collected.
    std::vector<const Span*> repeated;
    for (const CallEntry* e : entries) {
      if (e->read && reads.count(argument_of(*e)) > 1) repeated.push_back(e->span);
    }
    if (!repeated.empty()) {
      issues.push_back(new_issue(fingerprint("duplicates"), "duplicates",
                                 fmt::format("Duplicate {}: {} identical \u00b7 {}", rules.noun, repeated.size(), key),
                                 culprit, std::string(*rules.duplicates_hint), repeated.size(),
                                 span_ids_of(repeated)));
    }
  }

  if (rules.slow_title) {
    const std::int64_t limit = ms_to_micros(rules.slow_threshold_ms);
    std::vector<const Span*> slow;
    const Span* slowest = nullptr;
    for (const Span* span : spans) {
      // The limit itself counts as slow: with 500 ms, a call of 500000 microseconds is reported
      // and one of 499999 is not.
      if (span->duration < limit) continue;
      slow.push_back(span);
      if (slowest == nullptr || span->duration >= slowest->duration) slowest = span;  // ties: the last
    }
    if (!slow.empty()) {
      std::optional<std::string> hint;
      // Only the slowest call's statement is examined for an index. If it yields none, the
      // family's general hint stands.
      if (slowest->kind == "mongodb") hint = mongodb_index_hint(*slowest);
      if (!hint) hint = std::string(rules.slow_hint);
      // The culprit shown is taken from the slow calls alone, while the fingerprint uses the
      // culprit of the whole identity, as the other issues do.
      issues.push_back(new_issue(fingerprint(rules.slow_kind), rules.slow_kind,
                                 fmt::format("{}: {} ms \u00b7 {}", *rules.slow_title, round_ms(slowest->duration), key),
                                 culprit_of(slow), std::move(hint), slow.size(), span_ids_of(slow)));
    }
  }
}

}  // namespace

// Tests whether median duration times count reaches min_ms. The median keeps one outlier from
// carrying a group of cheap calls: 1000, 3000 and 2000 microseconds count as 2000 x 3 = 6000,
// which reaches 6 ms but not 7.
bool reaches_min_time(std::span<const Span* const> spans, std::int64_t min_ms) {
  // There is no median to take from an empty list, so its total is zero, and only a minimum of
  // zero or less is reached.
  if (spans.empty()) return saturating_mul(0, 0) >= saturating_mul(min_ms, 1000);
  std::vector<std::int64_t> durations;
  durations.reserve(spans.size());
  for (const Span* s : spans) durations.push_back(s->duration);
  std::sort(durations.begin(), durations.end());
  // For an even count this is the upper of the two middle values: of 1000 and 3000 it takes 3000.
  const std::int64_t median = durations[durations.size() / 2];
  const auto count = static_cast<std::int64_t>(std::min<std::size_t>(spans.size(), INT64_MAX));
  return saturating_mul(median, count) >= saturating_mul(min_ms, 1000);
}

namespace {

// The fields found so far, each once: a set beside the list, so that a filter with thousands of
// keys costs no rescan of the list per key.
class FieldList {
 public:
  // Appends to the caller's vector by reference, so that vector must outlive this object. Fields
  // already in it go into the set and are not added again.
  explicit FieldList(std::vector<std::string>& fields) : fields_(fields), seen_(fields.begin(), fields.end()) {}
  void add(const std::string& field) {
    if (seen_.insert(field).second) fields_.push_back(field);
  }

 private:
  std::vector<std::string>& fields_;
  std::unordered_set<std::string> seen_;
};

// Recursion as deep as the filter's nesting, which the JSON reader bounds.
void add_index_fields(const json::Value& value, FieldList& fields) {
  const json::Object* object = value.as_object();
  if (object == nullptr) return;
  for (const auto& [key, member] : *object) {
    // The logical operators hold a list of further filters, so their branches contribute fields at
    // the place where the operator stands. An operand that is not an array adds nothing.
    if (key == "$and" || key == "$or" || key == "$nor") {
      if (const json::Array* list = member.as_array()) {
        for (const json::Value& element : *list) add_index_fields(element, fields);
      }
    } else if (!key.starts_with('$')) {
      // The field's own value is not searched: {"a": {"$gt": 1}} gives just "a". Other keys that
      // start with a dollar sign are skipped along with their contents.
      fields.add(key);
    }
  }
}

}  // namespace

// Appends to what fields already holds and repeats none of it. A value that is not an object
// leaves the list as it was.
void index_fields(const json::Value& value, std::vector<std::string>& fields) {
  FieldList list(fields);
  add_index_fields(value, list);
}

// Builds the general datastore hint plus a createIndex command for the fields the statement
// filters and sorts by. Returns nullopt when the statement is absent or not JSON, the collection
// is unknown, no filter is found or no index would be worth naming; the caller then uses the
// general hint.
std::optional<std::string> mongodb_index_hint(const Span& span) {
  const std::string* statement = find_string(span.attrs, "db.statement");
  if (statement == nullptr) return std::nullopt;
  auto parsed = json::parse(*statement);
  if (!parsed) return std::nullopt;
  const std::string* collection = find_string(span.attrs, "db.collection.name");
  if (collection == nullptr) return std::nullopt;

  // The filter is looked for under "filter", then "query", then in the first stage of "pipeline".
  // A $match further down is ignored, because the stages before it may already have changed the
  // documents.
  const json::Value* filter = parsed->find("filter");
  if (filter == nullptr) filter = parsed->find("query");
  if (filter == nullptr) {
    const json::Value* pipeline = parsed->find("pipeline");
    const json::Array* stages = pipeline != nullptr ? pipeline->as_array() : nullptr;
    if (stages == nullptr || stages->empty()) return std::nullopt;
    filter = stages->front().find("$match");
    if (filter == nullptr) return std::nullopt;
  }
  std::vector<std::string> fields;
  FieldList list(fields);
  add_index_fields(*filter, list);
  // Sort fields follow the filter fields, as a compound index wants equality fields ahead of the
  // sort order. A field in both keeps its earlier place, and the sort direction is not carried
  // over.
  if (const json::Value* sort = parsed->find("sort"); sort != nullptr && sort->as_object() != nullptr) {
    for (const auto& [key, member] : *sort->as_object()) list.add(key);
  }
  // MongoDB always has an index on _id, so proposing one on that field alone would be useless.
  if (fields.empty() || (fields.size() == 1 && fields.front() == "_id")) return std::nullopt;

  std::string spec;
  for (const std::string& field : fields) {
    if (!spec.empty()) spec.append(", ");
    spec.push_back('"');
    spec.append(field).append("\": 1");
  }
  // In the format string the doubled braces print one literal brace each, and the pair inside
  // takes the list, giving createIndex({"owner": 1, "status": 1}).
  return fmt::format("{} MongoDB reads every document of `{}` (COLLSCAN in `explain()`) when no index covers the "
                     "filter: `db.{}.createIndex({{{}}})`.",
                     kHintDatastoreSlow, *collection, *collection, spec);
}

// Reports the query issues first, then the other calls by family in kFamilyOrder, within a family
// by the first call of each system, and within a system by the first call of each identity.
std::vector<Issue> call_rules(const Trace& trace, const protocol::Thresholds& thresholds) {
  std::vector<Issue> issues = query_rules(trace, thresholds);
  // A negative threshold becomes 0 before the cast, which would otherwise turn it into a huge
  // number that no group reaches.
  const std::uint64_t n = thresholds.n_plus_one < 0 ? 0 : static_cast<std::uint64_t>(thresholds.n_plus_one);

  // Groups and identities keep the order of their first call; the maps only find their index, and
  // are consulted with reused key buffers, so a call of a known identity allocates nothing.
  std::vector<CallGroup> groups;
  std::vector<IdentityGroup> identities;
  std::vector<CallEntry> entries;
  std::string arguments;  // every entry's argument id, end to end
  std::unordered_map<std::string, std::uint32_t> group_index;
  std::unordered_map<std::string, std::uint32_t> identity_index;
  detail::CallKeyReader reader(trace);
  detail::CallKeys keys;
  std::string group_key;
  std::string identity_key;
  std::string last_identity_key;  // a loop repeats one call: its identity is then found without hashing
  std::uint32_t last_identity = 0;
  for (const Span& span : trace.spans) {
    if (!reader.read(span, keys)) continue;
    // Reserved once, at the first judged call and for the largest possible count, so a trace
    // without such calls allocates nothing here.
    if (entries.empty()) entries.reserve(trace.spans.size());
    // Families hold no line feed, and the system is length-prefixed: no two keys collide.
    group_key.assign(keys.family).push_back('\n');
    // The length fixes where the system ends and the identity begins: system "a" with identity
    // "bc" gives "1:abc", while "ab" with "c" gives "2:abc".
    group_key.append(std::to_string(keys.system.size())).push_back(':');
    group_key.append(keys.system);
    identity_key.assign(group_key).append(keys.identity);
    // On the very first call last_identity does not refer to anything yet, hence the test for an
    // empty list.
    if (entries.empty() || identity_key != last_identity_key) {
      // The next free index is offered to the map and is kept only if the key is new, so it
      // matches the position that push_back fills below.
      auto [iit, new_identity] =
          identity_index.try_emplace(identity_key, static_cast<std::uint32_t>(identities.size()));
      if (new_identity) {
        // A new group can only appear together with a new identity, so known identities skip this
        // lookup.
        auto [git, new_group] = group_index.try_emplace(group_key, static_cast<std::uint32_t>(groups.size()));
        if (new_group) groups.push_back(CallGroup{keys.family, keys.system, {}});
        groups[git->second].identities.push_back(iit->second);
        identities.push_back(IdentityGroup{keys.identity, keys.title_key_at, &span});
      }
      last_identity = iit->second;
      // Swapping keeps the capacity of both strings; identity_key is assigned anew at the next
      // call anyway.
      last_identity_key.swap(identity_key);
    }
    // Must come before the append: the current size of the buffer is where this call's argument id
    // will start.
    entries.push_back(CallEntry{&span, arguments.size(), keys.argument_id.size(), last_identity, keys.read});
    arguments.append(keys.argument_id);
  }

  // The entries of each identity, in trace order: a counting sort by identity.
  std::vector<std::size_t> starts(identities.size() + 1, 0);
  // Counts go one slot to the right, so that the running sum turns them into start positions.
  // Identities 0, 1, 0 give {0, 2, 1} and then {0, 2, 3}: identity 0 owns positions 0 and 1,
  // identity 1 owns position 2.
  for (const CallEntry& e : entries) ++starts[e.identity + 1];
  for (std::size_t i = 1; i < starts.size(); ++i) starts[i] += starts[i - 1];
  // Holds pointers into entries, which must not grow from here on.
  std::vector<const CallEntry*> by_identity(entries.size());
  {
    // A copy of the start positions to advance while placing, because the originals are still
    // needed to cut the slices below. Walking the entries in order keeps each slice in trace
    // order.
    std::vector<std::size_t> next(starts.begin(), starts.end() - 1);
    for (const CallEntry& e : entries) by_identity[next[e.identity]++] = &e;
  }

  const std::span<const CallEntry* const> all(by_identity);
  for (std::string_view family : kFamilyOrder) {
    for (const CallGroup& group : groups) {
      if (group.family != family) continue;
      const FamilyRules rules = rules_for(family, group.system, thresholds);
      for (std::uint32_t id : group.identities) {
        // The slice is never empty, since an identity exists only because a call created it.
        judge(identities[id], all.subspan(starts[id], starts[id + 1] - starts[id]), arguments, rules, thresholds, n,
              issues);
      }
    }
  }
  return issues;
}

}  // namespace qb::analysis
