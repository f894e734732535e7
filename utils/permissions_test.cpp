#include "utils/permissions.h"

#include <sys/stat.h>

#include <cerrno>

#include <gtest/gtest.h>

#include "utils/test_temp_dir.h"

namespace norv::upgrader::utils {
namespace {

using testutil::TempDir;

struct PermissionCase {
  const char* label;
  mode_t liveMode;
  unsigned int expected;
  bool result;
  const char* verboseOutput;  // for a mismatch; "" when it matches
};

TEST(VerifyPermissionsTest, ComparesTheNineModeOf) {
  const PermissionCase cases[] = {
      {"exact", 0755, 0755, true, ""},
      {"setuid ignored", 04755, 0755, true, ""},
      {"sticky ignored", 01777, 0777, true, ""},
      {"expected above 0777", 04755, 04755, false,
       "Expected permissions 2541\nActual permissions 493\n"},
      {"differs", 0644, 0755, false, "Expected permissions 493\nActual permissions 420\n"},
      {"none", 0, 0600, false, "Expected permissions 384\nActual permissions 0\n"},
  };
  TempDir dir;
  for (const PermissionCase& c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_TRUE(dir.WriteFile("file", "x", c.liveMode));
    std::string path = dir / "file";
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(VerifyPermissions(path, c.expected, false), c.result);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(VerifyPermissions(path, c.expected, true), c.result);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.verboseOutput);
  }
}

// A mode can verify exactly when setting it makes it verify.
TEST(ModeCanVerifyTest, WhatSettingTheModeGives) {
  TempDir dir;
  ASSERT_TRUE(dir.WriteFile("file", "x"));
  for (unsigned int mode : {0u, 0644u, 0777u, 01777u, 04755u, 07777u, 010644u, 0100644u, ~0u}) {
    SCOPED_TRACE(mode);
    ASSERT_TRUE(SetPermissions(dir / "file", mode));
    EXPECT_EQ(ModeCanVerify(mode), VerifyPermissions(dir / "file", mode, false));
  }
}

TEST(VerifyPermissionsTest, DirectoriesAndLinksToTheirTargets) {
  TempDir dir;
  ASSERT_TRUE(dir.MakeDirectory("dir", 0700));
  ASSERT_TRUE(dir.WriteFile("target", "x", 0600));
  ASSERT_TRUE(dir.MakeLink("link", "target"));
  EXPECT_TRUE(VerifyPermissions(dir / "dir", 0700, false));
  // The link itself is 0777; the target's bits count.
  EXPECT_TRUE(VerifyPermissions(dir / "link", 0600, false));
  EXPECT_FALSE(VerifyPermissions(dir / "link", 0777, false));
}

TEST(VerifyPermissionsTest, MissingPath) {
  TempDir dir;
  std::string path = dir / "missing";
  ::testing::internal::CaptureStdout();
  EXPECT_FALSE(VerifyPermissions(path, 0755, false));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  ::testing::internal::CaptureStdout();
  EXPECT_FALSE(VerifyPermissions(path, 0755, true));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Unable to stat " + path + "\n");
}

mode_t LiveMode(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

TEST(SetPermissionsTest, PassesTheModeUnchanged) {
  TempDir dir;
  ASSERT_TRUE(dir.WriteFile("file", "x", 0600));
  for (unsigned int mode : {0755u, 04755u, 02750u, 01777u, 0u, 0644u}) {
    SCOPED_TRACE(mode);
    EXPECT_TRUE(SetPermissions(dir / "file", mode));
    EXPECT_EQ(LiveMode(dir / "file"), mode);
  }
}

TEST(SetPermissionsTest, SetsADirectoryToo) {
  TempDir dir;
  ASSERT_TRUE(dir.MakeDirectory("sub", 0700));
  EXPECT_TRUE(SetPermissions(dir / "sub", 01777));
  EXPECT_EQ(LiveMode(dir / "sub"), 01777u);
}

// A link is never followed: what it points to keeps its bits.
TEST(SetPermissionsTest, NeverFollowsALinkAndFailsOnMissingPaths) {
  TempDir dir;
  ASSERT_TRUE(dir.WriteFile("target", "x", 0600));
  ASSERT_TRUE(dir.MakeDirectory("shared", 01777));
  ASSERT_TRUE(dir.MakeLink("link", "target"));
  ASSERT_TRUE(dir.MakeLink("dir-link", "shared"));
  ASSERT_TRUE(dir.MakeLink("dangling", "missing"));
  const char* links[] = {"link", "dir-link", "dangling"};
  for (const char* link : links) {
    SCOPED_TRACE(link);
    errno = 0;
    EXPECT_FALSE(SetPermissions(dir / link, 0755));
    EXPECT_EQ(errno, ELOOP);
  }
  EXPECT_EQ(LiveMode(dir / "target"), 0600u);
  EXPECT_EQ(LiveMode(dir / "shared"), 01777u);
  EXPECT_FALSE(SetPermissions(dir / "missing", 0644));
}

}  // namespace
}  // namespace norv::upgrader::utils
