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

namespace norv::upgrade_e2e {
namespace {

using treecheck_e2e::HostFile;

const char kPackageOnBoard[] = "/tmp/ramdisk/ud-norv-2.1.0";
const char kWatchdog[] = "/tmp/wdog";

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

// fwpkg plan on the board's "/" right before treecheck, on a board with
// room to spare and on one without.
TEST(UpgradeOfAnOlderSystem, PlanOnTheBoardGivesTreechecksVerdict) {
  E2E_REQUIRE_ROOT();
  const SamplePackage& older = SamplePackage::Get(1);
  const SamplePackage& newer = SamplePackage::Get(2);
  const std::string database = newer.File("filesystem.db");
  std::string output;
  ASSERT_EQ(e2e::RunHostProgram({e2e::FwpkgProgram(), "extract", newer.package, "7", database},
                                &output),
            0)
      << output;
  const std::vector<std::string> roots = Outermost(OwnPaths(older.entries));
  for (bool roomy : {true, false}) {
    SCOPED_TRACE(roomy ? "room to spare" : "too little room");
    boardsim::BoardSpec spec =
        treecheck_e2e::TreecheckSpec(database, HostFile(newer.File(kSampleKernel)));
    RunVersionOne(&spec, roots);
    spec.rootSize = PagesOf(older.entries) + (roomy ? 1u << 20 : 64u << 10);
    spec.command = {"/bin/sh", "-c",
                    "\"$0\" plan --json / /tmp/filesystem.db >/tmp/plan.json; "
                    "exec /tmp/treecheck /tmp/kernel_image /tmp/filesystem.db",
                    e2e::FwpkgProgram()};
    spec.collect = {"/tmp/plan.json"};
    boardsim::BoardRun run = boardsim::RunOnBoard(spec);
    ASSERT_TRUE(run.ok) << run.error;
    const std::string plan = HostFile(run.Collected("/tmp/plan.json"));
    const std::vector<std::string> log = run.SyslogTexts();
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

}  // namespace
}  // namespace norv::upgrade_e2e
