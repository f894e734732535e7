// What the end-to-end tests of fwinstall share: the packages they install,
// the events and output a run produces at each step, and one check of a
// whole run.
#ifndef E2E_FWINSTALL_FWINSTALL_FIXTURE_H
#define E2E_FWINSTALL_FWINSTALL_FIXTURE_H

#include <sys/stat.h>

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "boardsim/board_run.h"
#include "e2e/support/board_events.h"
#include "e2e/support/fwinstall_board.h"
#include "e2e/support/require_root.h"
#include "e2e/support/upgrade_package.h"

namespace norv::e2e::fwinstall_test {

// ---- Packages and host files ------------------------------------------

// The bytes of the treecheck stand-in, entry 2 of every test package.
const std::string& TreecheckStubBytes();

// Installable entries (stand-in treecheck as entry 2) padded by entry 0 to
// exactly `size` bytes; by default one byte more than an upgrade file must
// exceed.
PackageEntries PaddedEntries(uint64_t size = kUpgradeSizeThreshold + 1);

// The package of PaddedEntries(), written once per test process.
const std::string& StandardPackage();
const PackageEntries& StandardEntries();

// A host file in the test process's scratch directory (removed at exit).
std::string HostFile(const std::string& name, const std::string& content, unsigned mode = 0644);

// ---- Expected events ----------------------------------------------------

constexpr const char* kArgv0 = kFwinstallOnBoard;  // fwinstall's argv[0] on the board

// The file-creation mask the simulator gives the command.
constexpr mode_t kBoardUmask = 022;

// fwinstall's start message.
Events StartEvents();
// "touch /etc/upgrade_started".
Events MarkerEvents();
// After the board-type gate: the start-up wait file and the service stop.
Events GateEvents();
// A run that passes the board-type gate, from the start message to the
// service stop.
Events PreparedEvents();
// The search that finds nothing: a "Checking" record per candidate path in
// each directory (any order), then the three failure records.
Events NotFoundEvents(const std::vector<std::string>& ramdiskChecks,
                      const std::vector<std::string>& tmpChecks);
// The finish routine: "pkill -9 -x -- PATTERN" started directly (none for an
// empty pattern), then the watchdog daemon through the shell.
Events FinishEvents(const std::string& killPattern);

struct InstallOptions {
  int boardType = 30;
  // The cause logged as "Unable to update device tree: CAUSE" ("" when the
  // flash succeeds): then the marker stays and no success is logged.
  std::string deviceTreeFailure;
  bool deviceTreeErased = true;  // else nandwrite is not run
  // The line logged after a failed treecheck run ("" when it succeeds):
  // then the marker stays and no success is logged.
  std::string treecheckFailure;
  // Whether the run begins the flash at all (an image too large for
  // /dev/mtd1 is refused before the erase).
  bool deviceTreeFits = true;
};
// From "Trying to parse PATH" to "Successfully upgraded firmware" (or the
// service configuration, after a failed treecheck or device-tree flash) for
// a package that parses and unpacks.
Events InstallEvents(const std::string& upgradePath, const InstallOptions& options = {});
// From "Trying to parse PATH" through the service configuration for a
// package whose unpacking fails with `message`.
Events ExtractionFailureEvents(const std::string& upgradePath, const std::string& message);

// `events` without those that begin with `prefix` (e.g. "run nandwrite ",
// the record of a tool missing from the board).
Events Without(Events events, const std::string& prefix);

// ---- Expected standard output ------------------------------------------

// What the treecheck stand-in prints when fwinstall runs it.
std::vector<std::string> StubLines(const std::string& varLogKind = "a directory");
// Standard output of a complete install of `entries`.
std::string InstallStdout(const PackageEntries& entries, const std::string& varLogKind = "a directory");

// ---- Changes -------------------------------------------------------------

// Changes of a complete install on a board set up with only the package at
// `packagePath` and the watchdog program at /tmp/wdprog.
std::vector<std::string> InstallChanges(const std::string& packagePath);
// Changes of a run that stops after the gate without deleting anything but
// the watchdog program at `watchdogProgram` ("" when none was deleted).
std::vector<std::string> StoppedChanges(const std::string& watchdogProgram = kWatchdogOnBoard);

// ---- The check of a whole run ---------------------------------------------

struct Expected {
  int exitStatus = 0;
  // The merged time line, without the watchdog program and the service
  // manager, whose records have no fixed place.
  Events events;
  bool checkStdout = true;
  std::string stdoutText;
  std::vector<std::string> changes;        // any order
  std::vector<std::string> processesLeft;  // any order
  // Board path of the watchdog program whose start is expected ("" none).
  // The simulator holds a kill back until the program has recorded its
  // start, and the end of the run until every such record is there.
  std::string watchdogStarted;
  bool serviceManagerInterrupted = false;
};

// The watchdog program installed for the run (its calls are left out of the
// time line and checked against Expected::watchdogStarted).
void ExpectRun(const boardsim::BoardRun& run, const Expected& expected,
               const std::string& installedWatchdog = kWatchdogOnBoard);

// A complete install of the standard package found at `upgradePath` after
// the search events `searchEvents`, on a board set up with only the package.
Expected CompleteInstall(const Events& searchEvents, const std::string& upgradePath);
// A run that passes the gate and stops with `stopEvents` before unpacking.
Expected StoppedRun(const Events& stopEvents);

// "/tmp/ramdisk//udX" as the change list writes it: "/tmp/ramdisk/udX".
std::string Normalized(const std::string& candidatePath);

// /dev/mtd0 of the default size as nothing has erased or written it.
const std::string& FreshMtd0();
// /dev/mtd1 after "flash_erase /dev/mtd1 0 0" and "nandwrite -p" of `image`:
// the image in 2048-byte pages, the last padded with 0xFF, then erased flash.
std::string FlashedDeviceTree(const std::string& image, size_t deviceSize = 1u << 20);

// Content of a collected board path ("" when it was not collected).
std::string CollectedContent(const boardsim::BoardRun& run, const std::string& boardPath);
// lstat of a collected board path; false when it was not collected.
bool CollectedStatus(const boardsim::BoardRun& run, const std::string& boardPath, struct stat* status);

}  // namespace norv::e2e::fwinstall_test

#endif
