#pragma once
// How the OpenTelemetry mapping reads span attributes. Exporters disagree on types (a port as a
// number or as a string, a status code as "404"), and semantic conventions renamed keys over the
// years (db.system -> db.system.name, net.peer.name -> server.address), so every reading tries a
// list of keys in order and takes the first whose value reads; a value of an unexpected type is
// passed over, never an error.
//
// Pure functions; any thread.

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "analysis/otel/attrs_builder.hpp"
#include "json/value.hpp"

namespace qb::analysis::otel {

using Keys = std::initializer_list<std::string_view>;

// The text of the first key whose value gives one: a non-empty string gives itself, a number the
// JSON writer's text of it (integers in decimal, doubles as "1.5" or "8080.0"), a boolean "true" or
// "false". Missing keys, null, "", arrays and objects give nothing and the next key is tried.
[[nodiscard]] std::optional<std::string> first_attr_text(const json::Object& attrs, Keys keys);
// The same text without a copy, for the many readings that only test or compare a value: a string
// is viewed where the attributes hold it, a number or boolean is written into `scratch` and viewed
// there (so the view lasts until `scratch` is reused or `attrs` changes).
[[nodiscard]] std::optional<std::string_view> first_attr_view(const json::Object& attrs, Keys keys,
                                                              std::string& scratch);

// An integer attribute (a port, a status code, a pipeline length, a database index): a JSON integer
// within the signed 64-bit range, or a string that is one whole signed decimal integer. Floats,
// larger integers, other texts and other kinds do not count. nullptr (a missing key) gives none.
[[nodiscard]] std::optional<std::int64_t> attr_int(const json::Value* value);
// attr_int of the first of `keys` whose value counts.
[[nodiscard]] std::optional<std::int64_t> first_attr_int(const json::Object& attrs, Keys keys);

// The attributes that every mapped span keeps whatever its convention, copied as they are:
// "code.origin", "otel.scope", "error.type", "w3c.span_id" and "db.response.returned_rows".
// The conventions start their attributes with them in a builder (add_kept_attrs).
[[nodiscard]] json::Object kept_attrs(const json::Object& attrs);
void add_kept_attrs(const json::Object& attrs, AttrsBuilder& out);

// Writes "server.address" (first text of server.address, net.peer.name, net.sock.peer.addr) and
// "server.port" (first integer of server.port, net.peer.port, net.sock.peer.port, as a JSON
// integer) into `out`; a key that finds nothing is not written.
void add_server_attrs(const json::Object& attrs, json::Object& out);
void add_server_attrs(const json::Object& attrs, AttrsBuilder& out);

// An integer as the JSON reader would hold it once written out and read back (non-negative ones
// unsigned), so that the typed trace and the text it is written to agree.
[[nodiscard]] json::Value json_int(std::int64_t n);

// Sets `key` to `value` only when the value is present.
void set_if(json::Object& out, std::string_view key, std::optional<std::string> value);
void set_if(AttrsBuilder& out, std::string_view key, std::optional<std::string> value);

}  // namespace qb::analysis::otel
