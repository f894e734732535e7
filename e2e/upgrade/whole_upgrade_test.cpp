// The whole upgrade on the board simulator: `fwpkg build` makes the package
// of the sample firmware with the real treecheck and SQLite library in it,
// fwinstall finds it in /tmp/ramdisk/ and installs it, treecheck brings the
// tree into line and flashes the kernel, fwinstall flashes the board's device
// tree. Afterwards the board holds the sample firmware and nothing else
// changed.
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <set>

#include "e2e/support/board_events.h"
#include "e2e/support/fwinstall_board.h"
#include "e2e/support/programs.h"
#include "e2e/treecheck/host_tree.h"
#include "e2e/treecheck/tree_compare.h"
#include "e2e/treecheck/treecheck_board.h"
#include "e2e/upgrade/sample_board.h"
#include "e2e/upgrade/sample_firmware.h"
#include "utils/test_temp_dir.h"

namespace norv::upgrade_e2e {
namespace {

using e2e::CallEvent;
using e2e::Events;
using e2e::LogEvent;
using e2e::Sequence;
using e2e::ShellEvents;
using treecheck_e2e::FlashedImage;
using treecheck_e2e::HostFile;
using treecheck_e2e::TreeEntry;

// The log lines name the package with a double slash; the change list uses kPackageOnBoard, which
// has one.
const char kCandidatePath[] = "/tmp/ramdisk//ud-norv-2.1.0";

// The complete list, so an extra change fails the test as well as a missing one.
// /etc/upgrade_started is absent because the run touches it and removes it again. The sample's
// paths go through ResolvedPath because the change list names them with the host's links resolved.
std::vector<std::string> ExpectedChanges(const std::vector<std::string>& added) {
  std::vector<std::string> changes = {
      "A /tmp/filesystem.db",       "A /tmp/kernel_image",
      "A /tmp/kestraA_dtb_image",   "A /tmp/kestraB_dtb_image",
      "A /tmp/ramdisk/pelo-wait-during-startup",
      std::string("D ") + kPackageOnBoard,
      "A /tmp/treecheck",           std::string("D ") + kWatchdog,
      "A /usr/lib/libsqlite3.so",   "A /usr/lib/libsqlite3.so.0",
      "A /usr/lib/libsqlite3.so.0.8.6",
  };
  for (const std::string& path : added) changes.push_back("A " + ResolvedPath(path));
  std::sort(changes.begin(), changes.end());
  return changes;
}

Events TreecheckEvents() {
  Events events;
  for (const treecheck_e2e::LogRecord& record : treecheck_e2e::CompleteRunLog()) {
    events.push_back(LogEvent(record.priority, record.text));
    // The kernel is flashed right after this record, so the erase and write are placed behind the
    // events gathered so far, and the log records still to come follow them.
    if (record.text == "Updated new kernel modules\n") {
      events = Sequence({events, ShellEvents("flash_eraseall /dev/mtd0"),
                         {CallEvent("nandwrite -p -m /dev/mtd0 /tmp/kernel_image")}});
    }
  }
  return events;
}

// The whole run in time order, without the watchdog program and the service
// manager, which run beside it.
Events UpgradeEvents(const std::string& deviceTree) {
  // Only the write to mtd1 depends on the board. The order matters: /etc/upgrade_started is
  // touched before the package is looked at and removed only once both flash partitions are
  // written, and wdog is killed after the success record, just before watchdog starts.
  return Sequence({
      {LogEvent(3, "Upg: V0.0.1: Beginning upgrade /usr/bin/fwinstall\n")},
      ShellEvents("touch /etc/upgrade_started"),
      ShellEvents("touch /tmp/ramdisk/pelo-wait-during-startup"),
      ShellEvents("pkill -SIGINT service-manager"),
      {LogEvent(3, std::string("Checking ") + kCandidatePath + "\n"),
       LogEvent(3, std::string("Trying to parse ") + kCandidatePath + "\n")},
      ShellEvents("ln -rs /usr/lib/libsqlite3.so.0.8.6 /usr/lib/libsqlite3.so"),
      ShellEvents("ln -rs /usr/lib/libsqlite3.so.0.8.6 /usr/lib/libsqlite3.so.0"),
      ShellEvents("/tmp/treecheck /tmp/kernel_image /tmp/filesystem.db", false),
      TreecheckEvents(),
      ShellEvents("flash_erase /dev/mtd1 0 0"),
      ShellEvents("nandwrite -p -m /dev/mtd1 " + deviceTree),
      ShellEvents("rm /etc/upgrade_started"),
      ShellEvents("systemctl preset-all"),
      ShellEvents("systemctl mask user@example.com"),
      {LogEvent(7, "Successfully upgraded firmware\n")},
      {CallEvent("pkill", {"-9", "-x", "--", "wdog"})},
      ShellEvents("watchdog /dev/watchdog -T 5"),
  });
}

TEST(WholeUpgrade, InstallsTheSampleFirmwareOnBothBoards) {
  E2E_REQUIRE_ROOT();
  const SamplePackage& sample = SamplePackage::Get(2);
  // MakeSample does not stop on a failure, so an empty sample must end the test here; the
  // comparisons below would have nothing to compare.
  ASSERT_FALSE(sample.entries.empty());
  const std::vector<std::string> added = OwnPaths(sample.entries);
  const std::vector<std::string> collected = Outermost(added);
  const treecheck_e2e::DatabaseRows rows = treecheck_e2e::RowsOf(sample.entries, "");
  // OwnRows drops just the shared directories, so the difference is 7 only if the sample has a row
  // for each of them; OwnRows checks their modes on the way.
  ASSERT_EQ(rows.dirs.size() - OwnRows(rows).dirs.size(), std::size(kSharedDirectories));
  struct Board {
    const char* text;
    const char* deviceTreeOnBoard;
    const char* deviceTree;
  };
  // The package is the same for both boards; the board text decides which of its two device trees
  // must be flashed.
  const Board boards[] = {{"30\n", "/tmp/kestraA_dtb_image", kSampleDtbA},
                          {"32\n", "/tmp/kestraB_dtb_image", kSampleDtbB}};
  for (const Board& board : boards) {
    SCOPED_TRACE(board.text);
    boardsim::BoardSpec spec = SampleBoard(collected, kWatchdog);
    spec.boardText = board.text;
    spec.copies.push_back({sample.package, kPackageOnBoard});
    boardsim::BoardRun run = boardsim::RunOnBoard(spec);
    ASSERT_TRUE(run.ok) << run.error;
    // Status 1 is what a successful run ends with here: the expected events include the success
    // record.
    EXPECT_EQ(run.exitStatus, 1);
    Events expected = UpgradeEvents(board.deviceTreeOnBoard);
    Events events = e2e::Timeline(run, {kWatchdog, "service-manager"});
    EXPECT_EQ(events, expected) << e2e::Describe(events);
    // Who logged what: fwinstall before and after, treecheck in between.
    std::vector<std::string> tags;
    for (const boardsim::SyslogRecord& record : run.syslog) tags.push_back(record.tag);
    // The three leading records are Beginning upgrade, Checking and Trying to parse; the one after
    // treecheck's is Successfully upgraded firmware.
    std::vector<std::string> expectedTags(3, "fwinstall");
    expectedTags.insert(expectedTags.end(), treecheck_e2e::CompleteRunLog().size(), "treecheck");
    expectedTags.push_back("fwinstall");
    EXPECT_EQ(tags, expectedTags);

    // Every file of the sample was estimated as new.
    std::vector<std::string> lines = treecheck_e2e::OutputLines(run.stdoutText);
    // A set makes the order of the output irrelevant, and a line printed twice still counts once.
    std::set<std::string> printed(lines.begin(), lines.end());
    for (const treecheck_e2e::FileRow& row : rows.files) {
      EXPECT_EQ(printed.count(row.path + " requires " + std::to_string(row.size) + " bytes."), 1u)
          << row.path;
    }

    // Shared directories have to be left out here, since AfterTheRun reports a failure for a path
    // below no collected root.
    EXPECT_EQ(treecheck_e2e::Mismatches(OwnRows(rows), AfterTheRun(run, collected)),
              std::vector<std::string>());
    std::vector<std::string> changes = run.changes;
    std::sort(changes.begin(), changes.end());
    EXPECT_EQ(changes, ExpectedChanges(added));

    std::string mtd0 = HostFile(run.Mtd0Image());
    std::string mtd1 = HostFile(run.Mtd1Image());
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing both binary images.
    EXPECT_TRUE(mtd0 == FlashedImage(HostFile(sample.File(kSampleKernel)), spec.mtd0Size))
        << "/dev/mtd0 holds the kernel";
    EXPECT_TRUE(mtd1 == FlashedImage(HostFile(sample.File(board.deviceTree)), spec.mtd1Size))
        << "/dev/mtd1 holds the board's device tree";
    // The watchdog started by the last command is the one process that may remain.
    EXPECT_EQ(run.processesLeft, std::vector<std::string>{"watchdog"});
  }
}

}  // namespace
}  // namespace norv::upgrade_e2e
