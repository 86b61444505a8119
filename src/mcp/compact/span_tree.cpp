#include "mcp/compact/span_tree.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "mcp/compact/lenient.hpp"
#include "mcp/compact/text.hpp"

namespace qb::mcp {
namespace {

// Enough to see the shape of a request; an AI agent asks for focus=tree or sql for more.
constexpr std::size_t kMaxLines = 80;

using Index = std::size_t;

// What one section's walk shares. Spans are positions in the document's `spans` list; every
// string_view points into the document, which outlives the walk.
struct TreeState {
  const json::Array& spans;
  std::int64_t total = 1;  // the trace's duration, at least 1 µs
  bool whole = false;
  std::vector<std::string_view> ids;        // each span's id text
  std::vector<Index> roots;
  std::vector<std::vector<Index>> children;  // by start, ties in list order
  std::vector<std::uint64_t> sizes;          // subtree sizes of the spans reachable from a root
  std::vector<char> marked;                  // the span or a descendant has an issue or an error
  std::unordered_map<std::string_view, std::vector<std::string_view>> issue_kinds;  // span id -> kinds
  std::unordered_set<std::string_view> error_spans;
  std::vector<std::string> lines;
  std::uint64_t hidden = 0;
  std::int64_t hidden_duration = 0;  // wraps, as every sum of document durations
};

// Sibling spans of equal kind, name and label, in sibling order.
struct Group {
  std::vector<Index> spans;
};

std::int64_t duration_of(const json::Value& span) { return int_field(span, "duration"); }

// Links every span to its parent, or makes it a root.
void link_spans(TreeState& state) {
  const json::Array& spans = state.spans;
  std::unordered_map<std::string_view, Index> by_id;
  by_id.reserve(spans.size());
  state.ids.reserve(spans.size());
  for (Index i = 0; i < spans.size(); ++i) {
    state.ids.push_back(text_of(spans[i], "id"));
    by_id[state.ids.back()] = i;  // the last of an id wins
  }

  state.children.assign(spans.size(), {});
  for (Index i = 0; i < spans.size(); ++i) {
    const json::Value* parent_id = spans[i].find("parent_id");
    const std::string* parent = parent_id != nullptr ? parent_id->as_string() : nullptr;
    const auto found = parent != nullptr ? by_id.find(*parent) : by_id.end();
    if (found != by_id.end() && found->second != i) {
      state.children[found->second].push_back(i);
    } else {
      state.roots.push_back(i);
    }
  }
  for (std::vector<Index>& kids : state.children) {
    if (kids.size() < 2) continue;  // most spans have none or one: no sort, no buffer
    std::stable_sort(kids.begin(), kids.end(),
                     [&](Index a, Index b) { return int_field(spans[a], "start") < int_field(spans[b], "start"); });
  }
}

void collect_marks(TreeState& state, const json::Value& doc) {
  for (const json::Value& issue : list_of(doc, "issues")) {
    const std::string_view kind = text_of(issue, "kind");
    for (const json::Value& span_id : list_of(issue, "span_ids")) {
      if (const std::string* id = span_id.as_string()) state.issue_kinds[*id].push_back(kind);
    }
  }
  for (const json::Value& span : state.spans) {
    if (text_of(span, "status") == "error") state.error_spans.insert(text_of(span, "id"));
  }
  for (const json::Value& error : list_of(doc, "errors")) state.error_spans.insert(text_of(error, "span_id"));
}

bool has_mark(const TreeState& state, std::string_view id) {
  return state.issue_kinds.contains(id) || state.error_spans.contains(id);
}

// Subtree sizes and interesting marks of every span reachable from a root, bottom-up over a
// preorder: each span comes after its parent there, so walking it backwards sees children first.
// Spans on a parent cycle are reachable from no root and keep size 0 and no mark.
void measure_subtrees(TreeState& state) {
  const std::size_t n = state.spans.size();
  std::vector<Index> preorder;
  preorder.reserve(n);
  std::vector<Index> stack(state.roots.rbegin(), state.roots.rend());
  while (!stack.empty()) {
    const Index i = stack.back();
    stack.pop_back();
    preorder.push_back(i);
    stack.insert(stack.end(), state.children[i].rbegin(), state.children[i].rend());
  }
  state.sizes.assign(n, 0);
  state.marked.assign(n, 0);
  for (auto it = preorder.rbegin(); it != preorder.rend(); ++it) {
    const Index i = *it;
    std::uint64_t size = 1;
    bool marked = has_mark(state, state.ids[i]);
    for (const Index child : state.children[i]) {
      size += state.sizes[child];
      marked = marked || state.marked[child] != 0;
    }
    state.sizes[i] = size;
    state.marked[i] = marked ? 1 : 0;
  }
}

std::vector<Group> group_siblings(const TreeState& state, const std::vector<Index>& siblings) {
  if (siblings.size() == 1) return {Group{siblings}};  // most spans are an only child: no keys needed
  std::vector<Group> groups;
  std::unordered_map<std::string, std::size_t> by_key;
  std::string key;
  for (const Index i : siblings) {
    const json::Value& span = state.spans[i];
    key.assign(text_of(span, "kind"));
    key += '\0';
    key += text_of(span, "name");
    key += '\0';
    key += span_label(span);
    const auto [it, added] = by_key.try_emplace(key, groups.size());
    if (added) groups.emplace_back();
    groups[it->second].spans.push_back(i);
  }
  return groups;
}

void hide(TreeState& state, Index i) {
  state.hidden += state.sizes[i];
  state.hidden_duration = wrapping_add(state.hidden_duration, duration_of(state.spans[i]));
}

// The issue kinds of the group's spans and "error", sorted by their bytes, each once.
std::vector<std::string_view> group_marks(const TreeState& state, const Group& group) {
  std::vector<std::string_view> marks;
  bool error = false;
  for (const Index i : group.spans) {
    const std::string_view id = state.ids[i];
    if (const auto kinds = state.issue_kinds.find(id); kinds != state.issue_kinds.end()) {
      marks.insert(marks.end(), kinds->second.begin(), kinds->second.end());
    }
    error = error || state.error_spans.contains(id);
  }
  if (error) marks.emplace_back("error");
  std::sort(marks.begin(), marks.end());
  marks.erase(std::unique(marks.begin(), marks.end()), marks.end());
  return marks;
}

std::string group_line(const TreeState& state, const Group& group, std::size_t depth, std::int64_t sum) {
  const json::Value& first = state.spans[group.spans.front()];
  const std::string_view kind = text_of(first, "kind");
  std::string line(2 * (depth + 1), ' ');
  line += kind;
  line += ' ';
  line += one_line(text_of(first, "name"), 120);
  if (group.spans.size() != 1) line += fmt::format(" ×{}", group.spans.size());
  line += kSeparator;
  line += duration_text(sum);
  const std::vector<std::string_view> marks = group_marks(state, group);
  if (!marks.empty()) line += fmt::format("  [{}]", fmt::join(marks, ", "));
  const std::string_view origin = attr_text(first, "code.origin");
  if (!origin.empty() && (kind == "sql" || !marks.empty())) line += fmt::format(" — {}", origin);
  return line;
}

// Writes the lines of the roots' groups and, depth first, of their descendants. A frame is one
// sibling list being walked: the stack holds one per level of the current path.
void span_tree(TreeState& state) {
  struct Frame {
    std::vector<Group> groups;
    std::size_t next = 0;
    std::size_t depth = 0;
  };
  std::vector<Frame> stack;
  stack.push_back(Frame{group_siblings(state, state.roots), 0, 0});
  while (!stack.empty()) {
    Frame& frame = stack.back();
    if (frame.next == frame.groups.size()) {
      stack.pop_back();
      continue;
    }
    const Group& group = frame.groups[frame.next++];
    const std::size_t depth = frame.depth;

    std::int64_t sum = 0;
    bool marked = false;
    for (const Index i : group.spans) {
      sum = wrapping_add(sum, duration_of(state.spans[i]));
      marked = marked || state.marked[i] != 0;
    }
    // Widened: 10 × a wrapped sum of document durations may not fit 64 bits.
    const bool candidate = state.whole || marked || static_cast<__int128>(sum) * 10 >= state.total;
    if (!candidate || state.lines.size() >= kMaxLines) {
      for (const Index i : group.spans) hide(state, i);
      continue;
    }
    state.lines.push_back(group_line(state, group, depth, sum));
    if (group.spans.size() == 1) {
      const std::vector<Index>& kids = state.children[group.spans.front()];
      // `frame` and `group` are not used past this point: the push may move them.
      if (!kids.empty()) stack.push_back(Frame{group_siblings(state, kids), 0, depth + 1});
    } else {
      // A folded repeat shows none of its spans' children.
      for (const Index i : group.spans) {
        for (const Index child : state.children[i]) hide(state, child);
      }
    }
  }
}

}  // namespace

std::string_view span_label(const json::Value& span) {
  for (const std::string_view key : {"db.fingerprint", "db.statement"}) {
    if (const std::string_view text = attr_text(span, key); !text.empty()) return text;
  }
  return text_of(span, "name");
}

std::string tree_section(const json::Value& doc, bool whole) {
  TreeState state{list_of(doc, "spans")};
  state.total = std::max<std::int64_t>(int_field(doc, "duration"), 1);
  state.whole = whole;
  link_spans(state);
  collect_marks(state, doc);
  measure_subtrees(state);
  span_tree(state);

  std::string out = whole ? "tree:" : "tree (issues, errors and the slow branches):";
  out += '\n';
  out += join(state.lines, "\n");
  if (state.hidden > 0) {
    out += fmt::format("\n  … {} {} · {}{}", state.hidden, state.hidden == 1 ? "more span" : "more spans",
                       duration_text(state.hidden_duration), whole ? "" : "; focus=tree shows them");
  }
  return out;
}

}  // namespace qb::mcp
