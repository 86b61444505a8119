#pragma once
// Removing what a trace document must not carry off the machine: user identities, SQL parameters,
// mail bodies, free-form extras (by attribute name) and the captured locals of stack frames. The
// cloud sender strips every trace it forwards; the store's snapshot read strips unless asked not to.

#include <string_view>

#include "json/value.hpp"

namespace qb::protocol {

// True for "db.params", "mail.body", "mail.html", "user.username", "user.email" and any name that
// begins with "extra." ("extra." itself included). Exact bytes, case-sensitive.
[[nodiscard]] bool is_sensitive_attr(std::string_view name);

// Strips one parsed document in place: sensitive keys leave the trace's, each span's and each log's
// `attrs`; `locals` of every frame under `errors[].frames` and `errors[].chain[].frames` becomes
// null (a frame without `locals` gets none). Anything of an unexpected JSON type is left as it is.
// Never fails; stripping twice equals stripping once.
void strip_values(json::Value& document);

}  // namespace qb::protocol
