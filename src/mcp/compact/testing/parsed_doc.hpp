#pragma once
// A trace document written as JSON text in a test, parsed; a text that does not parse fails the
// test and gives null.

#include <gtest/gtest.h>

#include <string_view>
#include <utility>

#include "json/reader.hpp"
#include "json/value.hpp"

namespace qb::mcp::testing {

inline json::Value doc(std::string_view text) {
  auto parsed = json::parse(text);
  EXPECT_TRUE(parsed.has_value()) << (parsed ? "" : parsed.error().message);
  return parsed ? std::move(*parsed) : json::Value();
}

}  // namespace qb::mcp::testing
