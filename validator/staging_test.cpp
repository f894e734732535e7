#include "validator/staging.h"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "utils/test_temp_dir.h"
#include "validator/test_support.h"

namespace norv::upgrader::internal {
namespace {

using validatortest::IsLink;
using validatortest::IsRegularFile;
using validatortest::PermissionBits;
using validatortest::ReadFile;
using validatortest::ScopedUmask;
using validatortest::StagingLeftovers;

struct NameCase {
  const char* name;
  std::string target;
  std::string staging;
};

TEST(StagingName, BesideTheTargetWithAFixedPrefix) {
  const std::string longName(NAME_MAX, 'n');
  const std::string longest(NAME_MAX - 11, 'm');  // fits with the prefix
  const NameCase cases[] = {
      {"absolute", "/usr/lib/libz.so.1", "/usr/lib/.treecheck-libz.so.1"},
      {"in the root", "/init", "/.treecheck-init"},
      {"relative", "file", ".treecheck-file"},
      {"longest kept", "/d/" + longest, "/d/.treecheck-" + longest},
      {"too long: hashed", "/d/" + longName,
       "/d/.treecheck-#" + validatortest::Sha1Hex(longName)},
  };
  for (const NameCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(StagingName(c.target), c.staging);
  }
}

// Writes `content` as a staged replacement of `target`.
bool Stage(StagingBatch& batch, const std::string& target, const std::string& content,
           unsigned mode) {
  int fd = batch.Begin(target);
  if (fd < 0) return false;
  if (write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size())) {
    batch.Abandon();
    return false;
  }
  return batch.Finish(mode, content.size());
}

TEST(StagingBatch, CommitReplacesEveryFileAtOnce) {
  testutil::TempDir dir;
  ASSERT_TRUE(dir.MakeDirectory("a"));
  ASSERT_TRUE(dir.WriteFile("a/one", "old one"));
  StagingBatch batch;
  ASSERT_TRUE(Stage(batch, dir / "a/one", "new one", 0644));
  ASSERT_TRUE(Stage(batch, dir / "two", "new two", 0600));
  EXPECT_TRUE(batch.Holds(dir / "a/one"));
  EXPECT_FALSE(batch.Holds(dir / "three"));
  EXPECT_EQ(ReadFile(dir / "a/one"), "old one");
  EXPECT_FALSE(IsRegularFile(dir / "two"));
  EXPECT_EQ(batch.Commit(), (std::vector<bool>{true, true}));
  EXPECT_EQ(ReadFile(dir / "a/one"), "new one");
  EXPECT_EQ(ReadFile(dir / "two"), "new two");
  EXPECT_TRUE(batch.Empty());
  EXPECT_FALSE(batch.Holds(dir / "a/one"));
  EXPECT_TRUE(StagingLeftovers(dir.path()).empty());
  EXPECT_TRUE(StagingLeftovers(dir / "a").empty());
}

TEST(StagingBatch, ExactModeWhateverTheMask) {
  testutil::TempDir dir;
  ScopedUmask mask(077);
  const unsigned modes[] = {0755, 0644, 0444, 0777, 04755, 0};
  for (unsigned mode : modes) {
    SCOPED_TRACE(mode);
    ASSERT_TRUE(dir.WriteFile("f", "old", 0600));
    StagingBatch batch;
    ASSERT_TRUE(Stage(batch, dir / "f", "new", mode));
    ASSERT_EQ(batch.Commit(), std::vector<bool>{true});
    EXPECT_EQ(PermissionBits(dir / "f"), mode);
  }
}

// The file's own path is replaced: the link goes, the file it pointed to
// keeps its content.
TEST(StagingBatch, ReplacesALinkInsteadOfWritingThroughIt) {
  testutil::TempDir dir;
  ASSERT_TRUE(dir.WriteFile("victim", "precious"));
  ASSERT_TRUE(dir.MakeLink("f", dir / "victim"));
  ASSERT_TRUE(dir.MakeLink("dangling", dir / "nowhere"));
  StagingBatch batch;
  ASSERT_TRUE(Stage(batch, dir / "f", "new", 0644));
  ASSERT_TRUE(Stage(batch, dir / "dangling", "new too", 0644));
  ASSERT_EQ(batch.Commit(), (std::vector<bool>{true, true}));
  EXPECT_TRUE(IsRegularFile(dir / "f"));
  EXPECT_EQ(ReadFile(dir / "f"), "new");
  EXPECT_EQ(ReadFile(dir / "victim"), "precious");
  EXPECT_TRUE(IsRegularFile(dir / "dangling"));
  EXPECT_FALSE(IsRegularFile(dir / "nowhere"));
}

// A temporary left by an interrupted run, even one planted as a link, is
// removed and never followed.
TEST(StagingBatch, LeftoverTemporaryIsReplaced) {
  testutil::TempDir dir;
  ASSERT_TRUE(dir.WriteFile("victim", "precious"));
  ASSERT_TRUE(dir.WriteFile(".treecheck-f", "half written by an earlier run"));
  ASSERT_TRUE(dir.MakeLink(".treecheck-g", dir / "victim"));
  StagingBatch batch;
  ASSERT_TRUE(Stage(batch, dir / "f", "new f", 0644));
  ASSERT_TRUE(Stage(batch, dir / "g", "new g", 0644));
  ASSERT_EQ(batch.Commit(), (std::vector<bool>{true, true}));
  EXPECT_EQ(ReadFile(dir / "f"), "new f");
  EXPECT_EQ(ReadFile(dir / "g"), "new g");
  EXPECT_EQ(ReadFile(dir / "victim"), "precious");
  EXPECT_TRUE(StagingLeftovers(dir.path()).empty());
}

TEST(StagingBatch, UncommittedFilesAreRemoved) {
  testutil::TempDir dir;
  ASSERT_TRUE(dir.WriteFile("f", "old"));
  {
    StagingBatch batch;
    ASSERT_TRUE(Stage(batch, dir / "f", "new", 0644));
    ASSERT_GE(batch.Begin(dir / "g"), 0);  // being written when the batch ends
    EXPECT_EQ(StagingLeftovers(dir.path()).size(), 2u);
  }
  EXPECT_EQ(ReadFile(dir / "f"), "old");
  EXPECT_FALSE(IsRegularFile(dir / "g"));
  EXPECT_TRUE(StagingLeftovers(dir.path()).empty());
}

TEST(StagingBatch, RenameFailureKeepsTheOldEntry) {
  testutil::TempDir dir;
  StagingBatch batch;
  ASSERT_TRUE(Stage(batch, dir / "d", "file content", 0644));
  ASSERT_TRUE(Stage(batch, dir / "e", "fine", 0644));
  // A directory appears at the path after the staging.
  ASSERT_TRUE(dir.MakeDirectory("d"));
  std::vector<bool> placed;
  std::string output = validatortest::CaptureStdout([&] { placed = batch.Commit(); });
  EXPECT_EQ(placed, (std::vector<bool>{false, true}));
  EXPECT_EQ(output, "Unable to replace \"" + dir / "d" + "\": Error 21\n");
  struct stat st;
  ASSERT_EQ(lstat((dir / "d").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(ReadFile(dir / "e"), "fine");
  EXPECT_TRUE(StagingLeftovers(dir.path()).empty());
}

TEST(StagingBatch, FullByBytesOrByFiles) {
  testutil::TempDir dir;
  StagingBatch byBytes;
  ASSERT_TRUE(Stage(byBytes, dir / "a", "x", 0644));
  EXPECT_FALSE(byBytes.Full());
  int fd = byBytes.Begin(dir / "b");
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(byBytes.Finish(0644, 16u << 20));  // counted as 16 MiB of content
  EXPECT_TRUE(byBytes.Full());

  StagingBatch byFiles;
  size_t staged = 0;
  while (!byFiles.Full() && staged < 10000) {
    ASSERT_TRUE(Stage(byFiles, dir / ("n" + std::to_string(staged)), "", 0644));
    ++staged;
  }
  EXPECT_EQ(staged, 512u);
  EXPECT_EQ(byFiles.Commit().size(), 512u);
}

TEST(StagingBatch, KeepsTheOwnerOfTheOldFile) {
  if (geteuid() != 0) GTEST_SKIP() << "changing owners needs root";
  testutil::TempDir dir;
  ASSERT_TRUE(dir.WriteFile("owned", "old"));
  ASSERT_EQ(chown((dir / "owned").c_str(), 1234, 4321), 0);
  ASSERT_TRUE(dir.WriteFile("victim", "v"));
  ASSERT_EQ(chown((dir / "victim").c_str(), 1234, 4321), 0);
  ASSERT_TRUE(dir.MakeLink("link", dir / "victim"));
  StagingBatch batch;
  ASSERT_TRUE(Stage(batch, dir / "owned", "new", 04755));
  ASSERT_TRUE(Stage(batch, dir / "link", "new", 0644));
  ASSERT_EQ(batch.Commit(), (std::vector<bool>{true, true}));
  struct stat st;
  ASSERT_EQ(lstat((dir / "owned").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 1234u);
  EXPECT_EQ(st.st_gid, 4321u);
  EXPECT_EQ(st.st_mode & 07777, 04755u);  // set after the owner, so the set-id bit stays
  // A link's target is not the file being replaced: the new file is ours.
  ASSERT_EQ(lstat((dir / "link").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, geteuid());
}

}  // namespace
}  // namespace norv::upgrader::internal
