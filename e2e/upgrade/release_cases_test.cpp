// What a board meets between two releases of a distribution, in a small
// tree: files that become links (one of them a hard link), links that become
// files (one to the same content), set-id programs whose bits or contents
// change (one loses its set-uid bit and keeps its content), entries whose owner changes or that belong to a group, a sticky
// directory, a new directory with its owner, and a directory where the new
// release has a link. The database is fwpkg fsdb's of the new tree;
// treecheck repairs a board that holds the old one, the plan foretells each
// change, and a second run finds nothing to change.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "e2e/support/host_files.h"
#include "e2e/support/programs.h"
#include "e2e/treecheck/tree_compare.h"
#include "e2e/treecheck/treecheck_board.h"
#include "e2e/upgrade/plan_json.h"
#include "utils/test_temp_dir.h"

namespace norv::upgrade_e2e {
namespace {

using treecheck_e2e::HostFile;
using treecheck_e2e::LogRecord;

const char kCases[] = "/opt/cases";
const char kDirectoryInTheWay[] = "/opt/cases/lib/dirlink";

struct Entry {
  enum Kind { kDirectory, kFile, kLink, kHardLink } kind;
  const char* path;  // below the tree's root
  unsigned mode;
  const char* content;  // a file's content, a link's target, a hard link's other name
  uid_t uid = 0;
  gid_t gid = 0;
};

// The old release and the new one; the owner is root's where none is given.
const Entry kOld[] = {
    {Entry::kDirectory, "bin", 0755, ""},
    {Entry::kDirectory, "sbin", 0755, ""},
    {Entry::kDirectory, "etc", 0755, ""},
    {Entry::kDirectory, "lib", 0755, ""},
    {Entry::kDirectory, "lib/dirlink", 0755, ""},
    {Entry::kFile, "lib/dirlink/kept", 0644, "a file in the way\n"},
    {Entry::kDirectory, "share", 0755, ""},
    {Entry::kDirectory, "tmp", 0755, ""},
    {Entry::kDirectory, "var", 0755, ""},
    {Entry::kDirectory, "var/local", 02775, "", 0, 50},
    {Entry::kFile, "bin/gunzip", 0755, "gzip -d \"$@\"\n"},
    {Entry::kHardLink, "bin/uncompress", 0, "bin/gunzip"},
    {Entry::kFile, "bin/su", 0755, "su\n"},
    {Entry::kFile, "bin/passwd", 04755, "passwd 1\n"},
    {Entry::kFile, "bin/mount", 04755, "mount\n"},
    {Entry::kFile, "bin/chage", 0755, "chage\n"},
    {Entry::kFile, "sbin/unix_chkpwd", 02755, "unix_chkpwd 1\n", 0, 42},
    {Entry::kFile, "etc/shadow", 0640, "root:*:19000::::::\n"},
    {Entry::kFile, "share/archive.gpg", 0644, "keys\n"},
    {Entry::kLink, "share/keyring.gpg", 0777, "archive.gpg"},
    {Entry::kFile, "share/man.1.gz", 0644, "manual\n"},
    {Entry::kFile, "share/other.1.gz", 0644, "another manual\n"},
    {Entry::kLink, "share/notes", 0777, "archive.gpg"},
};
const Entry kNew[] = {
    {Entry::kDirectory, "bin", 0755, ""},
    {Entry::kDirectory, "sbin", 0755, ""},
    {Entry::kDirectory, "etc", 0755, ""},
    {Entry::kDirectory, "lib", 0755, ""},
    {Entry::kLink, "lib/dirlink", 0777, "../share"},
    {Entry::kDirectory, "share", 0755, ""},
    {Entry::kDirectory, "tmp", 01777, ""},
    {Entry::kDirectory, "var", 0755, ""},
    {Entry::kDirectory, "var/local", 0755, ""},
    {Entry::kDirectory, "var/mail", 0755, "", 0, 8},
    {Entry::kFile, "bin/gunzip", 0755, "gzip -d \"$@\"\n"},
    {Entry::kLink, "bin/uncompress", 0777, "gunzip"},
    {Entry::kFile, "bin/su", 04755, "su\n"},
    {Entry::kFile, "bin/passwd", 04755, "passwd 2\n"},
    {Entry::kFile, "bin/mount", 0755, "mount\n"},
    {Entry::kFile, "bin/chage", 02755, "chage\n", 0, 42},
    {Entry::kFile, "sbin/unix_chkpwd", 02755, "unix_chkpwd 2\n", 0, 42},
    {Entry::kFile, "etc/shadow", 0640, "root:*:19000::::::\n", 0, 42},
    {Entry::kFile, "etc/gshadow", 0640, "root:*::\n", 0, 42},
    {Entry::kFile, "share/archive.gpg", 0644, "keys\n"},
    {Entry::kFile, "share/keyring.gpg", 0644, "keys\n"},
    {Entry::kLink, "share/man.1.gz", 0777, "other.1.gz"},
    {Entry::kFile, "share/other.1.gz", 0644, "another manual\n"},
    {Entry::kFile, "share/notes", 0644, "notes\n"},
};

// Makes the entries below the new directory `root`, each with its owner and
// then its exact mode.
template <size_t N>
void MakeRelease(const std::string& root, const Entry (&entries)[N]) {
  ASSERT_EQ(mkdir(root.c_str(), 0755), 0) << root;
  for (const Entry& entry : entries) {
    const std::string path = root + "/" + entry.path;
    switch (entry.kind) {
      case Entry::kDirectory: ASSERT_EQ(mkdir(path.c_str(), 0700), 0) << path; break;
      case Entry::kFile: ASSERT_TRUE(e2e::WriteHostFile(path, entry.content, 0600)) << path; break;
      case Entry::kLink: ASSERT_EQ(symlink(entry.content, path.c_str()), 0) << path; break;
      case Entry::kHardLink:
        ASSERT_EQ(link((root + "/" + entry.content).c_str(), path.c_str()), 0) << path;
        continue;
    }
    ASSERT_EQ(lchown(path.c_str(), entry.uid, entry.gid), 0) << path;
    if (entry.kind != Entry::kLink) {
      ASSERT_EQ(chmod(path.c_str(), entry.mode), 0) << path;
    }
  }
}

std::string SameName(const std::string& path) { return path; }

class ReleaseCases : public testing::Test {
 protected:
  void SetUp() override {
    E2E_REQUIRE_ROOT();
    ASSERT_TRUE(dir_.MakeDirectory("old") && dir_.MakeDirectory("old/opt"));
    ASSERT_NO_FATAL_FAILURE(MakeRelease(dir_ / "old/opt/cases", kOld));
    ASSERT_NO_FATAL_FAILURE(MakeRelease(dir_ / "new", kNew));
    std::string output;
    ASSERT_EQ(e2e::RunHostProgram({e2e::FwpkgProgram(), "fsdb", dir_ / "new", "-o", database_,
                                   "--prefix", kCases, "-0"},
                                  &output),
              0)
        << output;
    // Owners and set-id bits are stored: nothing is reported but the sums.
    EXPECT_EQ(output.rfind(database_ + ": 9 directories, 12 files, 3 links; ", 0), 0u) << output;
    EXPECT_EQ(std::count(output.begin(), output.end(), '\n'), 1) << output;
    std::string error;
    ASSERT_TRUE(validatortest::ReadRows(database_, rows_, error)) << error;
  }

  // treecheck on a board that holds `tree` at /opt/cases.
  boardsim::BoardRun Repair(const std::string& tree) {
    boardsim::BoardSpec spec = treecheck_e2e::TreecheckSpec(database_, "kernel");
    spec.copies.push_back({tree, kCases});
    spec.collect = {kCases};
    return boardsim::RunOnBoard(spec);
  }

  treecheck_e2e::HostPathOf Collected(const boardsim::BoardRun& run) {
    std::string root = run.Collected(kCases);
    return [root](const std::string& path) { return root + path.substr(sizeof kCases - 1); };
  }

  testutil::TempDir dir_;
  std::string database_ = dir_ / "fs.db";
  treecheck_e2e::DatabaseRows rows_;
};

// The records that tell what the run left: the directory in a link's place.
std::vector<LogRecord> Errors(const boardsim::BoardRun& run) {
  std::vector<LogRecord> errors;
  for (const LogRecord& record : treecheck_e2e::TreecheckLog(run)) {
    if (record.priority == 3) errors.push_back(record);
  }
  return errors;
}

TEST_F(ReleaseCases, EveryPathEndsAsTheNewReleaseHasIt) {
  // The plan foresees the status treecheck ends with: 1, for the directory
  // it leaves where a link must stand.
  std::string plan;
  ASSERT_EQ(e2e::RunHostProgram({e2e::FwpkgProgram(), "plan", "--json", dir_ / "old", database_},
                                &plan),
            1)
      << plan;
  boardsim::BoardRun first = Repair(dir_ / "old/opt/cases");
  ASSERT_TRUE(first.ok) << first.error;
  EXPECT_EQ(PlanNumber(plan, "treecheck_status"), static_cast<uint64_t>(first.exitStatus));
  const std::vector<LogRecord> left = {
      {3, std::string("Unable to create link ") + kDirectoryInTheWay + ": a directory stands there\n"},
      {3, "1 links were not updated\n"}};
  EXPECT_EQ(first.exitStatus, 1);
  EXPECT_EQ(Errors(first), left);
  ASSERT_NE(first.Collected(kCases), "");
  // Type, content, all twelve mode bits, owner and target of every row; the
  // directory in the link's place stays with what it holds.
  EXPECT_EQ(treecheck_e2e::Mismatches(rows_, Collected(first)),
            std::vector<std::string>{std::string("link ") + kDirectoryInTheWay +
                                     ": missing or not a link"});
  EXPECT_EQ(HostFile(Collected(first)(std::string(kDirectoryInTheWay) + "/kept")),
            "a file in the way\n");
  // The plan named every change the board made, and nothing else.
  const std::vector<std::string> changes = ChangesBelow(first, {kCases}, SameName);
  EXPECT_EQ(changes, ForetoldChanges(plan, SameName));
  EXPECT_EQ(changes.size(), 14u) << testing::PrintToString(changes);
  const std::vector<PlanItem> links = PlanList(plan, "links_to_replace");
  ASSERT_EQ(links.size(), 3u);
  EXPECT_FALSE(std::any_of(links.begin(), links.end(), [](const PlanItem& item) {
    return item.path == kDirectoryInTheWay && item.replaced;
  }));

  // The second run finds only the directory it must leave.
  boardsim::BoardRun second = Repair(first.Collected(kCases));
  ASSERT_TRUE(second.ok) << second.error;
  EXPECT_EQ(second.exitStatus, 1);
  EXPECT_EQ(Errors(second), left);
  EXPECT_EQ(ChangesBelow(second, {kCases}, SameName), std::vector<std::string>());
}

}  // namespace
}  // namespace norv::upgrade_e2e
