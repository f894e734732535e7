#include "e2e/fwinstall/fwinstall_fixture.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "boardsim/fs_util.h"
#include "boardsim/nand_image.h"
#include "e2e/support/host_files.h"
#include "utils/test_temp_dir.h"

namespace norv::e2e::fwinstall_test {

namespace {

// Created at the first call and kept until the process ends, so host files outlive the test that
// wrote them. Calls with the same file name share one path.
const testutil::TempDir& Scratch() {
  static const testutil::TempDir dir;
  return dir;
}

// Takes its argument by value, so the lists in the run and in Expected keep their own order.
std::vector<std::string> Sorted(std::vector<std::string> list) {
  std::sort(list.begin(), list.end());
  return list;
}

}  // namespace

// ---- Packages and host files ------------------------------------------

const std::string& TreecheckStubBytes() {
  static const std::string bytes = [] {
    std::string content;
    // The read happens once. If it fails, only the test that got here first reports it; later
    // tests just see the stored bytes.
    if (!boardsim::ReadFile(E2E_TREECHECK_STUB, content)) {
      ADD_FAILURE() << "cannot read the treecheck stand-in " << E2E_TREECHECK_STUB;
    }
    return content;
  }();
  return bytes;
}

PackageEntries PaddedEntries(uint64_t size) {
  PackageEntries entries = InstallableEntries(TreecheckStubBytes());
  if (!PadTo(&entries, size)) ADD_FAILURE() << "no package of " << size << " bytes";
  return entries;
}

const PackageEntries& StandardEntries() {
  static const PackageEntries entries = PaddedEntries();
  return entries;
}

const std::string& StandardPackage() {
  // A test that writes another host file named "standard-package" would change what later tests
  // install, because this path is not written again.
  static const std::string path = HostFile("standard-package", BuildPackage(StandardEntries()));
  return path;
}

std::string HostFile(const std::string& name, const std::string& content, unsigned mode) {
  std::string path = Scratch() / name;
  if (!WriteHostFile(path, content, mode)) {
    ADD_FAILURE() << "cannot write the host file " << path;
  }
  return path;
}

// ---- Expected events ----------------------------------------------------

Events StartEvents() {
  // 3 is syslog's LOG_ERR and 7, used further down, is LOG_DEBUG. The newline is part of the
  // logged message.
  return {LogEvent(3, std::string("Upg: V0.0.1: Beginning upgrade ") + kArgv0 + "\n")};
}

Events MarkerEvents() { return ShellEvents("touch /etc/upgrade_started"); }

Events GateEvents() {
  // The wait file comes first. ExpectRun measures the time between these two shell commands.
  return Sequence({ShellEvents("touch /tmp/ramdisk/pelo-wait-during-startup"),
                   ShellEvents("pkill -SIGINT service-manager")});
}

Events PreparedEvents() { return Sequence({StartEvents(), MarkerEvents(), GateEvents()}); }

Events NotFoundEvents(const std::vector<std::string>& ramdiskChecks,
                      const std::vector<std::string>& tmpChecks) {
  Events events;
  for (const std::string& path : ramdiskChecks) events.push_back(LogEvent(3, "Checking " + path + "\n"));
  // This record separates the ramdisk candidates from the tmp ones, so sorting neighbouring
  // "Checking" records in ExpectRun does not mix the two directories.
  events.push_back(LogEvent(3, "Did not find upgrade file in ramdisk\n"));
  for (const std::string& path : tmpChecks) events.push_back(LogEvent(3, "Checking " + path + "\n"));
  events.push_back(LogEvent(3, "Did not find upgrade file in tmp\n"));
  events.push_back(LogEvent(3, "Unable to locate upgrade file\n"));
  return events;
}

Events FinishEvents(const std::string& killPattern) {
  Events events;
  // A plain CallEvent, because no shell record precedes this pkill. The "--" ends the options, so
  // a pattern that begins with a dash is still taken as a pattern.
  if (!killPattern.empty()) events.push_back(CallEvent("pkill", {"-9", "-x", "--", killPattern}));
  return Sequence({events, ShellEvents("watchdog /dev/watchdog -T 5")});
}

Events InstallEvents(const std::string& upgradePath, const InstallOptions& options) {
  auto shell = [](const std::string& command) { return ShellEvents(command); };
  const std::string image = options.boardType == 32 ? "/tmp/kestraB_dtb_image" : "/tmp/kestraA_dtb_image";
  Events events = Sequence({
      {LogEvent(3, "Trying to parse " + upgradePath + "\n")},
      shell("ln -rs /usr/lib/libsqlite3.so.0.8.6 /usr/lib/libsqlite3.so"),
      shell("ln -rs /usr/lib/libsqlite3.so.0.8.6 /usr/lib/libsqlite3.so.0"),
      ShellEvents("/tmp/treecheck /tmp/kernel_image /tmp/filesystem.db", false),
  });
  const bool treecheckSucceeds = options.treecheckFailure.empty();
  if (!treecheckSucceeds) events.push_back(LogEvent(3, options.treecheckFailure));
  if (options.deviceTreeFits) events = Sequence({events, shell("flash_erase /dev/mtd1 0 0")});
  if (options.deviceTreeFits && options.deviceTreeErased) {
    events = Sequence({events, shell("nandwrite -p -m /dev/mtd1 " + image)});
  }
  const bool flashed = options.deviceTreeFailure.empty();
  if (!flashed) events.push_back(LogEvent(3, "Unable to update device tree: " + options.deviceTreeFailure + "\n"));
  const bool installed = flashed && treecheckSucceeds;
  if (installed) events = Sequence({events, shell("rm /etc/upgrade_started")});
  events = Sequence({events, shell("systemctl preset-all"), shell("systemctl mask user@example.com")});
  if (installed) events.push_back(LogEvent(7, "Successfully upgraded firmware\n"));
  return events;
}

// No links, treecheck or flash commands appear here, but the two service commands still run.
Events ExtractionFailureEvents(const std::string& upgradePath, const std::string& message) {
  return Sequence({{LogEvent(3, "Trying to parse " + upgradePath + "\n"),
                    LogEvent(7, "Unable to extract files: " + message + "\n")},
                   ShellEvents("systemctl preset-all"),
                   ShellEvents("systemctl mask user@example.com")});
}

Events Without(Events events, const std::string& prefix) {
  // compare() clamps to the event's length, so an event shorter than the prefix is unequal and
  // stays. The remaining events keep their order.
  events.erase(std::remove_if(events.begin(), events.end(),
                              [&prefix](const std::string& e) { return e.compare(0, prefix.size(), prefix) == 0; }),
               events.end());
  return events;
}

// ---- Expected standard output ------------------------------------------

std::vector<std::string> StubLines(const std::string& varLogKind) {
  // The tool tests overwrite elements 1 and 2 by index, so the two link lines must keep their
  // places.
  return {"treecheck-stub: /tmp/kernel_image /tmp/filesystem.db",
          "treecheck-stub: /usr/lib/libsqlite3.so -> libsqlite3.so.0.8.6",
          "treecheck-stub: /usr/lib/libsqlite3.so.0 -> libsqlite3.so.0.8.6",
          "treecheck-stub: /var/log is " + varLogKind};
}

std::string InstallStdout(const PackageEntries& entries, const std::string& varLogKind) {
  // The parse lines of the whole package come before the first extract line.
  return JoinLines(ParseLines(entries)) + JoinLines(ExtractLines(entries)) +
         JoinLines(StubLines(varLogKind));
}

// ---- Changes -------------------------------------------------------------

std::vector<std::string> InstallChanges(const std::string& packagePath) {
  // Both device-tree images are listed whatever the board type, since both are unpacked. The
  // upgrade marker is absent because a complete install creates it and removes it again.
  return {"A /tmp/filesystem.db",
          "A /tmp/kernel_image",
          "A /tmp/kestraA_dtb_image",
          "A /tmp/kestraB_dtb_image",
          "A /tmp/ramdisk/pelo-wait-during-startup",
          "A /tmp/treecheck",
          "A /usr/lib/libsqlite3.so",
          "A /usr/lib/libsqlite3.so.0",
          "A /usr/lib/libsqlite3.so.0.8.6",
          "D " + packagePath,
          std::string("D ") + kWatchdogOnBoard};
}

std::vector<std::string> StoppedChanges(const std::string& watchdogProgram) {
  // The marker is listed because a run that stops early never reaches the command that removes it.
  std::vector<std::string> changes = {"A /etc/upgrade_started", "A /tmp/ramdisk/pelo-wait-during-startup"};
  if (!watchdogProgram.empty()) changes.push_back("D " + watchdogProgram);
  return changes;
}

// ---- The check of a whole run ---------------------------------------------

void ExpectRun(const boardsim::BoardRun& run, const Expected& expected,
               const std::string& installedWatchdog) {
  // A fatal failure leaves only this function; the calling test carries on with its own checks.
  ASSERT_TRUE(run.ok) << run.error;
  ASSERT_FALSE(run.timedOut);
  EXPECT_TRUE(run.exited) << "signal " << run.termSignal;
  EXPECT_EQ(run.exitStatus, expected.exitStatus) << run.stderrText;

  for (const boardsim::SyslogRecord& record : run.syslog) {
    EXPECT_EQ(record.tag, "fwinstall") << record.raw;
    EXPECT_EQ(record.facility, 1) << record.raw;  // LOG_USER, the default
  }
  std::set<std::string> leaveOut = {"service-manager"};
  if (!installedWatchdog.empty()) leaveOut.insert(installedWatchdog);
  Events actual = Timeline(run, leaveOut);
  Events wanted = expected.events;
  // Both sides are sorted, so the order in which fwinstall meets the candidates does not matter.
  SortRuns(&actual, "log3 Checking ");
  SortRuns(&wanted, "log3 Checking ");
  EXPECT_EQ(Describe(actual), Describe(wanted));

  if (expected.checkStdout) {
    EXPECT_EQ(run.stdoutText, expected.stdoutText);
  }
  EXPECT_EQ(Sorted(run.changes), Sorted(expected.changes));
  EXPECT_EQ(Sorted(run.processesLeft), Sorted(expected.processesLeft));

  // The one-second sleep lies between the start-up wait file and the service stop.
  const uint64_t waitFileTime = CallTime(run, CallEvent("sh", {"-c", "touch /tmp/ramdisk/pelo-wait-during-startup"}));
  const uint64_t stopTime = CallTime(run, CallEvent("sh", {"-c", "pkill -SIGINT service-manager"}));
  // Zero is treated as "no such call" and skips the check; the time line comparison above already
  // reports a missing command. Times are in nanoseconds, so 1000000000 is one second.
  if (waitFileTime != 0 && stopTime != 0) {
    EXPECT_GE(stopTime - waitFileTime, 1000000000u) << "no one-second sleep before the service stop";
  }

  // This is the record of pkill itself, not of the shell that starts it, which stopTime holds.
  const uint64_t interruptTime = CallTime(run, CallEvent("pkill -SIGINT service-manager"));
  if (!installedWatchdog.empty()) {
    Events starts = CallsOf(run, installedWatchdog);
    if (expected.watchdogStarted.empty()) {
      EXPECT_EQ(starts, Events{});
    } else {
      // Started once with no arguments, after the service stop. (Its record
      // may follow that of the kill's pkill, which kills only afterwards.)
      EXPECT_EQ(starts, Events{CallEvent(expected.watchdogStarted, {})});
      EXPECT_LT(interruptTime, CallTime(run, CallEvent(expected.watchdogStarted, {})));
    }
  }
  Events interrupts = CallsOf(run, "service-manager");
  if (expected.serviceManagerInterrupted) {
    // Comparing the whole list also catches a second signal or a different one.
    EXPECT_EQ(interrupts, Events{CallEvent("service-manager", {"SIGINT"})});
    EXPECT_LT(interruptTime, CallTime(run, CallEvent("service-manager", {"SIGINT"})));
  } else {
    EXPECT_EQ(interrupts, Events{});
  }
}

// Describes a type 30 board, so a test for another type must replace the events. A complete
// install is expected to exit with 1, a stopped run with 0. The events keep the path as fwinstall
// logs it, while the change list needs it normalized.
Expected CompleteInstall(const Events& searchEvents, const std::string& upgradePath) {
  Expected expected;
  expected.exitStatus = 1;
  expected.events = Sequence({PreparedEvents(), searchEvents, InstallEvents(upgradePath), FinishEvents("wdprog")});
  expected.stdoutText = InstallStdout(StandardEntries());
  expected.changes = InstallChanges(Normalized(upgradePath));
  expected.processesLeft = {"watchdog"};
  expected.watchdogStarted = kWatchdogOnBoard;
  expected.serviceManagerInterrupted = true;
  return expected;
}

// stdoutText stays empty while checkStdout stays true, so such a run must print nothing unless the
// test changes either one.
Expected StoppedRun(const Events& stopEvents) {
  Expected expected;
  expected.exitStatus = 0;
  expected.events = Sequence({PreparedEvents(), stopEvents, FinishEvents("wdprog")});
  expected.changes = StoppedChanges();
  expected.processesLeft = {"watchdog"};
  expected.watchdogStarted = kWatchdogOnBoard;
  expected.serviceManagerInterrupted = true;
  return expected;
}

std::string Normalized(const std::string& candidatePath) {
  std::string path;
  for (char c : candidatePath) {
    // Compares with the last character kept, so a run of slashes of any length shrinks to one.
    if (c == '/' && !path.empty() && path.back() == '/') continue;
    path += c;
  }
  return path;
}

const std::string& FreshMtd0() {
  static const std::string image = boardsim::OldFirmwareBytes(0, boardsim::BoardSpec().mtd0Size);
  return image;
}

std::string FlashedDeviceTree(const std::string& image, size_t deviceSize) {
  const size_t page = 2048;
  // Rounds up to whole pages: 5000 bytes need 3 pages, so written is 6144 and 1144 bytes of 0xFF
  // follow the image. An empty image takes no page.
  size_t written = (image.size() + page - 1) / page * page;
  std::string flash = image + std::string(written - image.size(), '\xff');
  // The comparison keeps the unsigned subtraction from wrapping when the image fills or exceeds
  // the device.
  return flash + std::string(deviceSize > written ? deviceSize - written : 0, '\xff');
}

std::string CollectedContent(const boardsim::BoardRun& run, const std::string& boardPath) {
  std::string content;
  std::string hostPath = run.Collected(boardPath);
  // An empty file and an uncollected one both give "". A test that must tell them apart has to
  // look at run.Collected().
  if (!hostPath.empty()) boardsim::ReadFile(hostPath, content);
  return content;
}

bool CollectedStatus(const boardsim::BoardRun& run, const std::string& boardPath, struct stat* status) {
  std::string hostPath = run.Collected(boardPath);
  // lstat reports a symbolic link as a link, which lets the /var/log tests tell a real directory
  // from a link to one. The status is not filled in when the path was not collected.
  return !hostPath.empty() && lstat(hostPath.c_str(), status) == 0;
}

}  // namespace norv::e2e::fwinstall_test
