// The hand-off after a complete unpacking: the library links, /var/log,
// treecheck, the device-tree flash of each board, the marker, and the
// commands whose results are not looked at.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "boardsim/fs_util.h"
#include "boardsim/nand_image.h"
#include "e2e/fwinstall/fwinstall_fixture.h"

namespace norv::e2e::fwinstall_test {
namespace {

// The path the package is copied to and the one fwinstall logs differ by the doubled slash. Events
// need kCandidate; CompleteInstall normalizes it for the change list.
const char kPackage[] = "/tmp/ramdisk/udpkg";
const char kCandidate[] = "/tmp/ramdisk//udpkg";

// The package is already in spec.copies, so a test that needs more files must append to that list
// rather than assign it.
boardsim::BoardSpec InstallSpec() {
  boardsim::BoardSpec spec = FwinstallSpec();
  spec.copies.push_back({StandardPackage(), kPackage});
  return spec;
}

// Expects the type 30 board and a run in which every tool works; the tests below change only the
// parts their case affects.
Expected StandardInstall() {
  return CompleteInstall({LogEvent(3, std::string("Checking ") + kCandidate + "\n")}, kCandidate);
}

// ---- Both boards ----------------------------------------------------------

struct BoardCase {
  const char* name;
  int type;
  // An index into StandardEntries(): 5 is the kestraA image and 6 the kestraB one.
  size_t imageEntry;  // the device tree written to /dev/mtd1
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case name instead of
// the raw bytes of the struct.
void PrintTo(const BoardCase& row, std::ostream* out) { *out << row.name; }

const BoardCase kBoards[] = {
    {"KestraA", 30, 5},
    {"KestraB", 32, 6},
};

class FwinstallBoard : public ::testing::TestWithParam<BoardCase> {};

// Runs the same package on each board type and checks both the commands and the resulting
// partition contents.
TEST_P(FwinstallBoard, FlashesOnlyItsOwnDeviceTree) {
  E2E_REQUIRE_ROOT();
  const BoardCase& row = GetParam();
  boardsim::BoardSpec spec = InstallSpec();
  spec.boardText = std::to_string(row.type) + "\n";
  spec.collect = {"/tmp/kestraA_dtb_image", "/tmp/kestraB_dtb_image"};
  boardsim::BoardRun run = boardsim::RunOnBoard(spec);

  Expected expected = StandardInstall();
  InstallOptions options;
  options.boardType = row.type;
  // Rebuilt because StandardInstall() names the kestraA image in its nandwrite command. Output and
  // changes need no adjustment, as they are the same on both boards.
  expected.events = Sequence({PreparedEvents(), {LogEvent(3, std::string("Checking ") + kCandidate + "\n")},
                              InstallEvents(kCandidate, options), FinishEvents("wdprog")});
  ExpectRun(run, expected);

  // Both images are unpacked; only the board's own reaches the flash.
  const PackageEntries& entries = StandardEntries();
  EXPECT_EQ(CollectedContent(run, "/tmp/kestraA_dtb_image"), entries[5]);
  EXPECT_EQ(CollectedContent(run, "/tmp/kestraB_dtb_image"), entries[6]);
  std::string mtd1, mtd0;
  ASSERT_TRUE(boardsim::ReadFile(run.Mtd1Image(), mtd1));
  ASSERT_TRUE(boardsim::ReadFile(run.Mtd0Image(), mtd0));
  // The whole partition is compared, including the padding of the last page and the erased rest.
  // Comparing inside EXPECT_TRUE keeps a mismatch from printing a megabyte of binary data.
  EXPECT_TRUE(mtd1 == FlashedDeviceTree(entries[row.imageEntry])) << "/dev/mtd1 is not the board's device tree";
  // The kernel partition is treecheck's; the stand-in leaves it alone.
  EXPECT_TRUE(mtd0 == FreshMtd0()) << "/dev/mtd0 changed";
}

// The names become part of the test names, so they must be unique and free of spaces and
// punctuation.
INSTANTIATE_TEST_SUITE_P(Types, FwinstallBoard, ::testing::ValuesIn(kBoards),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- /var/log ---------------------------------------------------------------

struct VarLogCase {
  const char* name;
  // Changes the spec after InstallSpec() has filled it and before the board runs.
  std::function<void(boardsim::BoardSpec&)> setUp;
  std::string kindForTreecheck;  // what treecheck finds at /var/log
  std::vector<std::string> extraChanges;
  // True for the rows that start with a link; the test then also checks the type, mode and
  // emptiness of the new directory.
  bool becomesEmptyDirectory;
  bool linkTargetHasMessages = false;  // set up with /var/volatile/log/messages
};

void PrintTo(const VarLogCase& row, std::ostream* out) { *out << row.name; }

// Each row first removes /var/log and then puts its own kind there, so no row depends on what the
// board has by default. A replaced link counts as "M", because the path exists before and after
// the run.
const VarLogCase kVarLogs[] = {
    {"LinkBecomesAnEmptyDirectory",
     [](boardsim::BoardSpec& spec) {
       spec.removals.push_back("/var/log");
       spec.links.push_back({"/var/log", "/var/volatile/log"});
       spec.files.push_back({"/var/volatile/log/messages", "old messages\n"});
     },
     "a directory", {"M /var/log"}, true, true},
    {"DanglingLinkBecomesAnEmptyDirectory",
     [](boardsim::BoardSpec& spec) {
       spec.removals.push_back("/var/log");
       // The target does not exist, so this row shows that the link itself decides, not whether it
       // leads to a directory.
       spec.links.push_back({"/var/log", "/nonexistent/log"});
     },
     "a directory", {"M /var/log"}, true},
    {"RealDirectoryIsLeftAlone",
     [](boardsim::BoardSpec& spec) {
       spec.removals.push_back("/var/log");
       spec.directories.push_back("/var/log");
     },
     "a directory", {}, false},
    {"MissingIsLeftMissing", [](boardsim::BoardSpec& spec) { spec.removals.push_back("/var/log"); }, "missing", {},
     false},
    {"RegularFileIsLeftAlone",
     [](boardsim::BoardSpec& spec) {
       spec.removals.push_back("/var/log");
       spec.files.push_back({"/var/log", "not a directory\n"});
     },
     "something else", {}, false},
};

class FwinstallVarLog : public ::testing::TestWithParam<VarLogCase> {};

TEST_P(FwinstallVarLog, OnlyALinkIsReplacedBeforeTreecheckRuns) {
  E2E_REQUIRE_ROOT();
  const VarLogCase& row = GetParam();
  boardsim::BoardSpec spec = InstallSpec();
  row.setUp(spec);
  spec.collect = {"/var/log", "/var/volatile/log"};
  boardsim::BoardRun run = boardsim::RunOnBoard(spec);

  Expected expected = StandardInstall();
  expected.stdoutText = InstallStdout(StandardEntries(), row.kindForTreecheck);
  expected.changes.insert(expected.changes.end(), row.extraChanges.begin(), row.extraChanges.end());
  ExpectRun(run, expected);

  if (row.becomesEmptyDirectory) {
    struct stat status;
    ASSERT_TRUE(CollectedStatus(run, "/var/log", &status));
    EXPECT_TRUE(S_ISDIR(status.st_mode));
    // With the board's mask 022, 0777 becomes 0755.
    EXPECT_EQ(status.st_mode & 07777, 0777u & ~kBoardUmask);
    // rfind with position 0 matches only at the start of the string. The slash after "log" leaves
    // out the entry for the directory itself and finds only things created inside it.
    EXPECT_EQ(run.changes.end(),
              std::find_if(run.changes.begin(), run.changes.end(),
                           [](const std::string& c) { return c.rfind("A /var/log/", 0) == 0; }))
        << "the new directory is empty";
  }
  if (row.linkTargetHasMessages) {
    // Checked first because CollectedContent() gives "" for a missing file, which would look like
    // an emptied one.
    ASSERT_FALSE(run.Collected("/var/volatile/log/messages").empty()) << "the link's target is not in the results";
    EXPECT_EQ(CollectedContent(run, "/var/volatile/log/messages"), "old messages\n") << "the link's target stays";
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, FwinstallVarLog, ::testing::ValuesIn(kVarLogs),
                         [](const auto& info) { return std::string(info.param.name); });

// The link is removed and the directory cannot be made (the disk turned
// read-only, say): the run says so and goes on, as nothing later needs it.
TEST(FwinstallVarLogFailure, IsReportedAndTheRunGoesOn) {
  E2E_REQUIRE_ROOT();
  boardsim::BoardSpec spec = InstallSpec();
  kVarLogs[0].setUp(spec);
  spec.killProgram = kFwinstallOnBoard;
  spec.failCalls = {"mkdir"};
  spec.failCallsErrno = EROFS;
  boardsim::BoardRun run = boardsim::RunOnBoard(spec);
  ASSERT_EQ(run.failedCalls.size(), 1u);
  EXPECT_EQ(run.failedCalls[0].arg, "/var/log");

  Expected expected = StandardInstall();
  const std::string treecheck = ShellEvents("/tmp/treecheck /tmp/kernel_image /tmp/filesystem.db", false)[0];
  auto at = std::find(expected.events.begin(), expected.events.end(), treecheck);
  ASSERT_NE(at, expected.events.end()) << Describe(expected.events);
  expected.events.insert(at, LogEvent(3, "Unable to replace the link /var/log with a directory: cannot create "
                                         "the directory: Read-only file system\n"));
  expected.stdoutText = InstallStdout(StandardEntries(), "missing");
  expected.changes.push_back("D /var/log");
  ExpectRun(run, expected);
}

// ---- Commands whose results are not looked at -------------------------------

struct ToolCase {
  const char* name;
  std::map<std::string, int> failing;
  std::vector<std::string> missing;
  // "Unable to update device tree: CAUSE" ("" when it succeeds): the run
  // then ends with status 0, without the success line, the marker kept.
  const char* flashFailure;
  bool linksMade;          // the two library links exist
  bool markerMade = true;  // touch worked
  bool serviceManagerInterrupted = true;
  std::vector<std::string> processesLeft = {"watchdog"};
  bool erased = true;  // nandwrite runs
};

void PrintTo(const ToolCase& row, std::ostream* out) { *out << row.name; }

const ToolCase kTools[] = {
    {"NandwriteFails", {{"nandwrite", 1}}, {}, "nandwrite failed with status 1", true},
    {"NandwriteMissing", {}, {"nandwrite"}, "nandwrite could not be started", true},
    // Nothing is written onto flash that was not erased.
    {"FlashEraseFails", {{"flash_erase", 1}}, {}, "flash_erase failed with status 1", true, true, true,
     {"watchdog"}, false},
    {"RmFails", {{"rm", 1}}, {}, "", true},
    {"SystemctlMissing", {}, {"systemctl"}, "", true},
    {"LnFails", {{"ln", 1}}, {}, "", false},
    {"TouchFails", {{"touch", 1}}, {}, "", true, false},
    // Neither the service manager nor the watchdog program is stopped.
    {"PkillMissing", {}, {"pkill"}, "", true, true, false, {"service-manager", "watchdog", "wdprog"}},
    {"WatchdogDaemonMissing", {}, {"watchdog"}, "", true, true, true, {}},
};

class FwinstallToolResult : public ::testing::TestWithParam<ToolCase> {};

TEST_P(FwinstallToolResult, OnlyTheDeviceTreeFlashDecidesAnything) {
  E2E_REQUIRE_ROOT();
  const ToolCase& row = GetParam();
  boardsim::BoardSpec spec = InstallSpec();
  spec.failingTools = row.failing;
  spec.missingTools = row.missing;
  spec.collect = {"/etc/upgrade_started"};
  boardsim::BoardRun run = boardsim::RunOnBoard(spec);

  Expected expected = StandardInstall();
  InstallOptions options;
  options.deviceTreeFailure = row.flashFailure;
  options.deviceTreeErased = row.erased;
  const bool flashed = options.deviceTreeFailure.empty();
  if (!flashed) expected.exitStatus = 0;
  Events events = Sequence({PreparedEvents(), {LogEvent(3, std::string("Checking ") + kCandidate + "\n")},
                            InstallEvents(kCandidate, options), FinishEvents("wdprog")});
  // A missing tool leaves only the shell's record (or none when started directly).
  for (const std::string& tool : row.missing) events = Without(events, "run " + tool + " ");
  expected.events = events;
  if (!row.linksMade) {
    std::vector<std::string> lines = ParseLines(StandardEntries());
    std::vector<std::string> extracted = ExtractLines(StandardEntries());
    lines.insert(lines.end(), extracted.begin(), extracted.end());
    std::vector<std::string> stub = StubLines();
    stub[1] = "treecheck-stub: /usr/lib/libsqlite3.so -> (no link)";
    stub[2] = "treecheck-stub: /usr/lib/libsqlite3.so.0 -> (no link)";
    lines.insert(lines.end(), stub.begin(), stub.end());
    expected.stdoutText = JoinLines(lines);
    for (const char* link : {"A /usr/lib/libsqlite3.so", "A /usr/lib/libsqlite3.so.0"})
      expected.changes.erase(std::find(expected.changes.begin(), expected.changes.end(), link));
  }
  bool markerStays = row.markerMade && !(flashed && row.failing.count("rm") == 0);
  if (markerStays) expected.changes.push_back("A /etc/upgrade_started");
  if (!row.markerMade) {
    expected.changes.erase(
        std::find(expected.changes.begin(), expected.changes.end(), "A /tmp/ramdisk/pelo-wait-during-startup"));
  }
  expected.serviceManagerInterrupted = row.serviceManagerInterrupted;
  expected.processesLeft = row.processesLeft;
  ExpectRun(run, expected);
  EXPECT_EQ(!run.Collected("/etc/upgrade_started").empty(), markerStays);
  std::string mtd1;
  ASSERT_TRUE(boardsim::ReadFile(run.Mtd1Image(), mtd1));
  if (!row.erased) {
    EXPECT_TRUE(mtd1 == boardsim::OldFirmwareBytes(0, spec.mtd1Size)) << "written without an erase";
  }
}

INSTANTIATE_TEST_SUITE_P(Tools, FwinstallToolResult, ::testing::ValuesIn(kTools),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- The device-tree flash ----------------------------------------------------

struct DeviceTreeCase {
  const char* what;
  std::function<void(boardsim::BoardSpec&, PackageEntries&)> setUp;
  std::string cause;
  bool erased;  // the erase ran; nandwrite's own record is missing either way
};

// An image larger than /dev/mtd1 is refused before anything is erased, and
// a nandwrite that reports success without having written is found out by
// the read-back. Either way the run ends with status 0, without the success
// line, and the marker stays.
TEST(FwinstallDeviceTree, ARefusedOrUnreadableFlashIsNoSuccess) {
  E2E_REQUIRE_ROOT();
  const DeviceTreeCase cases[] = {
      {"an image larger than the partition",
       [](boardsim::BoardSpec& spec, PackageEntries& entries) {
         entries[5] = PatternBytes(200 * 1024, 5);
         spec.mtd1Size = 128 * 1024;
       },
       "/tmp/kestraA_dtb_image is 204800 bytes, more than the 131072 bytes of /dev/mtd1", false},
      {"a nandwrite that writes nothing",
       [](boardsim::BoardSpec& spec, PackageEntries&) {
         spec.copies.push_back({HostFile("idle-nandwrite", "#!/bin/dash\nexit 0\n", 0755),
                                "/run/boardsim/bin/nandwrite"});
       },
       "/dev/mtd1 does not hold /tmp/kestraA_dtb_image after writing: they differ at byte 0", true},
  };
  for (const DeviceTreeCase& c : cases) {
    SCOPED_TRACE(c.what);
    PackageEntries entries = StandardEntries();
    boardsim::BoardSpec spec = FwinstallSpec();
    c.setUp(spec, entries);
    spec.copies.push_back({HostFile("device-tree-package", BuildPackage(entries)), kPackage});
    spec.collect = {"/etc/upgrade_started"};
    boardsim::BoardRun run = boardsim::RunOnBoard(spec);

    Expected expected = StandardInstall();
    expected.exitStatus = 0;
    expected.stdoutText = InstallStdout(entries);
    expected.changes.push_back("A /etc/upgrade_started");
    InstallOptions options;
    options.deviceTreeFailure = c.cause;
    options.deviceTreeFits = c.erased;
    expected.events = Without(Sequence({PreparedEvents(), {LogEvent(3, std::string("Checking ") + kCandidate + "\n")},
                                        InstallEvents(kCandidate, options), FinishEvents("wdprog")}),
                              "run nandwrite ");
    ExpectRun(run, expected);
    EXPECT_FALSE(run.Collected("/etc/upgrade_started").empty());
    std::string mtd1;
    ASSERT_TRUE(boardsim::ReadFile(run.Mtd1Image(), mtd1));
    EXPECT_TRUE(mtd1 == (c.erased ? std::string(spec.mtd1Size, '\xff')
                                  : boardsim::OldFirmwareBytes(0, spec.mtd1Size)));
  }
}

// ---- The file-creation mask ---------------------------------------------------

// New files get 0755 less the mask, a new /var/log 0777 less the mask. A
// target in /tmp is a new file even where one was there before (whoever
// made that one chose its mode); the library that exists is replaced by a
// file of its mode. The mask 021 takes a bit from 0755 and keeps the write
// bit of others, so that a wrong creation mode (0777 for 0755 or the other
// way round) shows.
TEST(FwinstallHandOff, NewFilesAndDirectoriesFollowTheMaskTheLibraryKeepsItsMode) {
  E2E_REQUIRE_ROOT();
  boardsim::BoardSpec spec = InstallSpec();
  spec.command = {"/bin/sh", "-c", std::string("umask 021 && exec ") + kFwinstallOnBoard + " /tmp/wdprog"};
  spec.copies.push_back({HostFile("old-kernel", "old kernel image", 0600), "/tmp/kernel_image"});
  // The library is replaced by a new file, which takes the old one's mode.
  spec.copies.push_back({HostFile("old-library", "old library", 0640), "/usr/lib/libsqlite3.so.0.8.6"});
  spec.removals.push_back("/var/log");
  spec.links.push_back({"/var/log", "/var/volatile/log"});
  for (const char* target : kEntryTargets) spec.collect.push_back(target);
  spec.collect.push_back("/var/log");
  boardsim::BoardRun run = boardsim::RunOnBoard(spec);

  Expected expected = StandardInstall();
  expected.events = Sequence({{CallEvent("sh", {"-c", spec.command[2]})}, expected.events});
  for (const std::string existing : {"/tmp/kernel_image", "/usr/lib/libsqlite3.so.0.8.6"})
    std::replace(expected.changes.begin(), expected.changes.end(), "A " + existing, "M " + existing);
  expected.changes.push_back("M /var/log");
  ExpectRun(run, expected);

  for (size_t i = 0; i < 6; ++i) {
    struct stat status;
    ASSERT_TRUE(CollectedStatus(run, kEntryTargets[i], &status)) << kEntryTargets[i];
    EXPECT_TRUE(S_ISREG(status.st_mode)) << kEntryTargets[i];
    const std::string target = kEntryTargets[i];
    const mode_t wanted = target == "/usr/lib/libsqlite3.so.0.8.6" ? 0640 : 0754;
    EXPECT_EQ(status.st_mode & 07777, wanted) << kEntryTargets[i];
    EXPECT_EQ(CollectedContent(run, kEntryTargets[i]), StandardEntries()[2 + i]) << kEntryTargets[i];
  }
  struct stat varLog;
  ASSERT_TRUE(CollectedStatus(run, "/var/log", &varLog));
  EXPECT_TRUE(S_ISDIR(varLog.st_mode));
  EXPECT_EQ(varLog.st_mode & 07777, 0756u);
}

}  // namespace
}  // namespace norv::e2e::fwinstall_test
