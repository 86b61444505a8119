#pragma once
// What the call rules group an outgoing call (other than SQL) by, and what tells its repeats apart:
// the identity that calls doing the same thing share, the argument id that is equal only for the
// very same call made again, and whether such a repeat is a read worth reporting. Nothing outside
// the analysis uses this.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "analysis/call.hpp"
#include "analysis/detail/templatize_ids.hpp"
#include "analysis/issue_model.hpp"
#include "protocol/trace.hpp"

namespace qb::analysis::detail {

// Filled by CallKeyReader::read or keys_of_call; the strings are buffers that keep their capacity
// from one call to the next.
struct CallKeys {
  std::string_view family;  // one of the kFamily texts
  std::string system;
  std::string identity;
  std::size_t title_key_at = 0;  // issue titles name the group by identity.substr(title_key_at)
  std::string argument_id;
  bool read = false;
};

// The keys of a classified call. The one definition of every family's keys.
void keys_of_call(const protocol::Span& span, const Call& call, CallKeys& keys);

// Reads the keys of many spans of one trace. For HTTP, Redis and cache calls, nearly all calls of
// a typical trace, it reads the span's attributes as views into reused buffers instead of building
// a Call, and gives the same keys as keys_of_call(span, *classify_call(trace, span)). Borrows the
// trace, which must outlive the reader; one thread.
class CallKeyReader {
 public:
  explicit CallKeyReader(const protocol::Trace& trace) : trace_(&trace), classifier_(trace) {}
  // Fills `keys` and returns true when the span is a call the call rules judge: its kind has a
  // family other than SQL, and it is not a Redis command made for the cache layer or a task.
  [[nodiscard]] bool read(const protocol::Span& span, CallKeys& keys);

 private:
  void read_http(const protocol::Span& span, CallKeys& keys);
  void read_redis(const protocol::Span& span, CallKeys& keys);
  void read_cache(const protocol::Span& span, CallKeys& keys);

  const protocol::Trace* trace_;
  CallClassifier classifier_;             // for the other families
  std::optional<CallVia> via_;  // built on the first Redis command
  std::string op_;
  std::string lower_;
  std::string text_;     // an attribute's text when it is not a string
  std::string op_text_;  // the same, for a second attribute read at the same time
  TemplatizeScratch templatize_;
};

}  // namespace qb::analysis::detail
