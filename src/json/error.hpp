#pragma once
// What the JSON reader reports. Every error of text input carries the line and column at which
// reading stopped, already part of its one-line message ("... at line 1 column 35").

#include <cstdint>
#include <string>

namespace qb::json {

struct Error {
  enum class Kind : std::uint8_t {
    kSyntax,          // malformed text: ends early, bad literal, bad escape, not UTF-8, trailing bytes, ...
    kNesting,         // more arrays and objects open at once than the budget allows
    kMissingField,    // a required key of a record is absent
    kDuplicateField,  // a known key of a record appears twice in one object
    kWrongType,       // a value of the wrong JSON kind (a float where an integer is expected counts)
    kOutOfRange,      // an integer outside the expected integer type
    kWrongLength,     // the array form of a record has too few (or too many) elements
  };
  Kind kind = Kind::kSyntax;
  std::string message;  // one line; ends with " at line L column C" for text input
  std::uint32_t line = 0;    // 0 when the error has no position (reading from a parsed value)
  std::uint32_t column = 0;
};

}  // namespace qb::json
