// The upgrade of a board that runs version 1 of the sample firmware to
// version 2, checked against what `fwpkg plan` said beforehand: the board
// changes exactly the paths the plan listed, treecheck's estimate is the
// plan's, what the database does not list stays, and on one and the same
// board the plan gives treecheck's own free-space verdict with its figures.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "e2e/support/fwinstall_board.h"
#include "e2e/support/programs.h"
#include "e2e/treecheck/host_tree.h"
#include "e2e/treecheck/tree_compare.h"
#include "e2e/treecheck/treecheck_board.h"
#include "e2e/upgrade/plan_json.h"
#include "e2e/upgrade/sample_board.h"
#include "e2e/upgrade/sample_firmware.h"
#include "utils/test_temp_dir.h"
#include "validator/test_support.h"

namespace norv::upgrade_e2e {
namespace {

using treecheck_e2e::HostFile;

// The sum of treecheck's "PATH requires N bytes." and "PATH requires N
// extra bytes." lines, as its estimate adds them up (modulo 2^32).
uint32_t EstimatedBytes(const std::string& output) {
  static const std::regex kLine(".* requires ([0-9]+) (extra )?bytes\\.");
  uint32_t total = 0;
  std::smatch match;
  for (const std::string& line : treecheck_e2e::OutputLines(output)) {
    if (std::regex_match(line, match, kLine)) {
      total += static_cast<uint32_t>(std::stoul(match[1]));
    }
  }
  return total;
}

// A board that runs version 1: its own trees copied in, the shared
// directories with the sample's mode, the trees collected afterwards.
void RunVersionOne(boardsim::BoardSpec* spec, const std::vector<std::string>& roots) {
  const SamplePackage& older = SamplePackage::Get(1);
  for (const char* directory : kSharedDirectories) spec->directories.push_back(directory);
  for (const std::string& root : roots) {
    spec->copies.push_back({older.File(kSampleRootfs) + root, root});
  }
}

TEST(UpgradeOfAnOlderSystem, ChangesWhatThePlanListed) {
  E2E_REQUIRE_ROOT();
  const SamplePackage& older = SamplePackage::Get(1);
  const SamplePackage& newer = SamplePackage::Get(2);
  const std::vector<std::string> roots = Outermost(OwnPaths(newer.entries));
  ASSERT_EQ(Outermost(OwnPaths(older.entries)), roots);
  std::string plan;
  ASSERT_EQ(e2e::RunHostProgram({e2e::FwpkgProgram(), "plan", "--json",
                                 older.File(kSampleRootfs), newer.package},
                                &plan),
            0)
      << plan;
  // Every kind of change is in the sample's upgrade.
  EXPECT_EQ(PlanList(plan, "directories_to_create").size(), 1u);
  EXPECT_EQ(PlanList(plan, "files_to_rewrite").size(), 5u);
  EXPECT_EQ(PlanList(plan, "modes_to_correct").size(), 1u);
  EXPECT_EQ(PlanList(plan, "links_to_replace").size(), 1u);
  const std::vector<PlanItem> unlisted = PlanList(plan, "not_listed");
  ASSERT_EQ(unlisted.size(), 1u);

  boardsim::BoardSpec spec = e2e::FwinstallSpec(kWatchdog, kWatchdog);
  RunVersionOne(&spec, roots);
  spec.copies.push_back({newer.package, kPackageOnBoard});
  spec.collect = roots;
  boardsim::BoardRun run = boardsim::RunOnBoard(spec);
  ASSERT_TRUE(run.ok) << run.error;
  EXPECT_EQ(run.exitStatus, 1);

  EXPECT_EQ(ChangesBelow(run, roots, ResolvedPath), ForetoldChanges(plan, ResolvedPath));
  EXPECT_EQ(EstimatedBytes(run.stdoutText), PlanNumber(plan, "required"));
  treecheck_e2e::HostPathOf afterTheRun = AfterTheRun(run, roots);
  EXPECT_EQ(treecheck_e2e::Mismatches(OwnRows(treecheck_e2e::RowsOf(newer.entries, "")),
                                      afterTheRun),
            std::vector<std::string>());
  EXPECT_EQ(access(afterTheRun(unlisted[0].path).c_str(), F_OK), 0)
      << unlisted[0].path << " is gone";
}

// Bytes of the files of a tree on a tmpfs: whole pages.
uint64_t PagesOf(const std::vector<treecheck_e2e::TreeEntry>& entries) {
  const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  uint64_t total = 0;
  for (const treecheck_e2e::TreeEntry& entry : entries) {
    if (entry.kind == treecheck_e2e::EntryKind::File) {
      total += (entry.content.size() + page - 1) / page * page;
    }
  }
  return total;
}

// The sample's database of version 2, taken from its package.
std::string NewerDatabase() {
  const SamplePackage& newer = SamplePackage::Get(2);
  const std::string database = newer.File("filesystem.db");
  if (access(database.c_str(), F_OK) == 0) return database;
  std::string output;
  EXPECT_EQ(e2e::RunHostProgram({e2e::FwpkgProgram(), "extract", newer.package, "7", database},
                                &output),
            0)
      << output;
  return database;
}

// A board of version 1 that runs `fwpkg plan --json /` right before
// treecheck, with the plan collected.
boardsim::BoardSpec PlanThenTreecheck(const std::string& database) {
  const SamplePackage& older = SamplePackage::Get(1);
  const SamplePackage& newer = SamplePackage::Get(2);
  boardsim::BoardSpec spec =
      treecheck_e2e::TreecheckSpec(database, HostFile(newer.File(kSampleKernel)));
  RunVersionOne(&spec, Outermost(OwnPaths(older.entries)));
  spec.command = {"/bin/sh", "-c",
                  "\"$0\" plan --json / /tmp/filesystem.db >/tmp/plan.json; "
                  "exec /tmp/treecheck /tmp/kernel_image /tmp/filesystem.db",
                  e2e::FwpkgProgram()};
  spec.collect = {"/tmp/plan.json"};
  return spec;
}

// fwpkg plan on the board's "/" right before treecheck, on a board with
// room to spare and on one without.
TEST(UpgradeOfAnOlderSystem, PlanOnTheBoardGivesTreechecksVerdict) {
  E2E_REQUIRE_ROOT();
  const SamplePackage& older = SamplePackage::Get(1);
  const std::string database = NewerDatabase();
  for (bool roomy : {true, false}) {
    SCOPED_TRACE(roomy ? "room to spare" : "too little room");
    boardsim::BoardSpec spec = PlanThenTreecheck(database);
    spec.rootSize = PagesOf(older.entries) + (roomy ? 1u << 20 : 64u << 10);
    boardsim::BoardRun run = boardsim::RunOnBoard(spec);
    ASSERT_TRUE(run.ok) << run.error;
    const std::string plan = HostFile(run.Collected("/tmp/plan.json"));
    const std::vector<std::string> log = run.SyslogTexts();
    EXPECT_EQ(PlanNumber(plan, "treecheck_status"), static_cast<uint64_t>(run.exitStatus)) << plan;
    if (roomy) {
      EXPECT_NE(plan.find("\"enough\": true"), std::string::npos) << plan;
      EXPECT_EQ(run.exitStatus, 0);
      EXPECT_EQ(log.back(), "Updated system\n");
    } else {
      EXPECT_NE(plan.find("\"enough\": false"), std::string::npos) << plan;
      EXPECT_EQ(run.exitStatus, 1);
      const std::string figures = "Space Free: " + std::to_string(PlanNumber(plan, "free")) +
                                  "\n Space Required: " +
                                  std::to_string(PlanNumber(plan, "required")) + "\n";
      EXPECT_EQ(std::vector<std::string>(log.end() - 2, log.end()),
                (std::vector<std::string>{"Not enough free space to update file system\n",
                                          figures}));
    }
  }
}

// A database and a board with what treecheck leaves undone: a row whose
// path is not absolute, a content that fails its SHA-1, a second row for a
// path, and a directory whose path is a link to /tmp on the board. fwpkg
// plan on the board foresees each as treecheck then reports it, and the
// status it ends with.
TEST(UpgradeOfAnOlderSystem, PlanForeseesWhatTreecheckLeavesUndone) {
  E2E_REQUIRE_ROOT();
  testutil::TempDir dir;
  const std::string database = dir / "filesystem.db";
  ASSERT_TRUE(e2e::WriteHostFile(database, HostFile(NewerDatabase()), 0644));
  {
    validatortest::FsDatabase rows(database, nullptr);
    ASSERT_TRUE(rows.Exec(
        "INSERT INTO dirs (path, perm, uid, gid) VALUES ('etc/relative', 493, 0, 0);"
        "UPDATE files SET sha1sum = upper(sha1sum) WHERE path = '/etc/norv/upgrade.conf';"
        "INSERT INTO files (path, perm, sha1sum, size, uid, gid, file) SELECT "
        "  '/etc/norv-release', perm, sha1sum, size, uid, gid, file FROM files "
        "  WHERE path = '/usr/bin/norv-status';"
        "INSERT INTO dirs (path, perm, uid, gid) VALUES ('/opt/held', 493, 0, 0);"
        "INSERT INTO files (path, perm, sha1sum, size, uid, gid, file) SELECT "
        "  '/opt/held/state', perm, sha1sum, size, uid, gid, file FROM files "
        "  WHERE path = '/usr/bin/norv-status';"
        // The board's /lib is a link to usr/lib, which /lib/modules goes through.
        "INSERT INTO files (path, perm, sha1sum, size, uid, gid, file) SELECT "
        "  '/lib', perm, sha1sum, size, uid, gid, file FROM files "
        "  WHERE path = '/usr/bin/norv-status';"));
  }
  boardsim::BoardSpec spec = PlanThenTreecheck(database);
  spec.links.push_back({"/opt/held", "/tmp"});
  spec.collect.push_back("/etc/norv-release");
  spec.collect.push_back("/tmp");
  boardsim::BoardRun run = boardsim::RunOnBoard(spec);
  ASSERT_TRUE(run.ok) << run.error;
  const std::string plan = HostFile(run.Collected("/tmp/plan.json"));
  const std::vector<std::string> log = run.SyslogTexts();
  auto logged = [&log](const std::string& text) {
    return std::find(log.begin(), log.end(), text) != log.end();
  };

  EXPECT_EQ(run.exitStatus, 1);
  EXPECT_EQ(PlanNumber(plan, "treecheck_status"), 1u) << plan;
  EXPECT_EQ(PlanNumber(plan, "ignored_rows"), 1u);
  EXPECT_TRUE(logged("Ignored 1 database rows whose path is not absolute\n"));
  const std::vector<PlanItem> held = PlanList(plan, "links_left_alone");
  ASSERT_EQ(held.size(), 1u) << plan;
  EXPECT_EQ(held[0].path, "/opt/held");
  EXPECT_NE(held[0].object.find("\"rows\": [\"/opt/held\", \"/opt/held/state\"]"), std::string::npos)
      << held[0].object;
  EXPECT_TRUE(logged("Not following link /opt/held where the database lists a directory\n"));
  EXPECT_EQ(HostFile(run.Collected("/tmp/state")), "") << "written through the link";
  std::vector<std::string> failing;
  for (const PlanItem& file : PlanList(plan, "files_to_rewrite")) {
    if (StringField(file.object, "content") != "verifies") failing.push_back(file.path);
  }
  EXPECT_EQ(failing, std::vector<std::string>{"/etc/norv/upgrade.conf"});
  std::vector<std::string> notWritten;
  for (const PlanItem& file : PlanList(plan, "files_to_rewrite")) {
    if (file.object.find("\"link_to_listed_directories\": true") != std::string::npos) {
      notWritten.push_back(file.path);
    }
  }
  EXPECT_EQ(notWritten, std::vector<std::string>{"/lib"}) << plan;
  EXPECT_TRUE(logged("Unable to write /lib: a link to listed directories stands there\n"));
  const std::vector<std::string> output = treecheck_e2e::OutputLines(run.stdoutText);
  EXPECT_NE(std::find(output.begin(), output.end(), "Failed to verify /etc/norv/upgrade.conf"),
            output.end())
      << run.stdoutText;
  // The second row of a path is never applied, and treecheck says nothing
  // of it: the file holds what its first row says.
  const std::vector<PlanItem> duplicates = PlanList(plan, "duplicate_rows");
  ASSERT_EQ(duplicates.size(), 1u) << plan;
  EXPECT_EQ(duplicates[0].path, "/etc/norv-release");
  EXPECT_EQ(HostFile(run.Collected("/etc/norv-release")), "NAME=norv\nVERSION=2.1.0\nBUILD=20261220\n");
}

}  // namespace
}  // namespace norv::upgrade_e2e
