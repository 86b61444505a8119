/*
 * Checks the derived socket path against a digest computed independently, with the default and
 * with given temporary directories.
 */
#include "cli/socket_path.hpp"

#include <gtest/gtest.h>

namespace qb::cli {
namespace {

TEST(DefaultSocketPath, NamesTheSocketAfterTheDirectorysDigest) {
  // sha1sum of the 23 bytes "/home/u/app/.quillbrook" begins 54f369ee17218a06
  const std::string digits = "54f369ee1721";
  // The 12 digits are the first 6 bytes of the digest; nullopt selects /tmp whatever TMPDIR holds.
  EXPECT_EQ(default_socket_path("/home/u/app/.quillbrook", std::nullopt), "/tmp/quillbrook-" + digits + ".sock");
  EXPECT_EQ(default_socket_path("/home/u/app/.quillbrook", "/run/user/1"),
            "/run/user/1/quillbrook-" + digits + ".sock");
  // A trailing slash must not double the separator.
  EXPECT_EQ(default_socket_path("/home/u/app/.quillbrook", "/run/user/1/"),
            "/run/user/1/quillbrook-" + digits + ".sock");
  const std::string in_tmp = default_socket_path("/home/u/app/.quillbrook", std::nullopt);
  EXPECT_NE(default_socket_path("/home/u/other/.quillbrook", std::nullopt), in_tmp);
}

}  // namespace
}  // namespace qb::cli
