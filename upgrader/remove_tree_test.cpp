/*
 * Exercises removal relative to an open directory, and the swap of a link for a directory, on real
 * entries in temporary directories. The first fixture opens its root once; the tests build and
 * check entries by path but list and remove them through that descriptor. The second fixture needs
 * only a path, since ReplaceLinkWithDirectory takes one. Where links are involved, the tests also
 * check their targets, because a followed link would show up as lost or changed content there.
 */
#include "upgrader/remove_tree.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "utils/test_files.h"
#include "utils/test_temp_dir.h"

namespace norv::upgrader {
namespace {

using namespace testutil;

class RemoveTreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fd = open(root.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
  }
  void TearDown() override {
    // TearDown runs even when the assertion in SetUp failed, and fd is negative then.
    if (fd >= 0) close(fd);
  }

  TempDir root;
  int fd = -1;
};

TEST_F(RemoveTreeTest, ListsNamesWithoutDotsAndKeepsTheDescriptorUsable) {
  WriteFile(root / "a", "x");
  ASSERT_TRUE(MakeDirectory(root / "b"));
  ASSERT_TRUE(MakeLink("a", root / "c"));

  std::vector<std::string> names = ListEntryNames(fd);
  // The listing order is up to the filesystem, so the names are sorted before they are compared.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "c"}));
  // A second listing through the same descriptor sees the same entries.
  EXPECT_EQ(ListEntryNames(fd).size(), 3u);
  // Shows that the descriptor still serves for removal after two listings have each closed their
  // duplicate of it.
  EXPECT_TRUE(RemoveEntryAt(fd, "a"));
}

TEST_F(RemoveTreeTest, RemovesEachTypeOfEntry) {
  WriteFile(root / "file", "x");
  ASSERT_TRUE(MakeDirectory(root / "empty"));
  // The type test must look at the link itself: a lookup through it would fail with ENOENT, and
  // the link would stay.
  ASSERT_TRUE(MakeLink("/nonexistent", root / "dangling"));
  ASSERT_EQ(mkfifo((root / "fifo").c_str(), 0600), 0);
  ASSERT_TRUE(MakeDirectory(root / "tree"));
  ASSERT_TRUE(MakeDirectory(root / "tree/sub"));
  ASSERT_TRUE(MakeDirectory(root / "tree/sub/subsub"));
  WriteFile(root / "tree/sub/subsub/leaf", "x");
  // Only "." and ".." are left out of a listing. If other dot names were skipped too, this file
  // would remain and the final removal of "tree" would fail because it is not empty.
  WriteFile(root / "tree/.hidden", "x");

  for (const char* name : {"file", "empty", "dangling", "fifo", "tree"}) {
    EXPECT_TRUE(RemoveEntryAt(fd, name)) << name;
    EXPECT_FALSE(Exists(root / name)) << name;
  }
}

TEST_F(RemoveTreeTest, NeverFollowsALink) {
  TempDir elsewhere;
  ASSERT_TRUE(MakeDirectory(elsewhere / "dir"));
  WriteFile(elsewhere / "dir/precious", "keep");
  ASSERT_TRUE(MakeLink(elsewhere / "dir", root / "top-link"));
  ASSERT_TRUE(MakeDirectory(root / "tree"));
  // Unlike top-link, which is named directly, this link is met during the walk, where entering it
  // would delete "precious".
  ASSERT_TRUE(MakeLink(elsewhere / "dir", root / "tree/inner-link"));
  ASSERT_TRUE(MakeLink(elsewhere / "dir/precious", root / "tree/file-link"));

  EXPECT_TRUE(RemoveEntryAt(fd, "top-link"));
  EXPECT_TRUE(RemoveEntryAt(fd, "tree"));

  EXPECT_FALSE(Exists(root / "top-link"));
  EXPECT_FALSE(Exists(root / "tree"));
  EXPECT_TRUE(IsRealDirectory(elsewhere / "dir"));
  EXPECT_EQ(ReadFile(elsewhere / "dir/precious"), "keep");
}

TEST_F(RemoveTreeTest, MissingEntryIsAFailure) {
  EXPECT_FALSE(RemoveEntryAt(fd, "missing"));
  // The name is relative, so it needs a valid directory descriptor; with -1 the type test already
  // fails.
  EXPECT_FALSE(RemoveEntryAt(-1, "missing"));
}

class ReplaceLinkWithDirectoryTest : public ::testing::Test {
 protected:
  TempDir root;
  // Initialised from root, so it must be declared after it.
  std::string log = root / "log";
};

TEST_F(ReplaceLinkWithDirectoryTest, LinkToADirectoryBecomesAnEmptyDirectory) {
  ASSERT_TRUE(MakeDirectory(root / "volatile"));
  WriteFile(root / "volatile/messages", "old");
  // The target is relative and resolves against the directory that holds the link, so it means
  // root's "volatile".
  ASSERT_TRUE(MakeLink("volatile", log));

  EXPECT_TRUE(ReplaceLinkWithDirectory(log));

  EXPECT_TRUE(IsRealDirectory(log));
  EXPECT_FALSE(Exists(log + "/messages"));
  EXPECT_EQ(ReadFile(root / "volatile/messages"), "old");
}

TEST_F(ReplaceLinkWithDirectoryTest, DanglingLinkBecomesADirectoryWithTheMaskApplied) {
  ASSERT_TRUE(MakeLink(root / "missing", log));
  // The mask turns mode 0777 into 0777 & ~027 = 0750. It belongs to the whole process, so it is
  // put back before the checks that could end the test early.
  mode_t previous = umask(027);

  EXPECT_TRUE(ReplaceLinkWithDirectory(log));
  umask(previous);

  struct stat status;
  ASSERT_EQ(lstat(log.c_str(), &status), 0);
  EXPECT_TRUE(S_ISDIR(status.st_mode));
  EXPECT_EQ(status.st_mode & 07777, 0750u);
  // A directory made through the link instead of in its place would have appeared here.
  EXPECT_FALSE(Exists(root / "missing"));
}

TEST_F(ReplaceLinkWithDirectoryTest, AnythingElseIsLeftAlone) {
  EXPECT_FALSE(ReplaceLinkWithDirectory(log));  // missing
  EXPECT_FALSE(Exists(log));

  ASSERT_TRUE(MakeDirectory(log));
  WriteFile(log + "/messages", "kept");
  EXPECT_FALSE(ReplaceLinkWithDirectory(log));
  EXPECT_EQ(ReadFile(log + "/messages"), "kept");

  WriteFile(root / "file", "kept");
  EXPECT_FALSE(ReplaceLinkWithDirectory(root / "file"));
  EXPECT_EQ(ReadFile(root / "file"), "kept");
}

}  // namespace
}  // namespace norv::upgrader
