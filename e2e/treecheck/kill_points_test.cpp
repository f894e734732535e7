// treecheck killed with SIGKILL in the middle of a repair, at points chosen
// from a seed among the calls that change files: a tree of some three
// thousand directories, files and links (the host's time-zone data and a
// generated library tree) is brought from an older state to the database's.
// After each kill every file is wholly old or wholly new and no link or
// file that was there is missing; a second run then converges to the database and
// leaves no temporary and no journal behind.
//
// The points are split into shards, one test each, so that ctest -j runs
// them side by side. TREECHECK_KILL_SEED chooses other points.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <set>

#include "e2e/support/programs.h"
#include "e2e/treecheck/host_tree.h"
#include "e2e/treecheck/tree_state.h"
#include "e2e/treecheck/treecheck_board.h"
#include "utils/test_temp_dir.h"

namespace norv::treecheck_e2e {
namespace {

using validatortest::PseudoRandom;
using validatortest::Sha1Hex;

const char kTree[] = "/opt/tree";
const char kZoneinfo[] = "/usr/share/zoneinfo";
const std::string kKernel(5000, 'k');
constexpr int kShards = 10;
constexpr size_t kPointsPerShard = 20;
constexpr uint64_t kDefaultSeed = 20261221;
// An interrupted run of an earlier treecheck, planted on the board: its
// journal record in "/" and its temporary, which the first run removes.
const std::string kEarlierId(32, 'c');
const char kEarlierDirectory[] = "/opt/tree/lib/pkg02";

// A small generator whose sequence is the same on every platform.
class Sequence {
 public:
  explicit Sequence(uint64_t seed) : engine_(seed) {}
  uint64_t Below(uint64_t bound) { return engine_() % bound; }

 private:
  std::mt19937_64 engine_;
};

TreeEntry Entry(EntryKind kind, const std::string& relative, unsigned perm,
                const std::string& content = "", const std::string& target = "") {
  TreeEntry entry;
  entry.kind = kind;
  entry.relative = relative;
  entry.perm = perm;
  entry.content = content;
  entry.target = target;
  return entry;
}

// A library tree: packages with files of mixed sizes and modes, two
// subdirectories each, and links of every kind.
void AddLibraryTree(std::vector<TreeEntry>& entries) {
  Sequence sizes(7);
  const unsigned modes[] = {0644, 0644, 0644, 0755, 0600, 0444};
  entries.push_back(Entry(EntryKind::Directory, "lib", 0755));
  int serial = 0;
  for (int p = 0; p < 36; ++p) {
    std::string package = "lib/pkg" + std::string(p < 10 ? "0" : "") + std::to_string(p);
    entries.push_back(Entry(EntryKind::Directory, package, p % 7 == 3 ? 0750 : 0755));
    for (const std::string& sub : {std::string(), std::string("/a"), std::string("/b")}) {
      if (!sub.empty()) entries.push_back(Entry(EntryKind::Directory, package + sub, 0755));
      int files = sub.empty() ? 24 : 10;
      for (int f = 0; f < files; ++f, ++serial) {
        // Mostly small, as libraries' data files are; a few of many pieces.
        size_t size = serial % 200 == 7 ? 200000 : 100 + sizes.Below(4000);
        if (serial == 333) size = 1000000;
        entries.push_back(Entry(EntryKind::File, package + sub + "/file" + std::to_string(f),
                                modes[serial % 6], PseudoRandom(size, 1000 + serial)));
      }
    }
    const char* targets[] = {"file0", "a/file1", "../pkg00/file2", "/opt/tree/lib/pkg01/file3",
                             "no-such-file", "a", "..", "b/../file4"};
    for (int l = 0; l < 8; ++l) {
      entries.push_back(Entry(EntryKind::Link, package + "/link" + std::to_string(l), 0777, "",
                              targets[l]));
    }
  }
}

bool Below(const std::string& relative, const std::string& directory) {
  return relative.compare(0, directory.size() + 1, directory + "/") == 0;
}

// The older state of the tree: contents that differ, files and links that
// are missing or changed, files where links belong and links where files
// belong, two packages missing, modes changed, and a few entries the
// database does not know, one named like a temporary.
std::vector<TreeEntry> OlderState(const std::vector<TreeEntry>& current) {
  Sequence dice(11);
  std::vector<TreeEntry> older;
  const char* missing[] = {"lib/pkg05", "lib/pkg17"};
  for (const TreeEntry& entry : current) {
    bool gone = false;
    for (const char* directory : missing) {
      gone = gone || entry.relative == directory || Below(entry.relative, directory);
    }
    if (gone) continue;
    TreeEntry old = entry;
    uint64_t roll = dice.Below(100);
    if (entry.kind == EntryKind::File) {
      if (roll < 30) {
        old.content = PseudoRandom(entry.content.size() / 2 + dice.Below(3000), 50000 + roll);
      } else if (roll < 37) {
        continue;
      } else if (roll < 41) {
        old.perm = 0600;
      } else if (roll < 43) {
        old = Entry(EntryKind::Link, entry.relative, 0777, "", "was-a-link");
      }
    } else if (entry.kind == EntryKind::Link) {
      if (roll < 15) old.target = "old-target";
      if (roll >= 15 && roll < 22) continue;
      // A file that a link replaces: the path is never without one of them.
      if (roll >= 22 && roll < 28) old = Entry(EntryKind::File, entry.relative, 0644, "was a file\n");
    } else if (roll < 6) {
      old.perm = 0700;
    }
    older.push_back(old);
  }
  older.push_back(Entry(EntryKind::File, "lib/pkg00/user-notes", 0640, "not the database's\n"));
  older.push_back(Entry(EntryKind::File, "lib/pkg00/.treecheck-user", 0644, "a user's file\n"));
  older.push_back(Entry(EntryKind::Link, "lib/pkg01/user-link", 0777, "", "user-notes"));
  return older;
}

std::string BoardPath(const std::string& relative) {
  return std::string(kTree) + "/" + relative;
}

// The tree on the host in its older state, the database of the current one
// and the two manifests: what each path may be after a kill (its old or its
// new state, contents whole, modes either way) and after the second run
// (the database's state exactly; the unknown entries as they were).
struct KillTree {
  testutil::TempDir dir;
  std::string oldTree;  // an archive of it
  std::string database;
  std::string afterKill;
  std::string afterSecondRun;
  size_t rows = 0;

  static const KillTree& Get() {
    static std::unique_ptr<KillTree> tree = Build();
    return *tree;
  }

 private:
  static std::unique_ptr<KillTree> Build() {
    auto tree = std::make_unique<KillTree>();
    std::vector<TreeEntry> current, zoneinfo;
    std::string error;
    EXPECT_TRUE(ListTree(kZoneinfo, zoneinfo, error)) << error;
    current.push_back(Entry(EntryKind::Directory, "zoneinfo", 0755));
    for (TreeEntry entry : zoneinfo) {
      entry.relative = "zoneinfo/" + entry.relative;
      current.push_back(std::move(entry));
    }
    AddLibraryTree(current);
    std::vector<TreeEntry> older = OlderState(current);
    const std::string oldTree = tree->dir / "old";
    EXPECT_TRUE(tree->dir.MakeDirectory("old", 0755));
    EXPECT_TRUE(MakeTree(oldTree, older, error)) << error;
    // One archive, unpacked on the board by tar: copying thousands of files
    // one by one into every board costs more than the runs themselves.
    tree->oldTree = tree->dir / "old.tar";
    std::string output;
    EXPECT_EQ(e2e::RunHostProgram({"/bin/tar", "-cf", tree->oldTree, "-C", oldTree, "."}, &output), 0)
        << output;
    tree->database = tree->dir / "fs.db";
    {
      validatortest::FsDatabase database(tree->database);
      AddTree(database, kTree, 0755, current);
    }
    tree->rows = current.size() + 1;
    tree->afterKill = tree->dir / "after-kill";
    tree->afterSecondRun = tree->dir / "after-second-run";
    tree->WriteManifests(current, older);
    return tree;
  }

  void WriteManifests(const std::vector<TreeEntry>& current, const std::vector<TreeEntry>& older) {
    std::map<std::string, const TreeEntry*> before;
    for (const TreeEntry& entry : older) before[entry.relative] = &entry;
    std::string mid = std::string(kTree) + "\t" + state::kAnyDirectory + "\n";
    std::string last = std::string(kTree) + "\t" + state::Directory(0755) + "\n";
    for (const TreeEntry& entry : current) {
      auto old = before.find(entry.relative);
      std::string was = old == before.end() ? state::kAbsent : StateOf(*old->second, false);
      mid += BoardPath(entry.relative) + "\t" + StateOf(entry, false) + "\t" + was + "\n";
      last += BoardPath(entry.relative) + "\t" + StateOf(entry, true) + "\n";
      if (old != before.end()) before.erase(old);
    }
    // What the database does not list stays exactly as it was.
    for (const auto& [relative, entry] : before) {
      std::string line = BoardPath(relative) + "\t" + StateOf(*entry, true) + "\n";
      mid += line;
      last += line;
    }
    EXPECT_TRUE(WriteHostFile(afterKill, mid));
    EXPECT_TRUE(WriteHostFile(afterSecondRun, last));
  }
};

uint64_t Seed() {
  const char* text = std::getenv("TREECHECK_KILL_SEED");
  return text != nullptr && *text != '\0' ? std::strtoull(text, nullptr, 10) : kDefaultSeed;
}

// The older tree unpacked, the killed run, the check of what it left, a
// second run and the check of the end state. Each step reports its status as
// "NAME=N".
std::string Script() {
  const std::string treecheck =
      std::string(kBoardTreecheck) + " " + kBoardKernel + " " + kBoardDatabase + " >/dev/null";
  const std::string check = TreeStateCheckProgram();
  return std::string("mkdir -p ") + kTree + " && tar -xpf /tmp/old-tree.tar -C " + kTree + " || exit 9; " +
         treecheck + "; echo first=$?; " + check + " /tmp/after-kill; echo after-kill=$?; " +
         treecheck + "; echo second=$?; " + check + " /tmp/after-second-run --tree " + kTree +
         " --flat /; echo after-second-run=$?";
}

boardsim::BoardSpec KillSpec(const KillTree& tree, uint64_t killAt) {
  boardsim::BoardSpec spec = TreecheckSpec(tree.database, kKernel);
  spec.rootSize = 96u << 20;
  // Small flash images: each of the many runs fills and copies them.
  spec.mtd0Size = 128u << 10;
  spec.mtd1Size = 128u << 10;
  spec.copies.push_back({tree.oldTree, "/tmp/old-tree.tar"});
  spec.copies.push_back({tree.afterKill, "/tmp/after-kill"});
  spec.copies.push_back({tree.afterSecondRun, "/tmp/after-second-run"});
  spec.files.push_back(
      {std::string(kEarlierDirectory) + "/.treecheck-" + kEarlierId + "-7", "half written"});
  spec.links.push_back({"/.treecheck-journal-" + kEarlierId + "-0",
                        std::string("treecheck staging:") + kEarlierDirectory});
  spec.command = {"/bin/sh", "-c", Script()};
  spec.killProgram = kBoardTreecheck;
  spec.killAtCall = killAt;
  spec.timeoutSeconds = 300;
  return spec;
}

// The calls a complete repair of the tree makes, counted once per process.
uint64_t CallsOfARepair(const KillTree& tree) {
  static uint64_t calls = [&tree] {
    boardsim::BoardRun run = boardsim::RunOnBoard(KillSpec(tree, 0));
    EXPECT_TRUE(run.ok) << run.error;
    // Uninterrupted, the script's checks pass at once and the second run
    // has nothing to do.
    EXPECT_EQ(run.stdoutText, "first=0\nafter-kill=0\nsecond=0\nafter-second-run=0\n");
    EXPECT_EQ(run.callCounts.size(), 2u);
    return run.callCounts.empty() ? 0 : run.callCounts[0];
  }();
  return calls;
}

// Every shard draws the same points and takes its own share of them.
std::vector<uint64_t> PointsOf(int shard, uint64_t calls) {
  Sequence draw(Seed());
  std::set<uint64_t> chosen;
  while (chosen.size() < kShards * kPointsPerShard && chosen.size() < calls) {
    chosen.insert(1 + draw.Below(calls));
  }
  std::vector<uint64_t> all(chosen.begin(), chosen.end());
  std::vector<uint64_t> mine;
  for (size_t i = static_cast<size_t>(shard); i < all.size(); i += kShards) mine.push_back(all[i]);
  return mine;
}

class TreecheckKillPoints : public testing::TestWithParam<int> {};

TEST(TreecheckKillTree, IsLargeAndVaried) {
  const KillTree& tree = KillTree::Get();
  RecordProperty("rows", std::to_string(tree.rows));
  EXPECT_GE(tree.rows, 3000u);
}

TEST_P(TreecheckKillPoints, EveryFileWholeAndTheSecondRunConverges) {
  E2E_REQUIRE_ROOT();
  const KillTree& tree = KillTree::Get();
  uint64_t calls = CallsOfARepair(tree);
  ASSERT_GT(calls, 1000u);
  RecordProperty("calls", std::to_string(calls));
  for (uint64_t point : PointsOf(GetParam(), calls)) {
    SCOPED_TRACE("seed " + std::to_string(Seed()) + ", kill before call " +
                 std::to_string(point) + " of " + std::to_string(calls));
    boardsim::BoardRun run = boardsim::RunOnBoard(KillSpec(tree, point));
    ASSERT_TRUE(run.ok) << run.error;
    ASSERT_TRUE(run.killed);
    EXPECT_EQ(run.killedAtCall, point);
    EXPECT_EQ(run.stdoutText, "first=137\nafter-kill=0\nsecond=0\nafter-second-run=0\n")
        << "killed at " << run.killedCall << " " << run.killedArg;
  }
}

INSTANTIATE_TEST_SUITE_P(Shards, TreecheckKillPoints, testing::Range(0, kShards));

}  // namespace
}  // namespace norv::treecheck_e2e
