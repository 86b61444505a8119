#include "store/read/detail/attr_function.hpp"

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "json/reader.hpp"

namespace qb::store::detail {
namespace {

// A top-level member as qb_attr answers for it.
struct Member {
  enum class Kind : std::uint8_t { kText, kInteger, kNull, kOther };
  std::string_view key;
  Kind kind = Kind::kOther;
  std::string_view text;  // kText: the string's bytes, which held no escape
  std::int64_t integer = 0;
};

// The last text read on the connection and its members: the calls for one row's several keys
// parse it once. A connection is used by one thread at a time, and so is this.
struct LastText {
  std::string text;
  bool simple = false;  // an object whose keys hold no escape, read whole without an error
  std::vector<Member> members;
};

bool within(std::string_view part, std::string_view whole) {
  return part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size();
}

// Reads the object's members, each value settled when it is a text without escapes, an integer in
// 64 bits, true, false or null. False when the text is not such an object.
bool read_members(std::string_view text, std::vector<Member>& members) {
  json::Reader reader(text);
  if (!reader.begin_object()) return false;
  std::string_view key;
  while (reader.next_member(key)) {
    // A decoded key that held escapes lies in the reader's scratch buffer, not in the text.
    if (!within(key, text)) return false;
    Member member{.key = key};
    switch (reader.peek()) {
      case json::Token::kString: {
        std::string_view value;
        if (!reader.read_string_view(value)) return false;
        if (within(value, text)) {
          member.kind = Member::Kind::kText;
          member.text = value;
        }
        break;
      }
      case json::Token::kNumber: {
        json::Number number;
        if (!reader.read_number(number)) return false;
        if (number.kind == json::Number::Kind::kSigned) {
          member.kind = Member::Kind::kInteger;
          member.integer = number.i;
        } else if (number.kind == json::Number::Kind::kUnsigned &&
                   number.u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
          member.kind = Member::Kind::kInteger;
          member.integer = static_cast<std::int64_t>(number.u);
        }
        break;
      }
      case json::Token::kTrue:
      case json::Token::kFalse: {
        bool value = false;
        if (!reader.read_bool(value)) return false;
        member.kind = Member::Kind::kInteger;
        member.integer = value ? 1 : 0;
        break;
      }
      case json::Token::kNull:
        if (!reader.read_null_if_present()) return false;
        member.kind = Member::Kind::kNull;
        break;
      default:
        if (!reader.skip_value()) return false;
    }
    members.push_back(member);
  }
  return reader.ok() && reader.finish();
}

// SQLite's own answer, by a statement on the function's connection.
void answer_by_sqlite(sqlite3_context* context, sqlite3_value* json, sqlite3_value* key) {
  sqlite3* db = sqlite3_context_db_handle(context);
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT json_extract(?1, '$.\"' || ?2 || '\"')", -1, &stmt, nullptr) != SQLITE_OK) {
    sqlite3_result_error(context, sqlite3_errmsg(db), -1);
    return;
  }
  sqlite3_bind_value(stmt, 1, json);
  sqlite3_bind_value(stmt, 2, key);
  if (sqlite3_step(stmt) == SQLITE_ROW) {
    sqlite3_result_value(context, sqlite3_column_value(stmt, 0));
  } else {
    sqlite3_result_error(context, sqlite3_errmsg(db), -1);
  }
  sqlite3_finalize(stmt);
}

void attr(sqlite3_context* context, int /*argc*/, sqlite3_value** argv) {
  if (sqlite3_value_type(argv[0]) != SQLITE_TEXT || sqlite3_value_type(argv[1]) != SQLITE_TEXT) {
    answer_by_sqlite(context, argv[0], argv[1]);
    return;
  }
  auto* last = static_cast<LastText*>(sqlite3_user_data(context));
  const std::string_view text(reinterpret_cast<const char*>(sqlite3_value_text(argv[0])),
                              static_cast<std::size_t>(sqlite3_value_bytes(argv[0])));
  if (text != last->text) {
    last->text.assign(text);
    last->members.clear();
    last->simple = read_members(last->text, last->members);
  }
  if (!last->simple) {
    answer_by_sqlite(context, argv[0], argv[1]);
    return;
  }
  const std::string_view key(reinterpret_cast<const char*>(sqlite3_value_text(argv[1])),
                             static_cast<std::size_t>(sqlite3_value_bytes(argv[1])));
  for (const Member& member : last->members) {
    if (member.key != key) continue;  // the first of repeated keys, as SQLite finds it
    switch (member.kind) {
      case Member::Kind::kText:
        sqlite3_result_text(context, member.text.data(), static_cast<int>(member.text.size()), SQLITE_TRANSIENT);
        return;
      case Member::Kind::kInteger: sqlite3_result_int64(context, member.integer); return;
      case Member::Kind::kNull: sqlite3_result_null(context); return;
      case Member::Kind::kOther: answer_by_sqlite(context, argv[0], argv[1]); return;
    }
  }
  sqlite3_result_null(context);
}

}  // namespace

int add_attr_function(sqlite3* db) {
  return sqlite3_create_function_v2(
      db, "qb_attr", 2, SQLITE_UTF8 | SQLITE_DETERMINISTIC, new LastText(), attr, nullptr, nullptr,
      [](void* state) { delete static_cast<LastText*>(state); });
}

}  // namespace qb::store::detail
