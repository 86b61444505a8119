#include "analysis/otel/attrs_builder.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace qb::analysis::otel {
namespace {

TEST(AttrsBuilder, EndsAsTheSameSetsOnAnObject) {
  // Keys out of order, one set twice (the later value stays where the key sorts), one longer than
  // a short string holds: the object must equal the one built by json::Object::set.
  const std::vector<std::pair<std::string, json::Value>> sets = {
      {"url.scheme", json::Value("http")},
      {"code.origin", json::Value("a.py:1")},
      {"server.port", json::Value(std::uint64_t{80})},
      {"http.response.status_code", json::Value(std::uint64_t{503})},
      {"server.port", json::Value(std::uint64_t{8080})},
      {"", json::Value(nullptr)},
  };
  AttrsBuilder builder;
  json::Object want;
  for (const auto& [key, value] : sets) {
    builder.set(key, value);
    want.set(key, value);
  }
  EXPECT_TRUE(builder.contains("server.port"));
  EXPECT_TRUE(builder.contains(""));
  EXPECT_FALSE(builder.contains("server.address"));
  const json::Object got = std::move(builder).take();
  EXPECT_EQ(got, want);
  ASSERT_NE(got.find("server.port"), nullptr);
  EXPECT_EQ(*got.find("server.port"), json::Value(std::uint64_t{8080}));
}

}  // namespace
}  // namespace qb::analysis::otel
