// What fwinstall does with treecheck's outcome: when treecheck fails, is
// killed or cannot even start, the device tree is still flashed, but the
// upgrade-started marker stays, no success is logged and the run ends with
// exit status 0.
#include <limits.h>
#include <stdlib.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "boardsim/fs_util.h"
#include "e2e/fwinstall/fwinstall_fixture.h"
#include "e2e/support/programs.h"

namespace norv::e2e::fwinstall_test {
namespace {

const char kPackage[] = "/tmp/ramdisk/udpkg";
const char kCandidate[] = "/tmp/ramdisk//udpkg";
const char kStubOutcomeFile[] = "/etc/treecheck-stub-outcome";  // read by the stand-in

// Installable entries with the real treecheck as entry 2 and the SQLite
// library it links as entry 3.
PackageEntries RealTreecheckEntries(const std::string& database) {
  std::string treecheck, sqlite;
  EXPECT_TRUE(boardsim::ReadFile(TreecheckProgram(), treecheck));
  EXPECT_TRUE(boardsim::ReadFile(E2E_SQLITE_LIBRARY, sqlite));
  PackageEntries entries = InstallableEntries(treecheck);
  entries[3] = sqlite;
  entries[7] = database;
  EXPECT_TRUE(PadTo(&entries, kUpgradeSizeThreshold + 1));
  return entries;
}

// The host's SQLite library, which the board sees below its overlay, is
// removed there, so that only the unpacked one could serve.
void RemoveHostSqlite(boardsim::BoardSpec& spec) {
  char resolved[PATH_MAX];
  ASSERT_NE(realpath(E2E_SQLITE_LIBRARY, resolved), nullptr) << E2E_SQLITE_LIBRARY;
  const std::string library = resolved;
  spec.removals.push_back(library);
  spec.removals.push_back(library.substr(0, library.rfind('/')) + "/libsqlite3.so.0");
}

struct TreecheckCase {
  const char* name;
  std::string logged;  // what fwinstall logs about treecheck
  bool realTreecheck;  // else the stand-in, with kStubOutcomeFile as given
  std::string stubOutcome;
  std::function<void(boardsim::BoardSpec&)> setUp;
  bool linksMade = true;
  bool treecheckLogs = false;  // treecheck ran far enough to log
  std::string stderrNames;     // what the board's standard error names
};

void PrintTo(const TreecheckCase& row, std::ostream* out) { *out << row.name; }

const TreecheckCase kTreecheckCases[] = {
    {"ExitsWithStatusOne", "Unable to update filesystem: treecheck failed with status 1\n", false, "exit 1",
     nullptr, true, false, ""},
    {"KilledBySignal", "Unable to update filesystem: treecheck was killed by signal 9\n", false, "signal 9",
     nullptr, true, false, ""},
    // Its database entry is not a database: the real treecheck fails.
    {"RealTreecheckOnANonDatabase", "Unable to update filesystem: treecheck failed with status 1\n", true, "",
     nullptr, true, true, ""},
    // ln cannot make relative links (as a minimal ln cannot) and the board
    // has no SQLite of its own: the loader cannot start treecheck.
    {"RealTreecheckWithoutItsLibrary", "Unable to update filesystem: treecheck could not be started\n", true, "",
     [](boardsim::BoardSpec& spec) {
       spec.failingTools["ln"] = 1;
       RemoveHostSqlite(spec);
     },
     false, false, "libsqlite3.so.0"},
};

class FwinstallTreecheckOutcome : public ::testing::TestWithParam<TreecheckCase> {};

TEST_P(FwinstallTreecheckOutcome, FailureKeepsTheMarkerAndReportsNoSuccess) {
  E2E_REQUIRE_ROOT();
  const TreecheckCase& row = GetParam();
  const PackageEntries entries = row.realTreecheck ? RealTreecheckEntries("not a database\n") : StandardEntries();
  boardsim::BoardSpec spec = FwinstallSpec();
  spec.copies.push_back({row.realTreecheck ? HostFile("real-treecheck-package", BuildPackage(entries))
                                           : StandardPackage(),
                         kPackage});
  if (!row.stubOutcome.empty()) spec.files.push_back({kStubOutcomeFile, row.stubOutcome});
  if (row.setUp) row.setUp(spec);
  spec.collect = {"/etc/upgrade_started"};
  boardsim::BoardRun run = boardsim::RunOnBoard(spec);
  ASSERT_TRUE(run.ok) << run.error;

  // treecheck's own records are its business; here only whether it ran.
  auto byTreecheck = [](const boardsim::SyslogRecord& r) { return r.tag == "treecheck"; };
  EXPECT_EQ(std::any_of(run.syslog.begin(), run.syslog.end(), byTreecheck), row.treecheckLogs);
  run.syslog.erase(std::remove_if(run.syslog.begin(), run.syslog.end(), byTreecheck), run.syslog.end());

  InstallOptions options;
  options.treecheckFailure = row.logged;
  Expected expected = CompleteInstall({LogEvent(3, std::string("Checking ") + kCandidate + "\n")}, kCandidate);
  expected.exitStatus = 0;
  expected.events = Sequence({PreparedEvents(), {LogEvent(3, std::string("Checking ") + kCandidate + "\n")},
                              InstallEvents(kCandidate, options), FinishEvents("wdprog")});
  expected.changes.push_back("A /etc/upgrade_started");
  if (!row.linksMade) {
    for (const char* link : {"A /usr/lib/libsqlite3.so", "A /usr/lib/libsqlite3.so.0"})
      expected.changes.erase(std::find(expected.changes.begin(), expected.changes.end(), link));
  }
  const std::string readerLines = JoinLines(ParseLines(entries)) + JoinLines(ExtractLines(entries));
  if (row.realTreecheck) {
    expected.checkStdout = false;
    EXPECT_EQ(run.stdoutText.substr(0, readerLines.size()), readerLines);
  } else {
    expected.stdoutText = InstallStdout(entries);
  }
  ExpectRun(run, expected);
  EXPECT_NE(run.stderrText.find(row.stderrNames), std::string::npos) << run.stderrText;

  EXPECT_NE(run.Collected("/etc/upgrade_started"), "") << "the marker was removed";
  std::string mtd1;
  ASSERT_TRUE(boardsim::ReadFile(run.Mtd1Image(), mtd1));
  EXPECT_TRUE(mtd1 == FlashedDeviceTree(entries[5])) << "the device tree was not flashed";
}

INSTANTIATE_TEST_SUITE_P(Outcomes, FwinstallTreecheckOutcome, ::testing::ValuesIn(kTreecheckCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace norv::e2e::fwinstall_test
