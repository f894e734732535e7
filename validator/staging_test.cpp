#include "validator/staging.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "utils/test_temp_dir.h"
#include "validator/test_support.h"

namespace norv::upgrader::internal {
namespace {

using validatortest::IsLink;
using validatortest::IsRegularFile;
using validatortest::ModeOf;
using validatortest::ReadFile;
using validatortest::ScopedUmask;
using validatortest::StagingLeftovers;

// Writes `content` as a staged replacement of `target`.
bool Stage(StagingBatch& batch, const std::string& target, const std::string& content,
           const utils::FileAttributes& wanted) {
  int fd = batch.Begin(target);
  if (fd < 0) return false;
  if (write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size())) {
    batch.Abandon();
    return false;
  }
  return batch.Finish(wanted, content.size());
}

TEST(StagingBatch, CommitReplacesEveryFileAtOnce) {
  testutil::TempDir dir;
  ASSERT_TRUE(dir.MakeDirectory("a"));
  ASSERT_TRUE(dir.WriteFile("a/one", "old one"));
  StagingJournal journal;
  StagingBatch batch(journal);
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

// What the batch holds, what lies below or above it, and nothing that only
// begins with the same bytes.
TEST(StagingBatch, MeetsTargetsAtBelowAndAboveItsOwn) {
  testutil::TempDir dir;
  ASSERT_TRUE(dir.MakeDirectory("a"));
  StagingJournal journal;
  StagingBatch batch(journal);
  ASSERT_TRUE(Stage(batch, dir / "a/one", "new one", 0644));
  for (const std::string& path : {dir / "a/one", dir / "a/one/below", dir / "a", dir.path(),
                                  dir / "a//one/", dir / "./a/one"}) {
    EXPECT_TRUE(batch.Meets(path)) << path;
  }
  for (const std::string& path : {dir / "a/on", dir / "a/one2", dir / "a/two", dir / "b/one"}) {
    EXPECT_FALSE(batch.Meets(path)) << path;
  }
  batch.Commit();
  EXPECT_FALSE(batch.Meets(dir / "a/one"));
}

TEST(StagingBatch, ExactModeWhateverTheMask) {
  testutil::TempDir dir;
  ScopedUmask mask(077);
  const unsigned modes[] = {0755, 0644, 0444, 0777, 04755, 0};
  for (unsigned mode : modes) {
    SCOPED_TRACE(mode);
    ASSERT_TRUE(dir.WriteFile("f", "old", 0600));
    StagingJournal journal;
  StagingBatch batch(journal);
    ASSERT_TRUE(Stage(batch, dir / "f", "new", mode));
    ASSERT_EQ(batch.Commit(), std::vector<bool>{true});
    EXPECT_EQ(ModeOf(dir / "f"), mode);
  }
}

// The file's own path is replaced: the link goes, the file it pointed to
// keeps its content.
TEST(StagingBatch, ReplacesALinkInsteadOfWritingThroughIt) {
  testutil::TempDir dir;
  ASSERT_TRUE(dir.WriteFile("victim", "precious"));
  ASSERT_TRUE(dir.MakeLink("f", dir / "victim"));
  ASSERT_TRUE(dir.MakeLink("dangling", dir / "nowhere"));
  StagingJournal journal;
  StagingBatch batch(journal);
  ASSERT_TRUE(Stage(batch, dir / "f", "new", 0644));
  ASSERT_TRUE(Stage(batch, dir / "dangling", "new too", 0644));
  ASSERT_EQ(batch.Commit(), (std::vector<bool>{true, true}));
  EXPECT_TRUE(IsRegularFile(dir / "f"));
  EXPECT_EQ(ReadFile(dir / "f"), "new");
  EXPECT_EQ(ReadFile(dir / "victim"), "precious");
  EXPECT_TRUE(IsRegularFile(dir / "dangling"));
  EXPECT_FALSE(IsRegularFile(dir / "nowhere"));
}

// Names that look like temporaries are someone else's: a file named as an
// older release named its temporaries, or a link planted there, is never
// removed, written or followed.
TEST(StagingBatch, LookAlikeNamesAreNeverTouched) {
  testutil::TempDir dir;
  ASSERT_TRUE(dir.WriteFile("victim", "precious"));
  ASSERT_TRUE(dir.WriteFile(".treecheck-f", "a user's file"));
  ASSERT_TRUE(dir.MakeLink(".treecheck-g", dir / "victim"));
  StagingJournal journal;
  StagingBatch batch(journal);
  ASSERT_TRUE(Stage(batch, dir / "f", "new f", 0644));
  ASSERT_TRUE(Stage(batch, dir / "g", "new g", 0644));
  ASSERT_EQ(batch.Commit(), (std::vector<bool>{true, true}));
  EXPECT_EQ(ReadFile(dir / "f"), "new f");
  EXPECT_EQ(ReadFile(dir / "g"), "new g");
  EXPECT_EQ(ReadFile(dir / "victim"), "precious");
  EXPECT_EQ(ReadFile(dir / ".treecheck-f"), "a user's file");
  EXPECT_TRUE(IsLink(dir / ".treecheck-g"));
  EXPECT_EQ(StagingLeftovers(dir.path()), (std::vector<std::string>{".treecheck-f", ".treecheck-g"}));
}

// The name after `name`: the session's counter one further.
std::string NextName(const std::string& name, int step) {
  size_t dash = name.rfind('-');
  return name.substr(0, dash + 1) + std::to_string(std::stoi(name.substr(dash + 1)) + step);
}

// A temporary is created exclusively: names that exist, as a file or as a
// link, are passed over and stay as they were.
TEST(StagingBatch, TakenNamesArePassedOver) {
  testutil::TempDir dir;
  ASSERT_TRUE(dir.WriteFile("victim", "precious"));
  StagingJournal journal;
  const std::string seen = journal.TemporaryFor(dir / "f");
  ASSERT_TRUE(dir.WriteFile(NextName(seen, 1).substr(dir.path().size() + 1), "taken"));
  ASSERT_EQ(symlink((dir / "victim").c_str(), NextName(seen, 2).c_str()), 0);
  StagingBatch batch(journal);
  ASSERT_TRUE(Stage(batch, dir / "f", "new", 0644));
  ASSERT_EQ(batch.Commit(), std::vector<bool>{true});
  EXPECT_EQ(ReadFile(dir / "f"), "new");
  EXPECT_EQ(ReadFile(NextName(seen, 1)), "taken");
  EXPECT_TRUE(IsLink(NextName(seen, 2)));
  EXPECT_EQ(ReadFile(dir / "victim"), "precious");
}

// A file of the batch whose path is the name the next temporary would get:
// the next one takes another, so each file gets its own content.
TEST(StagingBatch, ATargetOfTheBatchIsNeverATemporary) {
  testutil::TempDir dir;
  StagingJournal journal;
  const std::string seen = journal.TemporaryFor(dir / "x");
  const std::string listed = NextName(seen, 2);  // what the second Begin would be given
  StagingBatch batch(journal);
  ASSERT_TRUE(Stage(batch, listed, "listed content", 0644));
  ASSERT_TRUE(Stage(batch, dir / "foo", "foo content", 0644));
  ASSERT_EQ(batch.Commit(), (std::vector<bool>{true, true}));
  EXPECT_EQ(ReadFile(listed), "listed content");
  EXPECT_EQ(ReadFile(dir / "foo"), "foo content");
}

TEST(StagingBatch, UncommittedFilesAreRemoved) {
  testutil::TempDir dir;
  ASSERT_TRUE(dir.WriteFile("f", "old"));
  {
    StagingJournal journal;
  StagingBatch batch(journal);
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
  StagingJournal journal;
  StagingBatch batch(journal);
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

TEST(StagingBatch, ByteLimitFollowsTheFreeSpace) {
  const struct {
    uint64_t freeBytes;
    uint64_t limit;
  } cases[] = {
      {0, 16u << 20},
      {40u << 20, 16u << 20},
      {100u << 20, 25u << 20},
      {1u << 30, 256u << 20},
      {uint64_t{1} << 40, 256u << 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.freeBytes);
    EXPECT_EQ(BatchByteLimit(c.freeBytes), c.limit);
  }
}

TEST(StagingBatch, FullByBytesOrByFiles) {
  testutil::TempDir dir;
  StagingJournal journal;
  StagingBatch byBytes(journal);
  EXPECT_FALSE(byBytes.Full());
  ASSERT_TRUE(Stage(byBytes, dir / "a", "x", 0644));
  EXPECT_FALSE(byBytes.Full());
  int fd = byBytes.Begin(dir / "b");
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(byBytes.Finish(0644, 256u << 20));  // counted as 256 MiB of content
  EXPECT_TRUE(byBytes.Full());

  StagingBatch byFiles(journal);
  size_t staged = 0;
  while (!byFiles.Full() && staged < 10000) {
    ASSERT_TRUE(Stage(byFiles, dir / ("n" + std::to_string(staged)), "", 0644));
    ++staged;
  }
  EXPECT_EQ(staged, 4096u);
  EXPECT_EQ(byFiles.Commit().size(), 4096u);
}

// What the filesystem syncs saw: for each, how many of the watched targets
// held their new content at that moment.
struct SyncWatch {
  static std::vector<std::string> targets;
  static std::vector<int> placedAtSync;
  static int failAt;  // the sync (counted from 1) that fails with EIO; 0: none
  static int Sync(int fd) {
    int placed = 0;
    for (const std::string& target : targets) placed += ReadFile(target) == "new" ? 1 : 0;
    placedAtSync.push_back(placed);
    if (static_cast<int>(placedAtSync.size()) == failAt) {
      errno = EIO;
      return -1;
    }
    return syncfs(fd);
  }
};
std::vector<std::string> SyncWatch::targets;
std::vector<int> SyncWatch::placedAtSync;
int SyncWatch::failAt = 0;

// Two syncs per batch whatever the number of directories: one before the
// renames, one after them. A failed sync of the renames counts them as not
// done.
TEST(StagingBatch, TwoSyncsPerBatchAroundItsRenames) {
  for (int failAt : {0, 4}) {
    SCOPED_TRACE(failAt);
    testutil::TempDir dir;
    SyncWatch::targets.clear();
    SyncWatch::placedAtSync.clear();
    SyncWatch::failAt = failAt;
    for (const char* sub : {"a", "b", "c"}) {
      ASSERT_TRUE(dir.MakeDirectory(sub));
      SyncWatch::targets.push_back(dir / (std::string(sub) + "/f"));
      SyncWatch::targets.push_back(dir / (std::string(sub) + "/g"));
    }
    SyncFilesystemCall previous = SetSyncFilesystemCall(SyncWatch::Sync);
    StagingJournal journal;
    StagingBatch batch(journal);
    for (size_t i = 0; i < 3; ++i) ASSERT_TRUE(Stage(batch, SyncWatch::targets[i], "new", 0644));
    EXPECT_EQ(batch.Commit(), (std::vector<bool>{true, true, true}));
    for (size_t i = 3; i < 6; ++i) ASSERT_TRUE(Stage(batch, SyncWatch::targets[i], "new", 0644));
    std::vector<bool> placed;
    std::string output = validatortest::CaptureStdout([&] { placed = batch.Commit(); });
    SetSyncFilesystemCall(previous);
    EXPECT_EQ(SyncWatch::placedAtSync, (std::vector<int>{0, 3, 3, 6}));
    EXPECT_EQ(placed, std::vector<bool>(3, failAt == 0));
    EXPECT_EQ(output, failAt == 0 ? "" : "Unable to sync \"" + dir / "b" + "\": Error 5\n");
  }
}

TEST(StagingBatch, KeepsTheOwnerOfTheOldFile) {
  if (geteuid() != 0) GTEST_SKIP() << "changing owners needs root";
  testutil::TempDir dir;
  ASSERT_TRUE(dir.WriteFile("owned", "old"));
  ASSERT_EQ(chown((dir / "owned").c_str(), 1234, 4321), 0);
  ASSERT_TRUE(dir.WriteFile("victim", "v"));
  ASSERT_EQ(chown((dir / "victim").c_str(), 1234, 4321), 0);
  ASSERT_TRUE(dir.MakeLink("link", dir / "victim"));
  StagingJournal journal;
  StagingBatch batch(journal);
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

// The owner a row records wins over the old file's, id by id, and the
// temporary holds owner and mode before it is renamed: the new content
// never has other bits, nor a set-id bit on another owner's file.
TEST(StagingBatch, TheTemporaryHasItsOwnerAndModeBeforeTheRename) {
  if (geteuid() != 0) GTEST_SKIP() << "changing owners needs root";
  testutil::TempDir dir;
  ASSERT_TRUE(dir.WriteFile("f", "old"));
  ASSERT_EQ(chown((dir / "f").c_str(), 1234, 4321), 0);
  ASSERT_TRUE(dir.WriteFile("g", "old"));
  ASSERT_EQ(chown((dir / "g").c_str(), 1234, 4321), 0);
  StagingJournal journal;
  StagingBatch batch(journal);
  ASSERT_TRUE(Stage(batch, dir / "f", "new", {02755, {0, 42}}));
  ASSERT_TRUE(Stage(batch, dir / "g", "new", {0640, {utils::Owner::kNoUid, 42}}));
  std::vector<std::string> temporaries = StagingLeftovers(dir.path());
  ASSERT_EQ(temporaries.size(), 2u);
  struct stat st;
  for (const std::string& name : temporaries) {
    ASSERT_EQ(lstat((dir / name).c_str(), &st), 0);
    EXPECT_TRUE(st.st_mode == (S_IFREG | 02755) || st.st_mode == (S_IFREG | 0640)) << st.st_mode;
    EXPECT_EQ(st.st_gid, 42u);
  }
  ASSERT_EQ(batch.Commit(), (std::vector<bool>{true, true}));
  ASSERT_EQ(lstat((dir / "f").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_gid, 42u);
  EXPECT_EQ(st.st_mode & 07777, 02755u);
  ASSERT_EQ(lstat((dir / "g").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 1234u);  // no user recorded: the old file's
  EXPECT_EQ(st.st_gid, 42u);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

}  // namespace
}  // namespace norv::upgrader::internal
