/*
 * Checks `ComputeChanges` mostly on snapshots written by hand, over a real temporary directory
 * that plays the host root. The hand-made entries set just the fields that `Compare` looks at, so
 * a test can vary a single one; paths missing from them are looked up on disk. The last test takes
 * a snapshot of that directory itself.
 */
#include "boardsim/change_manifest.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "boardsim/fs_util.h"
#include "utils/test_temp_dir.h"

namespace boardsim {
namespace {

using Changes = std::vector<std::pair<char, std::string>>;

// Files with equal `ino` and `ctimeNs` compare as unchanged; a different `ctimeNs` alone is enough
// for 'M'.
EntryState File(ino_t ino, long ctimeNs = 0) {
  EntryState s;
  s.mode = S_IFREG | 0644;
  s.ino = ino;
  s.ctime.tv_nsec = ctimeNs;
  return s;
}

// Owner and group stay 0, so a `Dir()` matches an untouched lower directory only where that one
// belongs to root and has the same mode.
EntryState Dir(mode_t mode = 0755, bool opaque = false) {
  EntryState s;
  s.mode = S_IFDIR | mode;
  s.opaque = opaque;
  return s;
}

EntryState Whiteout() {
  EntryState s;
  s.mode = S_IFCHR;
  s.whiteout = true;
  return s;
}

// A host-root stand-in for the lower layer:
//   /etc/a /etc/b /etc/d/x /var/
class ChangeManifestTest : public ::testing::Test {
 protected:
  // Fatal assertions, because a missing lower file would turn an expected 'M' or 'D' into another
  // result.
  void SetUp() override {
    ASSERT_TRUE(MakeDirs(lower_ / "etc/d") && MakeDirs(lower_ / "var"));
    ASSERT_TRUE(WriteFile(lower_ / "etc/a", "a") && WriteFile(lower_ / "etc/b", "b") &&
                WriteFile(lower_ / "etc/d/x", "x"));
    input_.lowerDir = lower_.path();
  }

  norv::testutil::TempDir lower_;
  ManifestInput input_;
};

// Entries equal in both snapshots are the set-up's work and stay out. /etc/a exists below and only
// afterwards above, hence 'M'; /etc/new exists nowhere before, hence 'A'; /etc/setup-gone has no
// lower file to fall back on, hence 'D'.
TEST_F(ChangeManifestTest, ReportsWhatTheRunChangedAndNotTheSetUp) {
  input_.upperBefore = {{"/etc", Dir()},
                        {"/etc/setup-kept", File(10)},
                        {"/etc/setup-changed", File(11)},
                        {"/etc/setup-gone", File(12)},
                        {"/etc/hostname-removed-in-setup", Whiteout()}};
  input_.upperAfter = {{"/etc", Dir()},
                       {"/etc/setup-kept", File(10)},
                       {"/etc/setup-changed", File(11, 5)},
                       {"/etc/hostname-removed-in-setup", Whiteout()},
                       {"/etc/a", File(20)},        // copied up: written during the run
                       {"/etc/b", Whiteout()},      // deleted
                       {"/etc/d", Whiteout()},      // deleted with its contents
                       {"/etc/new", File(21)},
                       {"/var", Dir()}};            // only copied up for a child
  Changes expected = {{'M', "/etc/a"},      {'D', "/etc/b"},   {'D', "/etc/d"},
                      {'A', "/etc/new"},    {'M', "/etc/setup-changed"}, {'D', "/etc/setup-gone"}};
  EXPECT_EQ(ComputeChanges(input_), expected);
}

// /etc/d exists before and after but turns opaque, so it is 'M' and doesn't suppress its children.
// No snapshot names /etc/d/x; it is found by listing the lower directory.
TEST_F(ChangeManifestTest, AReplacedDirectoryHidesTheHostsEntries) {
  input_.upperAfter = {{"/etc", Dir()}, {"/etc/d", Dir(0755, true)}, {"/etc/d/y", File(30)}};
  Changes expected = {{'M', "/etc/d"}, {'D', "/etc/d/x"}, {'A', "/etc/d/y"}};
  EXPECT_EQ(ComputeChanges(input_), expected);
}

TEST_F(ChangeManifestTest, ADirectoryCountsAsModifiedOnlyForItsOwnAttributes) {
  input_.upperAfter = {{"/etc", Dir(0700)}, {"/var", Dir(0755)}};
  EXPECT_EQ(ComputeChanges(input_), (Changes{{'M', "/etc"}}));
}

// /tmp/a/b is left out because /tmp/a is deleted, while /tmp/a-c merely shares the prefix and must
// be listed. /tmp/ramdisk gains an entry without becoming 'M' itself.
TEST_F(ChangeManifestTest, TmpIsComparedWithItsStateAfterTheSetUp) {
  input_.tmpBefore = {{"/tmp/ramdisk", Dir()}, {"/tmp/ud1", File(1)}, {"/tmp/keep", File(2)},
                      {"/tmp/a", Dir()},       {"/tmp/a/b", File(3)}, {"/tmp/a-c", File(4)}};
  input_.tmpAfter = {{"/tmp/ramdisk", Dir()}, {"/tmp/ramdisk/x", File(5)}, {"/tmp/keep", File(2)},
                     {"/tmp/new", File(6)}};
  Changes expected = {{'D', "/tmp/a"}, {'D', "/tmp/a-c"}, {'A', "/tmp/new"}, {'A', "/tmp/ramdisk/x"},
                      {'D', "/tmp/ud1"}};
  EXPECT_EQ(ComputeChanges(input_), expected);
}

// The keys start with the given prefix, not with the temporary directory's own path. The count
// also proves that the root directory gets no entry.
TEST_F(ChangeManifestTest, SnapshotsRecordTypesAndLinkTargets) {
  ASSERT_EQ(symlink("../a", (lower_ / "etc/d/link").c_str()), 0);
  Snapshot snapshot = TakeSnapshot(lower_.path(), "/root");
  ASSERT_EQ(snapshot.count("/root/etc/d/link"), 1u);
  EXPECT_TRUE(S_ISLNK(snapshot["/root/etc/d/link"].mode));
  EXPECT_EQ(snapshot["/root/etc/d/link"].linkTarget, "../a");
  EXPECT_TRUE(S_ISDIR(snapshot["/root/etc/d"].mode));
  EXPECT_TRUE(S_ISREG(snapshot["/root/etc/a"].mode));
  EXPECT_EQ(snapshot["/root/etc/a"].size, 1);
  EXPECT_EQ(snapshot.size(), 7u);  // etc, etc/a, etc/b, etc/d, etc/d/x, etc/d/link, var
}

}  // namespace
}  // namespace boardsim
