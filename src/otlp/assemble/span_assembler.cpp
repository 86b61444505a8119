#include "otlp/assemble/span_assembler.hpp"

#include <algorithm>
#include <functional>
#include <memory>

#include "json/reader.hpp"
#include "otlp/assemble/build_trace.hpp"

namespace qb::otlp {
namespace {

// Traces up to this many spans are grouped with plain walks and searches, without hash tables.
constexpr std::size_t kSmallTrace = 32;
constexpr std::uint32_t kNone = UINT32_MAX;

std::chrono::steady_clock::duration since(Instant now, Instant then) {
  return now > then ? now - then : std::chrono::steady_clock::duration::zero();
}

// The index in `spans` of the parent that each span's local-root walk follows (kNone: none).
std::vector<std::uint32_t> followed_parents(std::span<const GroupSpan> spans) {
  const std::size_t n = spans.size();
  std::vector<std::uint32_t> next(n, kNone);
  const auto followed = [](const SpanRecord& r) { return r.parent_is_id && !r.remote_parent; };
  if (n <= kSmallTrace) {
    for (std::size_t i = 0; i < n; ++i) {
      const SpanRecord& r = *spans[i].record;
      if (!followed(r)) continue;
      for (std::size_t j = 0; j < n; ++j) {
        if (spans[j].id == r.parent) next[i] = static_cast<std::uint32_t>(j);
      }
    }
    return next;
  }
  std::unordered_map<std::uint64_t, std::uint32_t> index;
  index.reserve(n);
  for (std::size_t i = 0; i < n; ++i) index.emplace(spans[i].id, static_cast<std::uint32_t>(i));
  for (std::size_t i = 0; i < n; ++i) {
    const SpanRecord& r = *spans[i].record;
    if (!followed(r)) continue;
    if (const auto it = index.find(r.parent); it != index.end()) next[i] = it->second;
  }
  return next;
}

// The index of every span's local root, in `spans` (the pending trace's spans in map order).
//
// Every span follows at most one parent, so the spans and their followed parents form a graph in
// which each span leads either to a span without one (its local root) or into a cycle. For a span
// that leads into a cycle the bounded walk of local_root stops after exactly n steps (n spans):
// d steps to reach the cycle at position p, then n - d steps round a cycle of length L, ending at
// position (p + n - d) mod L. Each span is visited once.
std::vector<std::uint32_t> local_root_indices(std::span<const GroupSpan> spans) {
  const std::size_t n = spans.size();
  const std::vector<std::uint32_t> next = followed_parents(spans);
  if (n <= kSmallTrace) {
    // A walk per span costs at most n * n steps here, less than the tables below.
    std::vector<std::uint32_t> out(n);
    for (std::size_t i = 0; i < n; ++i) {
      auto current = static_cast<std::uint32_t>(i);
      for (std::size_t step = 0; step < n && next[current] != kNone; ++step) current = next[current];
      out[i] = current;
    }
    return out;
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

  for (std::uint32_t i = 0; i < n; ++i) {
    if (cycle[i] != kNone) {
      const std::vector<std::uint32_t>& ring = cycles[cycle[i]];
      root[i] = ring[(entry[i] + (n - distance[i])) % ring.size()];
    }
  }
  return root;
}

// The pending trace's spans in map order.
void list_spans(const SpanMap& spans, std::vector<GroupSpan>& out) {
  out.clear();
  out.reserve(spans.size());
  for (const auto& [id, record] : spans) out.push_back(GroupSpan{id, &record});
}

}  // namespace

std::uint64_t local_root(const SpanMap& spans, std::uint64_t span_id) {
  std::uint64_t current = span_id;
  for (std::size_t step = 0; step < spans.size(); ++step) {
    const SpanRecord& record = spans.at(current);
    if (!record.parent_is_id || record.remote_parent || !spans.contains(record.parent)) break;
    current = record.parent;
  }
  return current;
}

std::vector<std::pair<std::uint64_t, std::uint64_t>> local_roots(const SpanMap& spans) {
  std::vector<GroupSpan> listed;
  list_spans(spans, listed);
  const std::vector<std::uint32_t> roots = local_root_indices(listed);
  std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
  out.reserve(listed.size());
  for (std::size_t i = 0; i < listed.size(); ++i) out.emplace_back(listed[i].id, listed[roots[i]].id);
  return out;
}

std::size_t SpanAssembler::KeyHash::operator()(const Key& key) const {
  const std::size_t h = std::hash<std::string>{}(key.service);
  const std::uint64_t mixed = high_u64(key.trace_id) * 0x9e3779b97f4a7c15ULL ^ low_u64(key.trace_id);
  return h ^ (std::hash<std::uint64_t>{}(mixed) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
}

void SpanAssembler::ingest(DecodedSpans request, Instant now) {
  Key key{0, {}};
  const SpanResource* resource = nullptr;
  PendingTrace* trace = nullptr;  // of `key`: consecutive spans of one trace skip the look-up
  for (DecodedSpans::Span& span : request.spans) {
    const SpanResource* span_resource = span.record.scope->resource.get();
    if (trace == nullptr || span.trace_id != key.trace_id || span_resource != resource) {
      if (span_resource != resource) {
        resource = span_resource;
        key.service = resource->service;
      }
      key.trace_id = span.trace_id;
      trace = &pending_[key];  // references stay valid when the map grows
    }
    trace->last_seen = now;
    if (!trace->first_seen) trace->first_seen = now;
    const bool added = trace->spans.insert_or_assign(span.span_id, std::move(span.record)).second;
    if (added) ++span_count_;
  }
}

void SpanAssembler::ingest(const std::vector<ResourceSpans>& request, Instant now) {
  ingest(collect_spans(request), now);
}

DrainedDocuments SpanAssembler::drain_documents(Instant now) {
  // Counted once, before any flush or forgetting, and not lowered by them: when too much is held,
  // everything still collecting goes out at this drain.
  const std::size_t total = span_count_;
  const auto forgotten = [&](const PendingTrace& trace) {
    return !trace.first_seen && since(now, trace.last_seen) >= kForgetTime;
  };
  // Flushed traces due to be forgotten go before the flushes rather than after them, which comes to
  // the same: the documents are then written into the memory their spans held, not into more.
  std::erase_if(pending_, [&](const auto& entry) {
    if (!forgotten(entry.second)) return false;
    span_count_ -= entry.second.spans.size();
    return true;
  });

  // The due traces, and their spans with their local roots one after the other.
  struct Due {
    decltype(pending_)::iterator at;
    std::size_t begin, end;  // in `listed` and `roots`
  };
  std::vector<Due> due_traces;
  std::vector<GroupSpan> listed;
  std::vector<std::uint32_t> roots;
  std::vector<GroupSpan> trace_spans;
  std::size_t text_bytes = 0;
  for (auto it = pending_.begin(); it != pending_.end(); ++it) {
    PendingTrace& trace = it->second;
    if (!trace.first_seen) continue;
    list_spans(trace.spans, trace_spans);
    std::vector<std::uint32_t> trace_roots;
    bool due = false;
    if (since(now, trace.last_seen) >= kQuietTime) {
      trace_roots = local_root_indices(trace_spans);
      due = std::any_of(trace_roots.begin(), trace_roots.end(),
                        [&](std::uint32_t r) { return trace_spans[r].record->entry_span; });
    }
    if (!due) due = total > kMaxHeldSpans || since(now, *trace.first_seen) >= kMaxPendingAge;
    if (!due) continue;
    if (trace_roots.empty()) trace_roots = local_root_indices(trace_spans);
    for (const GroupSpan& span : trace_spans) {
      text_bytes += span.record->text.size() + span.record->scope->member.size() + 32;
    }
    due_traces.push_back(Due{it, listed.size(), listed.size() + trace_spans.size()});
    listed.insert(listed.end(), trace_spans.begin(), trace_spans.end());
    roots.insert(roots.end(), trace_roots.begin(), trace_roots.end());
  }

  // The documents' text is about their spans' texts with the holes filled (a scope and a parent id
  // each) and a head per document.
  std::size_t bytes_left = text_bytes + 1024 * due_traces.size();
  DrainedDocuments documents;
  for (const Due& due : due_traces) {
    flush(due.at->first.trace_id, std::span(listed).subspan(due.begin, due.end - due.begin),
          std::span(roots).subspan(due.begin, due.end - due.begin), documents, bytes_left);
    due.at->second.first_seen.reset();
  }
  if (!documents.arrays.empty()) documents.arrays.back() += ']';
  // A trace flushed just now whose last span is a minute old is forgotten at once, as above.
  for (const Due& due : due_traces) {
    if (!forgotten(due.at->second)) continue;
    span_count_ -= due.at->second.spans.size();
    pending_.erase(due.at);
  }
  if (span_count_ > retained_spans_) forget_oldest_flushed();
  return documents;
}

std::vector<json::Value> SpanAssembler::drain(Instant now) {
  std::vector<json::Value> out;
  for (const std::string& array : drain_documents(now).arrays) {
    auto parsed = json::parse(array);
    if (!parsed || parsed->as_array() == nullptr) continue;  // never: the drain writes valid JSON
    for (json::Value& document : *parsed->as_array()) out.push_back(std::move(document));
  }
  return out;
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

void SpanAssembler::flush(Uint128 trace_id, std::span<const GroupSpan> spans, std::span<const std::uint32_t> roots,
                          DrainedDocuments& documents, std::size_t& bytes_left) {
  // Groups in the order their roots first appear; each keeps its spans in map order.
  std::vector<std::uint32_t> group_roots;
  std::vector<std::vector<GroupSpan>> groups;
  std::vector<std::uint32_t> group_of_root(spans.size() > kSmallTrace ? spans.size() : 0, kNone);
  for (std::size_t i = 0; i < spans.size(); ++i) {
    const std::uint32_t root = roots[i];
    std::size_t g = 0;
    if (spans.size() <= kSmallTrace) {
      while (g < group_roots.size() && group_roots[g] != root) ++g;
    } else {
      if (group_of_root[root] == kNone) group_of_root[root] = static_cast<std::uint32_t>(group_roots.size());
      g = group_of_root[root];
    }
    if (g == group_roots.size()) {
      group_roots.push_back(root);
      groups.emplace_back();
    }
    groups[g].push_back(spans[i]);
  }
  for (std::size_t g = 0; g < groups.size(); ++g) {
    if (documents.arrays.empty() || documents.arrays.back().size() >= kBatchBytes) {
      if (!documents.arrays.empty()) documents.arrays.back() += ']';
      // Room for the whole array at once: a growing one would be copied at every doubling.
      std::string& array = documents.arrays.emplace_back();
      array.reserve(std::min(bytes_left, kBatchBytes + kBatchBytes / 8) + 2);
      array += '[';
    } else {
      documents.arrays.back() += ',';
    }
    std::string& array = documents.arrays.back();
    const std::size_t before = array.size();
    append_trace(array, trace_id, spans[group_roots[g]], groups[g], scratch_);
    bytes_left -= std::min(bytes_left, array.size() - before);
    ++documents.count;
  }
}

const PendingTrace* SpanAssembler::find(Uint128 trace_id, std::string_view service) const {
  const auto it = pending_.find(Key{trace_id, std::string(service)});
  return it != pending_.end() ? &it->second : nullptr;
}

}  // namespace qb::otlp
