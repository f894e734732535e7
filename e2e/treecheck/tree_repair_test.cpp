// treecheck on the board over a real tree: the host's time-zone data (more
// than a thousand files, directories and links) with a few entries of other
// modes, described by a database under /opt/sample. It is repaired from
// nothing and from a damaged copy, and then checked row by row.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <set>

#include "e2e/treecheck/host_tree.h"
#include "e2e/treecheck/tree_compare.h"
#include "e2e/treecheck/treecheck_board.h"
#include "utils/test_temp_dir.h"

namespace norv::treecheck_e2e {
namespace {

const char kPrefix[] = "/opt/sample";
const char kHostSource[] = "/usr/share/zoneinfo";
const std::string kKernel = validatortest::PseudoRandom(200000, 5);

// Entries of kinds the time-zone data lacks.
void AddVariety(const testutil::TempDir& dir) {
  ASSERT_TRUE(dir.MakeDirectory("tree/private", 0700));
  ASSERT_TRUE(dir.WriteFile("tree/private/key", "secret\n", 0600));
  ASSERT_TRUE(dir.MakeDirectory("tree/private/deeper", 0750));
  ASSERT_TRUE(dir.WriteFile("tree/private/deeper/run.sh", "#!/bin/sh\necho run\n", 0755));
  ASSERT_TRUE(dir.WriteFile("tree/empty", "", 0644));
  ASSERT_TRUE(dir.WriteFile("tree/large.bin", validatortest::PseudoRandom(300000, 9), 0444));
  ASSERT_TRUE(dir.MakeLink("tree/absolute-link", "/opt/sample/private/key"));
  ASSERT_TRUE(dir.MakeLink("tree/dangling-link", "no/such/target"));
  ASSERT_TRUE(dir.MakeLink("tree/private/dir-link", ".."));
}

// Built once per test process: the tree on the host, its entries, its
// database and the rows as stored.
struct SampleTree {
  testutil::TempDir dir;
  std::vector<TreeEntry> entries;
  DatabaseRows rows;
  std::string database;

  static const SampleTree& Get() {
    static std::unique_ptr<SampleTree> tree = Build();
    return *tree;
  }

  std::string Tree() const { return dir / "tree"; }

 private:
  static std::unique_ptr<SampleTree> Build() {
    auto tree = std::make_unique<SampleTree>();
    std::string error;
    EXPECT_TRUE(CopyTree(kHostSource, tree->Tree(), error)) << error;
    AddVariety(tree->dir);
    EXPECT_TRUE(ListTree(tree->Tree(), tree->entries, error)) << error;
    tree->database = tree->dir / "fs.db";
    {
      validatortest::FsDatabase database(tree->database);
      AddTree(database, kPrefix, 0755, tree->entries);
    }
    EXPECT_TRUE(ReadRows(tree->database, tree->rows, error)) << error;
    return tree;
  }
};

std::string BoardPath(const std::string& relative) {
  return std::string(kPrefix) + "/" + relative;
}

// Where a board path below the prefix lies in the collected copy.
HostPathOf CollectedPaths(const boardsim::BoardRun& run) {
  std::string root = run.Collected(kPrefix);
  return [root](const std::string& boardPath) {
    return root + boardPath.substr(sizeof kPrefix - 1);
  };
}

std::vector<std::string> EntryPaths(const std::vector<TreeEntry>& entries) {
  std::vector<std::string> paths;
  for (const TreeEntry& entry : entries) paths.push_back(entry.relative);
  std::sort(paths.begin(), paths.end());
  return paths;
}

boardsim::BoardSpec SampleSpec(const SampleTree& tree) {
  boardsim::BoardSpec spec = TreecheckSpec(tree.database, kKernel);
  spec.collect = {kPrefix};
  return spec;
}

void ExpectCompleteRun(const boardsim::BoardRun& run, std::vector<LogRecord> log,
                       size_t deviceSize, int status = 0) {
  EXPECT_EQ(run.exitStatus, status);
  EXPECT_EQ(TreecheckLog(run), log);
  EXPECT_EQ(CallLines(run), FlashCallLines());
  EXPECT_TRUE(HostFile(run.Mtd0Image()) == FlashedImage(kKernel, deviceSize));
  EXPECT_EQ(StagingNameChanges(run), std::vector<std::string>());
}

TEST(TreecheckTree, TheSampleIsLargeAndVaried) {
  const SampleTree& tree = SampleTree::Get();
  EXPECT_GE(tree.rows.Count(), 1000u);
  EXPECT_GE(tree.rows.links.size(), 100u);
  EXPECT_GE(tree.rows.dirs.size(), 20u);
  EXPECT_EQ(tree.rows.Count(), tree.entries.size() + 1);  // and the prefix itself
}

TEST(TreecheckTree, RepairsTheWholeTreeFromNothing) {
  E2E_REQUIRE_ROOT();
  const SampleTree& tree = SampleTree::Get();
  boardsim::BoardSpec spec = SampleSpec(tree);
  boardsim::BoardRun run = boardsim::RunOnBoard(spec);
  ASSERT_TRUE(run.ok) << run.error;
  ExpectCompleteRun(run, CompleteRunLog(), spec.mtd0Size);
  std::vector<std::string> estimate;
  for (const FileRow& row : tree.rows.files) {
    estimate.push_back(row.path + " requires " + std::to_string(row.size) + " bytes.");
  }
  EXPECT_EQ(OutputLines(run.stdoutText), estimate);
  ASSERT_NE(run.Collected(kPrefix), "");
  EXPECT_EQ(Mismatches(tree.rows, CollectedPaths(run)), std::vector<std::string>());
  // Exactly the database's entries: nothing more, no staging leftovers.
  EXPECT_EQ(RelativePaths(run.Collected(kPrefix)), EntryPaths(tree.entries));
}

// A copy of the sample with one fault of each kind, and what treecheck is
// expected to say about each.
struct DamagedTree {
  std::string root;
  std::map<std::string, std::string> estimate;  // board path -> validation line
  std::string directoryWhereLinkBelongs;        // board path
  std::vector<std::string> extras;              // relative paths not in the database
  size_t faults = 0;                            // rows the damaged copy does not match
  uint32_t space = 0;                           // the estimate of the extra space
};

const TreeEntry* Nth(const std::vector<TreeEntry>& entries, EntryKind kind, size_t n,
                     const std::string& below = "") {
  for (const TreeEntry& entry : entries) {
    if (entry.kind != kind || entry.relative.compare(0, below.size(), below) != 0) continue;
    if (n-- == 0) return &entry;
  }
  return nullptr;
}

// The validation line of a file that needs `bytes` (more) bytes.
void Requires(DamagedTree& damaged, const TreeEntry& entry, size_t bytes, bool extra) {
  damaged.estimate[BoardPath(entry.relative)] = BoardPath(entry.relative) + " requires " +
                                                std::to_string(bytes) +
                                                (extra ? " extra bytes." : " bytes.");
  damaged.space += static_cast<uint32_t>(bytes);
}

void Damage(const SampleTree& tree, DamagedTree& damaged) {
  const std::vector<TreeEntry>& entries = tree.entries;
  const testutil::TempDir& dir = tree.dir;
  damaged.root = dir / "damaged";
  std::string error;
  ASSERT_TRUE(CopyTree(tree.Tree(), damaged.root, error)) << error;
  auto at = [&damaged](const TreeEntry& e) { return damaged.root + "/" + e.relative; };
  const std::string asia = "Asia/";
  const TreeEntry* shrunk = Nth(entries, EntryKind::File, 0, asia);
  const TreeEntry* grown = Nth(entries, EntryKind::File, 1, asia);
  const TreeEntry* badMode = Nth(entries, EntryKind::File, 2, asia);
  const TreeEntry* missing = Nth(entries, EntryKind::File, 3, asia);
  const TreeEntry* linked = Nth(entries, EntryKind::File, 4, asia);
  const TreeEntry* dangling = Nth(entries, EntryKind::File, 5, asia);
  const TreeEntry* retargeted = Nth(entries, EntryKind::Link, 0, asia);
  const TreeEntry* unlinked = Nth(entries, EntryKind::Link, 1, asia);
  const TreeEntry* fileForLink = Nth(entries, EntryKind::Link, 2, asia);
  const TreeEntry* directoryForLink = Nth(entries, EntryKind::Link, 3, asia);
  for (const TreeEntry* e : {shrunk, grown, badMode, missing, linked, dangling, retargeted,
                             unlinked, fileForLink, directoryForLink}) {
    ASSERT_NE(e, nullptr) << "the host's Asia/ has too few entries";
  }
  size_t half = shrunk->content.size() / 2;
  ASSERT_TRUE(WriteHostFile(at(*shrunk), shrunk->content.substr(0, half)));
  Requires(damaged, *shrunk, shrunk->content.size() - half, true);
  // Beside it a user's file named as an older release named the temporary
  // of the file: no journal names it, so it stays.
  std::string lookAlike = shrunk->relative;
  lookAlike.insert(lookAlike.rfind('/') + 1, ".treecheck-");
  ASSERT_TRUE(WriteHostFile(damaged.root + "/" + lookAlike, "a user's file"));
  ASSERT_TRUE(WriteHostFile(at(*grown), grown->content + std::string(100, 'x'), grown->perm));
  ASSERT_EQ(chmod(at(*badMode).c_str(), 0600), 0);
  ASSERT_EQ(unlink(at(*missing).c_str()), 0);
  Requires(damaged, *missing, missing->content.size(), false);
  // A link where a file belongs, to a file of the tree that must stay as it is.
  ASSERT_EQ(unlink(at(*linked).c_str()), 0);
  ASSERT_EQ(symlink("../large.bin", at(*linked).c_str()), 0);
  const size_t large = 300000;
  if (linked->content.size() > large) {
    Requires(damaged, *linked, linked->content.size() - large, true);
  }
  ASSERT_EQ(unlink(at(*dangling).c_str()), 0);
  ASSERT_EQ(symlink("nowhere", at(*dangling).c_str()), 0);
  Requires(damaged, *dangling, dangling->content.size(), false);
  ASSERT_EQ(unlink(at(*retargeted).c_str()), 0);
  ASSERT_EQ(symlink("wrong-target", at(*retargeted).c_str()), 0);
  ASSERT_EQ(unlink(at(*unlinked).c_str()), 0);
  ASSERT_EQ(unlink(at(*fileForLink).c_str()), 0);
  ASSERT_TRUE(WriteHostFile(at(*fileForLink), "a file where a link belongs\n"));
  // A directory where a link belongs stays, with what it holds.
  ASSERT_EQ(unlink(at(*directoryForLink).c_str()), 0);
  ASSERT_EQ(mkdir(at(*directoryForLink).c_str(), 0755), 0);
  ASSERT_TRUE(WriteHostFile(at(*directoryForLink) + "/kept", "a user's file\n"));
  damaged.directoryWhereLinkBelongs = BoardPath(directoryForLink->relative);
  // A whole directory missing, and one with the wrong bits.
  std::filesystem::remove_all(damaged.root + "/Antarctica");
  for (const TreeEntry& entry : entries) {
    if (entry.kind == EntryKind::File && entry.relative.rfind("Antarctica/", 0) == 0) {
      Requires(damaged, entry, entry.content.size(), false);
    }
  }
  ASSERT_EQ(chmod((damaged.root + "/Europe").c_str(), 0700), 0);
  ASSERT_EQ(chmod((damaged.root + "/private").c_str(), 0755), 0);
  size_t antarctica = 0;
  for (const TreeEntry& entry : entries) antarctica += entry.relative.rfind("Antarctica", 0) == 0;
  // Ten single faults, two directory modes, and the missing directory.
  damaged.faults = 10 + 2 + antarctica;
  ASSERT_TRUE(WriteHostFile(damaged.root + "/not-in-the-database", "stays\n"));
  damaged.extras = {"not-in-the-database", lookAlike, directoryForLink->relative + "/kept"};
}

TEST(TreecheckTree, RepairsADamagedTree) {
  E2E_REQUIRE_ROOT();
  const SampleTree& tree = SampleTree::Get();
  DamagedTree damaged;
  ASSERT_NO_FATAL_FAILURE(Damage(tree, damaged));
  std::string root = damaged.root;
  auto inCopy = [root](const std::string& p) { return root + p.substr(sizeof kPrefix - 1); };
  ASSERT_EQ(Mismatches(tree.rows, inCopy).size(), damaged.faults);
  boardsim::BoardSpec spec = SampleSpec(tree);
  spec.copies.push_back({damaged.root, kPrefix});
  boardsim::BoardRun run = boardsim::RunOnBoard(spec);
  ASSERT_TRUE(run.ok) << run.error;

  // The file in a link's place is replaced; the directory in another's
  // stays, named.
  std::vector<LogRecord> log = CompleteRunLog();
  auto links = std::find(log.begin(), log.end(), LogRecord{6, "Updated links within filesystem\n"});
  log.insert(links, {3, "Unable to create link " + damaged.directoryWhereLinkBelongs +
                            ": a directory stands there\n"});
  // It stays listed: the run says so after the links and ends with status 1.
  log.insert(log.end() - 1,
             {{7, "Checked " + std::to_string(tree.rows.Count()) + " files, " +
                      std::to_string(damaged.faults) + " required updates. Extra space required was " +
                      std::to_string(damaged.space) + "\n"},
              {3, "1 links were not updated\n"}});
  ExpectCompleteRun(run, log, spec.mtd0Size, 1);

  std::vector<std::string> estimate;
  for (const FileRow& row : tree.rows.files) {
    auto line = damaged.estimate.find(row.path);
    if (line != damaged.estimate.end()) estimate.push_back(line->second);
  }
  EXPECT_EQ(OutputLines(run.stdoutText), estimate);

  ASSERT_NE(run.Collected(kPrefix), "");
  EXPECT_EQ(Mismatches(tree.rows, CollectedPaths(run)),
            std::vector<std::string>{"link " + damaged.directoryWhereLinkBelongs +
                                     ": missing or not a link"});
  std::vector<std::string> expected = EntryPaths(tree.entries);
  expected.insert(expected.end(), damaged.extras.begin(), damaged.extras.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(RelativePaths(run.Collected(kPrefix)), expected);
}

}  // namespace
}  // namespace norv::treecheck_e2e
