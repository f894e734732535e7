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
  // Compared as given, with no mask applied, so a value above 0777 can never match.
  unsigned int expected;
  bool result;
  const char* verboseOutput;  // for a mismatch; "" when it matches
};

// Nine bits for an expected mode of 0777 or below, twelve above it.
TEST(VerifyPermissionsTest, ComparesTheBitsTheExpectedModeHolds) {
  const PermissionCase cases[] = {
      {"exact", 0755, 0755, true, ""},
      {"setuid ignored by nine bits", 04755, 0755, true, ""},
      {"sticky ignored by nine bits", 01777, 0777, true, ""},
      {"setuid expected and there", 04755, 04755, true, ""},
      {"setgid expected and there", 02755, 02755, true, ""},
      {"setuid expected, lost", 0755, 04755, false,
       "Expected permissions 2541\nActual permissions 493\n"},
      {"setgid expected, setuid there", 04755, 02755, false,
       "Expected permissions 1517\nActual permissions 2541\n"},
      {"sticky expected, lost", 0777, 01777, false,
       "Expected permissions 1023\nActual permissions 511\n"},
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

// A whole mode is compared with all twelve bits, even where it holds no
// set-id or sticky bit; one that is not whole as VerifyPermissions does.
TEST(VerifyModeTest, AWholeModeComparesEveryBit) {
  struct Case {
    mode_t live;
    unsigned int mode;
    bool whole;
    bool result;
  };
  const Case cases[] = {
      {04755, 0755, false, true}, {04755, 0755, true, false}, {0755, 0755, true, true},
      {01777, 0777, true, false}, {04755, 04755, true, true}, {0755, 04755, false, false},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.live) + " " + std::to_string(c.mode) + (c.whole ? " whole" : ""));
    ASSERT_TRUE(dir.WriteFile("file", "x", c.live));
    EXPECT_EQ(VerifyMode(dir / "file", FileAttributes(c.mode, Owner(), c.whole), false), c.result);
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

// Follows links, as stat does. A failed stat gives 0, which looks the same as a file with no bits
// set.
mode_t LiveMode(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

TEST(SetPermissionsTest, PassesTheModeUnchanged) {
  TempDir dir;
  ASSERT_TRUE(dir.WriteFile("file", "x", 0600));
  // fchmod does not apply the umask, so the live mode is expected to equal the requested one
  // exactly, set-id and sticky bits included.
  for (unsigned int mode : {0755u, 04755u, 02750u, 01777u, 0u, 0644u}) {
    SCOPED_TRACE(mode);
    EXPECT_TRUE(SetPermissions(dir / "file", mode));
    EXPECT_EQ(LiveMode(dir / "file"), mode);
  }
}

TEST(SetPermissionsTest, SetsADirectoryToo) {
  TempDir dir;
  ASSERT_TRUE(dir.MakeDirectory("sub", 0700));
  // A directory can be opened read-only, and that descriptor is enough for fchmod.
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
  // With O_NOFOLLOW the open stops at the link itself, so even the dangling one gives ELOOP and
  // not ENOENT.
  const char* links[] = {"link", "dir-link", "dangling"};
  for (const char* link : links) {
    SCOPED_TRACE(link);
    // Cleared so that an ELOOP left from the previous round cannot satisfy the check below.
    errno = 0;
    EXPECT_FALSE(SetPermissions(dir / link, 0755));
    EXPECT_EQ(errno, ELOOP);
  }
  EXPECT_EQ(LiveMode(dir / "target"), 0600u);
  EXPECT_EQ(LiveMode(dir / "shared"), 01777u);
  EXPECT_FALSE(SetPermissions(dir / "missing", 0644));
}

struct OwnerCase {
  const char* label;
  Owner expected;
  bool result;
  const char* verboseOutput;
};

TEST(VerifyOwnerTest, ComparesTheRecordedIds) {
  TempDir dir;
  ASSERT_TRUE(dir.WriteFile("file", "x"));
  ASSERT_EQ(chown((dir / "file").c_str(), 0, 42), 0);
  const OwnerCase cases[] = {
      {"both right", {0, 42}, true, ""},
      {"nothing recorded", {}, true, ""},
      {"only the group, right", {Owner::kNoUid, 42}, true, ""},
      {"group differs", {0, 0}, false, "Expected owner 0:0\nActual owner 0:42\n"},
      {"user differs", {7, 42}, false, "Expected owner 7:42\nActual owner 0:42\n"},
      {"only the user, wrong", {7, Owner::kNoGid}, false, "Expected owner 7:-\nActual owner 0:42\n"},
  };
  for (const OwnerCase& c : cases) {
    SCOPED_TRACE(c.label);
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(VerifyOwner(dir / "file", c.expected, false), c.result);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(VerifyOwner(dir / "file", c.expected, true), c.result);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.verboseOutput);
  }
  ::testing::internal::CaptureStdout();
  EXPECT_FALSE(VerifyOwner(dir / "missing", {0, 0}, true));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Unable to stat " + (dir / "missing") + "\n");
}

// VerifyOwner follows a link as VerifyPermissions does; VerifyLinkOwner and
// SetLinkOwner take the link itself; SetOwner never follows one.
TEST(OwnerTest, LinksAndTheirTargetsAreToldApart) {
  TempDir dir;
  ASSERT_TRUE(dir.WriteFile("target", "x"));
  ASSERT_TRUE(dir.MakeLink("link", "target"));
  ASSERT_EQ(lchown((dir / "link").c_str(), 5, 6), 0);
  EXPECT_TRUE(VerifyOwner(dir / "link", {0, 0}, false));
  EXPECT_FALSE(VerifyLinkOwner(dir / "link", {0, 0}, false));
  EXPECT_TRUE(VerifyLinkOwner(dir / "link", {5, 6}, false));

  errno = 0;
  EXPECT_FALSE(SetOwner(dir / "link", {1, 2}));
  EXPECT_EQ(errno, ELOOP);
  EXPECT_TRUE(SetLinkOwner(dir / "link", {3, Owner::kNoGid}));
  EXPECT_TRUE(VerifyLinkOwner(dir / "link", {3, 6}, false));
  EXPECT_TRUE(VerifyOwner(dir / "target", {0, 0}, false));

  EXPECT_TRUE(SetOwner(dir / "target", {Owner::kNoUid, 42}));
  EXPECT_TRUE(VerifyOwner(dir / "target", {0, 42}, false));
  EXPECT_TRUE(SetOwner(dir / "missing", {}));  // nothing recorded, nothing to do
  EXPECT_FALSE(SetOwner(dir / "missing", {0, 0}));
}

}  // namespace
}  // namespace norv::upgrader::utils
