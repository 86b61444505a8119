#include "otlp/assemble/span_assembler.hpp"

#include <algorithm>
#include <functional>
#include <memory>

#include "otlp/assemble/attribute_value.hpp"
#include "otlp/assemble/build_trace.hpp"
#include "otlp/assemble/detail/attr_lookup.hpp"

namespace qb::otlp {
namespace {

constexpr std::uint32_t kRemoteParent = 0x100 | 0x200;

bool has_remote_parent(const OtlpSpan& span) { return (span.flags & kRemoteParent) == kRemoteParent; }

// The parent to follow from this span in a local-root walk, if any.
std::optional<std::uint64_t> followed_parent(const SpanMap& spans, const OtlpSpan& span) {
  if (span.parent_span_id.size() != 8) return std::nullopt;
  const std::uint64_t parent = read_u64(span.parent_span_id);
  if (!spans.contains(parent) || has_remote_parent(span)) return std::nullopt;
  return parent;
}

// Traces up to this many spans are grouped with plain walks and searches, without hash tables.
constexpr std::size_t kSmallTrace = 32;

std::chrono::steady_clock::duration since(Instant now, Instant then) {
  return now > then ? now - then : std::chrono::steady_clock::duration::zero();
}

}  // namespace

bool is_entry_span(const OtlpSpan& span) {
  if (span.kind == 2 || span.kind == 5) return true;
  const std::string& parent = span.parent_span_id;
  if (std::all_of(parent.begin(), parent.end(), [](char c) { return c == '\0'; })) return true;  // empty too
  return has_remote_parent(span);
}

std::uint64_t local_root(const SpanMap& spans, std::uint64_t span_id) {
  std::uint64_t current = span_id;
  for (std::size_t step = 0; step < spans.size(); ++step) {
    const auto parent = followed_parent(spans, spans.at(current).span);
    if (!parent) break;
    current = *parent;
  }
  return current;
}

// Every span follows at most one parent, so the spans and their followed parents form a graph in
// which each span leads either to a span without one (its local root) or into a cycle. For a span
// that leads into a cycle the bounded walk of local_root stops after exactly n steps (n spans):
// d steps to reach the cycle at position p, then n - d steps round a cycle of length L, ending at
// position (p + n - d) mod L. Each span is visited once.
std::vector<std::pair<std::uint64_t, std::uint64_t>> local_roots(const SpanMap& spans) {
  const std::size_t n = spans.size();
  if (n <= kSmallTrace) {
    // A walk per span costs at most n * n steps here, less than the tables below.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
    out.reserve(n);
    for (const auto& entry : spans) out.emplace_back(entry.first, local_root(spans, entry.first));
    return out;
  }
  std::vector<std::uint64_t> ids;
  ids.reserve(n);
  std::unordered_map<std::uint64_t, std::uint32_t> index;
  index.reserve(n);
  for (const auto& [id, record] : spans) {
    index.emplace(id, static_cast<std::uint32_t>(ids.size()));
    ids.push_back(id);
  }
  constexpr std::uint32_t kNone = UINT32_MAX;
  std::vector<std::uint32_t> next(n, kNone);
  for (const auto& [id, record] : spans) {
    if (const auto parent = followed_parent(spans, record.span)) next[index[id]] = index[*parent];
  }

  enum : std::uint8_t { kNew, kOnPath, kDone };
  std::vector<std::uint8_t> state(n, kNew);
  // For a span that reaches a local root: that root (cycle == kNone). For one that leads into a
  // cycle: the cycle, the position at which it enters it and its distance to it.
  std::vector<std::uint32_t> root(n, kNone), cycle(n, kNone), entry(n, 0), distance(n, 0), path_at(n, 0);
  std::vector<std::vector<std::uint32_t>> cycles;
  std::vector<std::uint32_t> path;
  for (std::uint32_t start = 0; start < n; ++start) {
    if (state[start] != kNew) continue;
    path.clear();
    std::uint32_t j = start;
    bool reached_root = false;
    for (;;) {
      state[j] = kOnPath;
      path_at[j] = static_cast<std::uint32_t>(path.size());
      path.push_back(j);
      if (next[j] == kNone) {
        reached_root = true;
        break;
      }
      j = next[j];
      if (state[j] != kNew) break;
    }
    const auto len = static_cast<std::uint32_t>(path.size());
    if (reached_root) {
      for (const std::uint32_t p : path) root[p] = j;
    } else if (state[j] == kOnPath) {  // the path closed a new cycle at j
      const std::uint32_t k = path_at[j];
      const auto c = static_cast<std::uint32_t>(cycles.size());
      cycles.emplace_back(path.begin() + k, path.end());
      for (std::uint32_t m = 0; m < len; ++m) {
        cycle[path[m]] = c;
        entry[path[m]] = m < k ? 0 : m - k;
        distance[path[m]] = m < k ? k - m : 0;
      }
    } else if (cycle[j] == kNone) {  // joined a span whose root is known
      for (const std::uint32_t p : path) root[p] = root[j];
    } else {  // joined a span that leads into a known cycle
      for (std::uint32_t m = 0; m < len; ++m) {
        cycle[path[m]] = cycle[j];
        entry[path[m]] = entry[j];
        distance[path[m]] = distance[j] + (len - m);
      }
    }
    for (const std::uint32_t p : path) state[p] = kDone;
  }

  std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
  out.reserve(n);
  for (std::uint32_t i = 0; i < n; ++i) {
    std::uint32_t r = root[i];
    if (cycle[i] != kNone) {
      const std::vector<std::uint32_t>& ring = cycles[cycle[i]];
      r = ring[(entry[i] + (n - distance[i])) % ring.size()];
    }
    out.emplace_back(ids[i], ids[r]);
  }
  return out;
}

std::size_t SpanAssembler::KeyHash::operator()(const Key& key) const {
  const std::size_t h = std::hash<std::string>{}(key.service);
  const std::uint64_t mixed = high_u64(key.trace_id) * 0x9e3779b97f4a7c15ULL ^ low_u64(key.trace_id);
  return h ^ (std::hash<std::uint64_t>{}(mixed) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
}

void SpanAssembler::ingest(std::vector<ResourceSpans> request, Instant now) {
  for (ResourceSpans& rs : request) {
    auto resource = std::make_shared<const json::Object>(rs.resource ? attribute_map(rs.resource->attributes)
                                                                      : json::Object{});
    const std::string* name = detail::text_attr(*resource, "service.name");
    Key key{0, name != nullptr ? *name : std::string("unknown_service")};
    PendingTrace* trace = nullptr;  // of `key`: consecutive spans of one trace skip the look-up
    for (ScopeSpans& ss : rs.scope_spans) {
      auto scope = std::make_shared<const std::string>(ss.scope ? std::move(ss.scope->name) : std::string());
      for (OtlpSpan& span : ss.spans) {
        if (span.trace_id.size() != 16 || span.span_id.size() != 8) continue;
        const Uint128 trace_id = read_u128(span.trace_id);
        if (trace == nullptr || trace_id != key.trace_id) {
          key.trace_id = trace_id;
          trace = &pending_[key];  // references stay valid when the map grows
        }
        trace->last_seen = now;
        if (!trace->first_seen) trace->first_seen = now;
        const std::uint64_t span_id = read_u64(span.span_id);
        const bool added = trace->spans.insert_or_assign(span_id, SpanRecord{scope, std::move(span), resource}).second;
        if (added) ++span_count_;
      }
    }
  }
}

std::vector<json::Value> SpanAssembler::drain(Instant now) {
  std::vector<json::Value> documents;
  // Counted once, before any flush, and not lowered by them: when too much is held, everything
  // still collecting goes out at this drain.
  const std::size_t total = span_count_;
  for (auto& [key, trace] : pending_) {
    if (!trace.first_seen) continue;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> roots;
    bool due = false;
    if (since(now, trace.last_seen) >= kQuietTime) {
      roots = local_roots(trace.spans);
      due = std::any_of(roots.begin(), roots.end(),
                        [&](const auto& pair) { return is_entry_span(trace.spans.at(pair.second).span); });
    }
    if (!due) due = total > kMaxHeldSpans || since(now, *trace.first_seen) >= kMaxPendingAge;
    if (!due) continue;
    if (roots.empty()) roots = local_roots(trace.spans);
    flush(key, trace, roots, documents);
    trace.first_seen.reset();
  }
  std::erase_if(pending_, [&](const auto& entry) {
    const PendingTrace& trace = entry.second;
    if (trace.first_seen || since(now, trace.last_seen) < kForgetTime) return false;
    span_count_ -= trace.spans.size();
    return true;
  });
  if (span_count_ > retained_spans_) forget_oldest_flushed();
  return documents;
}

void SpanAssembler::forget_oldest_flushed() {
  std::vector<decltype(pending_)::iterator> flushed;
  for (auto it = pending_.begin(); it != pending_.end(); ++it) {
    if (!it->second.first_seen) flushed.push_back(it);
  }
  std::sort(flushed.begin(), flushed.end(),
            [](const auto& a, const auto& b) { return a->second.last_seen < b->second.last_seen; });
  for (const auto& it : flushed) {
    if (span_count_ <= retained_spans_) break;
    span_count_ -= it->second.spans.size();
    pending_.erase(it);
  }
}

void SpanAssembler::flush(const Key& key, PendingTrace& trace,
                          const std::vector<std::pair<std::uint64_t, std::uint64_t>>& roots,
                          std::vector<json::Value>& documents) const {
  // Groups in the order their roots first appear; each keeps its spans in map order.
  std::vector<std::pair<std::uint64_t, std::vector<std::uint64_t>>> groups;
  if (roots.size() <= kSmallTrace) {
    for (const auto& [id, root] : roots) {
      auto it = std::find_if(groups.begin(), groups.end(), [root = root](const auto& g) { return g.first == root; });
      if (it == groups.end()) it = groups.insert(groups.end(), {root, {}});
      it->second.push_back(id);
    }
  } else {
    std::unordered_map<std::uint64_t, std::size_t> group_of_root;
    for (const auto& [id, root] : roots) {
      const auto [it, added] = group_of_root.try_emplace(root, groups.size());
      if (added) groups.emplace_back(root, std::vector<std::uint64_t>{});
      groups[it->second].second.push_back(id);
    }
  }
  for (const auto& [root, ids] : groups) {
    documents.push_back(build_trace(key.trace_id, trace.spans.at(root), root, ids, trace.spans));
  }
}

const PendingTrace* SpanAssembler::find(Uint128 trace_id, std::string_view service) const {
  const auto it = pending_.find(Key{trace_id, std::string(service)});
  return it != pending_.end() ? &it->second : nullptr;
}

}  // namespace qb::otlp
