// The watchdog program path: the program fwinstall starts in the
// background, kills by name in the finish routine and deletes.
#include <algorithm>
#include <string>

#include <gtest/gtest.h>

#include "e2e/fwinstall/fwinstall_fixture.h"

namespace norv::e2e::fwinstall_test {
namespace {

struct WatchdogCase {
  const char* name;
  std::string argument;        // fwinstall's argument
  std::string installed;       // board path of the recording program ("" none)
  std::string killPattern;     // "" when nothing is to be killed
  bool started;                // its start is recorded
  bool deleted;                // gone at the end (deleted by the run)
  bool leftRunning;            // it is still alive at the end
};

void PrintTo(const WatchdogCase& row, std::ostream* out) { *out << row.name; }

const WatchdogCase kWatchdogCases[] = {
    // Characters special to pkill's pattern are escaped.
    {"NameWithADot", "/tmp/wd.x", "/tmp/wd.x", "wd\\.x", true, true, false},
    // The process name is the path without its first five characters.
    {"OutsideTmpWithAFiveCharacterDirectory", "/opt/wd", "/opt/wd", "wd", true, true, false},
    // The kernel's process name is the first 15 bytes of the file name.
    {"LongNameIsCutAsTheKernelCutsIt", "/tmp/watchdog-program-long", "/tmp/watchdog-program-long",
     "watchdog-progra", true, true, false},
    {"DeeperPathGivesAPatternThatMatchesNothing", "/usr/local/wdog", "/usr/local/wdog", "local/wdog", true, true,
     true},
    // Five characters or fewer: nothing is killed, the path is still deleted.
    {"ShortPath", "/wd", "/wd", "", true, true, true},
    {"JustTheTmpDirectory", "/tmp/", "", "", false, false, false},
    // A path without a slash names a file in the working directory ("/"),
    // never a program on PATH.
    {"RelativePath", "wd", "/wd", "", true, true, true},
    {"RelativeNameOfAToolOnPath", "watchdog", "", "dog", false, false, false},
    // An empty argument is an argument.
    {"Empty", "", "", "", false, false, false},
    // A path that names nothing: the start fails silently.
    {"NothingThere", "/tmp/nowd", "", "nowd", false, false, false},
    // The stale-package removal comes first and deletes a program in /tmp
    // whose name begins with "ud": there is nothing left to start.
    {"StaleNameInTmp", "/tmp/udwd", "/tmp/udwd", "udwd", false, true, false},
};

class FwinstallWatchdogPath : public ::testing::TestWithParam<WatchdogCase> {};

// With a package to install, so that the exit status shows that neither the
// start nor the kill is looked at.
TEST_P(FwinstallWatchdogPath, IsStartedKilledAndDeletedByItsName) {
  E2E_REQUIRE_ROOT();
  const WatchdogCase& row = GetParam();
  boardsim::BoardSpec spec = FwinstallSpec(row.argument, row.installed);
  spec.copies.push_back({StandardPackage(), "/tmp/ramdisk/udpkg"});
  boardsim::BoardRun run = boardsim::RunOnBoard(spec);

  Expected expected = CompleteInstall({LogEvent(3, "Checking /tmp/ramdisk//udpkg\n")}, "/tmp/ramdisk//udpkg");
  expected.events = Sequence({PreparedEvents(), {LogEvent(3, "Checking /tmp/ramdisk//udpkg\n")},
                              InstallEvents("/tmp/ramdisk//udpkg"), FinishEvents(row.killPattern)});
  expected.changes = InstallChanges("/tmp/ramdisk/udpkg");
  expected.changes.erase(  // the default watchdog program is not installed
      std::find(expected.changes.begin(), expected.changes.end(), std::string("D ") + kWatchdogOnBoard));
  if (row.deleted) expected.changes.push_back("D " + row.installed);
  expected.watchdogStarted = row.started ? row.installed : "";
  if (row.leftRunning) expected.processesLeft.push_back(row.installed.substr(row.installed.rfind('/') + 1));
  ExpectRun(run, expected, row.installed);
}

// Only the process of exactly that name is killed, not every process whose
// name holds it.
TEST(FwinstallWatchdogKill, SparesProcessesWhoseNamesOnlyContainItsName) {
  E2E_REQUIRE_ROOT();
  boardsim::BoardSpec spec = FwinstallSpec("/tmp/d", "/tmp/d");
  spec.copies.push_back({StandardPackage(), "/tmp/ramdisk/udpkg"});
  spec.copies.push_back({"/bin/sleep", "/opt/idled"});
  spec.command = {"/bin/sh", "-c", std::string("/opt/idled 600 & exec ") + kFwinstallOnBoard + " /tmp/d"};
  boardsim::BoardRun run = boardsim::RunOnBoard(spec);

  Expected expected = CompleteInstall({LogEvent(3, "Checking /tmp/ramdisk//udpkg\n")}, "/tmp/ramdisk//udpkg");
  expected.events = Sequence({{CallEvent("sh", {"-c", spec.command[2]})}, PreparedEvents(),
                              {LogEvent(3, "Checking /tmp/ramdisk//udpkg\n")}, InstallEvents("/tmp/ramdisk//udpkg"),
                              FinishEvents("d")});
  expected.changes = InstallChanges("/tmp/ramdisk/udpkg");
  std::replace(expected.changes.begin(), expected.changes.end(), std::string("D ") + kWatchdogOnBoard,
               std::string("D /tmp/d"));
  expected.watchdogStarted = "/tmp/d";
  expected.processesLeft = {"watchdog", "idled"};
  ExpectRun(run, expected, "/tmp/d");
}

INSTANTIATE_TEST_SUITE_P(Paths, FwinstallWatchdogPath, ::testing::ValuesIn(kWatchdogCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace norv::e2e::fwinstall_test
