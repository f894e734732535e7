// fwinstall killed with SIGKILL just before each of its file-changing calls
// (the simulator's kill points), then run again on the same board:
// - with the package still in place, the second run ends where an
//   uninterrupted run ends: the same files, flash, messages and processes;
// - once the package is gone (the killed run deleted it, or it was removed
//   before the second run), the second run does no harm: it changes nothing
//   but the marker, the start-up wait file and the watchdog program.
// At every kill point the SQLite library is wholly the old or wholly the
// new one, and so is the record of the firmware version the board runs
// (the board holds a key, the package is signed for a higher version): the
// new version only once the killed run had logged its success. The board's
// state between and after the runs is written by the
// board_state helper; the runs of the boards overlap, as each mostly waits
// in fwinstall's one-second sleep.
#include <algorithm>
#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "boardsim/fs_util.h"
#include "e2e/fwinstall/fwinstall_fixture.h"
#include "e2e/support/board_batches.h"
#include "e2e/fwinstall/signed_packages.h"
#include "e2e/support/programs.h"
#include "upgradeFile/board_contract.h"

namespace norv::e2e::fwinstall_test {
namespace {

const char kPackage[] = "/tmp/ramdisk/udpkg";
const char kLibrary[] = "/usr/lib/libsqlite3.so.0.8.6";
const char kMarker[] = "/etc/upgrade_started";
const char kWaitFile[] = "/tmp/ramdisk/pelo-wait-during-startup";
const char kOldLibrary[] = "OLD SQLITE LIBRARY\n";
const char kRecordDirectory[] = "/etc/fwinstall";
const char* const kRecord = upgradeFile::kInstalledVersionPath;
const char kOldVersion[] = "5\n";
const char kNewVersion[] = "6";
const char* const kStatePaths[] = {kMarker,          "/usr/lib/libsqlite3.so", "/usr/lib/libsqlite3.so.0",
                                   kLibrary,         "/usr/lib/.upgrade-libsqlite3.so.0.8.6",
                                   "/var/log",       "/dev/mtd0",
                                   "/dev/mtd1",      "/tmp",
                                   kRecordDirectory};
// Boards run at the same time; each mostly sleeps.
constexpr size_t kConcurrentBoards = 12;

// Small entries, one write each, except the library (12 writes of the
// extraction's 64 KiB buffer, written beside the old one) and the kernel
// image (4 writes): kill points inside the extraction of a large entry.
// treecheck is a script that succeeds. The package reaches the size of an
// upgrade file with a sparse tail that the board's shell adds and the reader
// never reads.
PackageEntries InterruptionEntries() {
  PackageEntries entries = InstallableEntries("#!/bin/sh\nexit 0\n");
  entries[3] = "SQLITE LIBRARY " + PatternBytes((12u << 16) - 15, 3);
  entries[4] = "KERNEL IMAGE " + PatternBytes((4u << 16) - 13, 4);
  entries[5] = "KESTRA-A DTB " + PatternBytes(900, 5);
  entries[6] = "KESTRA-B DTB " + PatternBytes(800, 6);
  return entries;
}

// Signed for firmware version 6, on a board that runs version 5.
const std::string& PackageFile() {
  static const std::string path =
      HostFile("interruption-package", Signed(BuildPackage(InterruptionEntries()), "release", {"--version", kNewVersion}));
  return path;
}

enum class Second { kNone, kPackageInPlace, kPackageRemoved };

// fwinstall's run number `n` and its exit status in /run/status-N.
std::string Run(int n) {
  return std::string(kFwinstallOnBoard) + " " + kWatchdogOnBoard + "; echo $? > /run/status-" +
         std::to_string(n) + "; ";
}

// The board's state in /run/state-N.
std::string RecordState(int n) {
  std::string script = std::string(E2E_BOARD_STATE) + " /run/state-" + std::to_string(n);
  for (const char* path : kStatePaths) script += std::string(" ") + path;
  return script + "; ";
}

boardsim::BoardSpec InterruptionSpec(Second second, uint64_t killAt) {
  boardsim::BoardSpec spec = FwinstallSpec();
  spec.mtd0Size = 128u << 10;  // the stand-in treecheck leaves it alone
  spec.copies.push_back({PackageFile(), kPackage});
  spec.files.push_back({kLibrary, kOldLibrary});
  spec.files.push_back({std::string(upgradeFile::kTrustedKeyDirectory) + "release.pub", PublicKeyText("release")});
  spec.files.push_back({kRecord, kOldVersion});
  std::string script =
      "truncate -s " + std::to_string(kUpgradeSizeThreshold + 1) + " " + kPackage + " && " + Run(1);
  if (second == Second::kPackageRemoved) script += std::string("rm -f ") + kPackage + "; ";
  script += RecordState(1);
  if (second != Second::kNone) script += Run(2) + RecordState(2);
  spec.command = {"/bin/sh", "-c", script};
  spec.killProgram = kFwinstallOnBoard;
  spec.killAtCall = killAt;
  spec.collect = {"/run/status-1", "/run/state-1", "/run/status-2", "/run/state-2"};
  return spec;
}

using State = std::map<std::string, std::string>;  // path -> what it holds

std::string Held(const State& state, const std::string& path) {
  auto it = state.find(path);
  return it == state.end() ? "(not listed)" : it->second;
}

State ParseState(const std::string& text) {
  State state;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    size_t tab = line.find('\t');
    if (tab != std::string::npos) state[line.substr(0, tab)] = line.substr(tab + 1);
  }
  return state;
}

struct Outcome {
  bool ok = false;
  std::string error;
  bool killed = false;
  uint64_t killedAtCall = 0;
  std::string killedCall;  // "write /tmp/..." style, for messages
  std::vector<uint64_t> callCounts;
  std::string status1, status2;
  State state1, state2;
  std::vector<std::string> firstRunTexts, secondRunTexts;  // system-log texts of each run
  std::vector<std::string> changes, processesLeft;
};

Outcome Observe(const boardsim::BoardSpec& spec) {
  boardsim::BoardRun run = boardsim::RunOnBoard(spec);
  Outcome outcome;
  outcome.ok = run.ok;
  outcome.error = run.error;
  outcome.killed = run.killed;
  outcome.killedAtCall = run.killedAtCall;
  outcome.killedCall = run.killedCall + " " + run.killedArg;
  outcome.callCounts = run.callCounts;
  outcome.status1 = CollectedContent(run, "/run/status-1");
  outcome.status2 = CollectedContent(run, "/run/status-2");
  outcome.state1 = ParseState(CollectedContent(run, "/run/state-1"));
  outcome.state2 = ParseState(CollectedContent(run, "/run/state-2"));
  int runs = 0;
  for (const std::string& text : run.SyslogTexts()) {
    if (text.rfind("Upg: V0.0.1: Beginning upgrade ", 0) == 0) ++runs;
    (runs <= 1 ? outcome.firstRunTexts : outcome.secondRunTexts).push_back(text);
  }
  outcome.changes = run.changes;
  std::sort(outcome.changes.begin(), outcome.changes.end());
  outcome.processesLeft = run.processesLeft;
  std::sort(outcome.processesLeft.begin(), outcome.processesLeft.end());
  return outcome;
}

std::vector<Outcome> ObserveAll(const std::vector<boardsim::BoardSpec>& specs) {
  return ObserveBoards(specs, kConcurrentBoards, Observe);
}

// "" when `after` differs from `before` only as a run without a package may
// change the board: the marker and the start-up wait file made, the
// watchdog program deleted. Else the first other difference.
std::string HarmDone(const State& before, const State& after) {
  State all = before;
  all.insert(after.begin(), after.end());
  for (const auto& entry : all) {
    const std::string& path = entry.first;
    const std::string wasText = Held(before, path);
    const std::string isText = Held(after, path);
    if (path == kMarker || path == kWaitFile) {
      if (isText.rfind("file ", 0) != 0) return path + " is " + isText;
    } else if (path == kWatchdogOnBoard) {
      if (isText != "missing" && isText != "(not listed)") return path + " is " + isText;
    } else if (wasText != isText) {
      return path + " was " + wasText + ", is " + isText;
    }
  }
  return "";
}

// How board_state describes a board file of mode 0644 that holds `content`,
// from a host file.
std::string StateOf(const std::string& content) {
  const std::string file = HostFile("state-probe", content, 0644);
  const std::string out = HostFile("state-probe-state", "");
  std::string output;
  EXPECT_EQ(RunHostProgram({E2E_BOARD_STATE, out, file}, &output), 0) << output;
  std::string text;
  EXPECT_TRUE(boardsim::ReadFile(out, text));
  return ParseState(text)[file];
}

bool Logged(const std::vector<std::string>& texts, const std::string& text) {
  return std::find(texts.begin(), texts.end(), text) != texts.end();
}

TEST(FwinstallInterruption, ASecondRunConvergesOrDoesNoHarmAfterAKillAtEveryCall) {
  E2E_REQUIRE_ROOT();
  // The uninterrupted run: the end state to reach, and the number of calls.
  const Outcome reference = Observe(InterruptionSpec(Second::kNone, 0));
  ASSERT_TRUE(reference.ok) << reference.error;
  ASSERT_EQ(reference.status1, "1\n");
  ASSERT_EQ(reference.callCounts.size(), 1u);
  const uint64_t calls = reference.callCounts[0];
  ASSERT_GT(calls, 50u);
  const std::string newLibrary = reference.state1.at(kLibrary);
  const std::string oldLibrary = StateOf(kOldLibrary);
  ASSERT_NE(newLibrary, oldLibrary);
  const std::string oldRecord = StateOf(kOldVersion);
  const std::string newRecord = StateOf(std::string(kNewVersion) + "\n");
  ASSERT_EQ(Held(reference.state1, kRecord), newRecord);

  std::vector<boardsim::BoardSpec> inPlace, removed;
  for (uint64_t k = 1; k <= calls; ++k) {
    inPlace.push_back(InterruptionSpec(Second::kPackageInPlace, k));
    removed.push_back(InterruptionSpec(Second::kPackageRemoved, k));
  }
  const std::vector<Outcome> withPackage = ObserveAll(inPlace);
  size_t converged = 0, harmlessAfterDeletion = 0, successLogged = 0, newRecords = 0;
  uint64_t lastWithPackage = 0;  // the last point at which the package was still there
  for (const Outcome& o : withPackage) {
    ASSERT_TRUE(o.ok) << o.error;
    const std::string where = "killed at call " + std::to_string(o.killedAtCall) + " (" + o.killedCall + ")";
    ASSERT_TRUE(o.killed) << where;
    EXPECT_EQ(o.status1, "137\n") << where << ": the first run did not end by SIGKILL";
    const std::string library = Held(o.state1, kLibrary);
    EXPECT_TRUE(library == oldLibrary || library == newLibrary) << where << ": the library is " << library;
    const std::string record = Held(o.state1, kRecord);
    const bool succeeded = Logged(o.firstRunTexts, "Successfully upgraded firmware\n");
    EXPECT_TRUE(record == oldRecord || (record == newRecord && succeeded))
        << where << ": the record is " << record << (succeeded ? "" : ", and no success was logged");
    successLogged += succeeded;
    newRecords += record == newRecord;
    if (Held(o.state1, kPackage) != "(not listed)") {
      lastWithPackage = o.killedAtCall;
      EXPECT_EQ(o.status2, "1\n") << where;
      EXPECT_EQ(o.secondRunTexts, reference.firstRunTexts) << where;
      EXPECT_EQ(o.state2, reference.state1) << where;
      EXPECT_EQ(o.changes, reference.changes) << where;
      EXPECT_EQ(o.processesLeft, reference.processesLeft) << where;
      converged += o.status2 == "1\n" && o.secondRunTexts == reference.firstRunTexts &&
                   o.state2 == reference.state1 && o.changes == reference.changes &&
                   o.processesLeft == reference.processesLeft;
    } else {
      EXPECT_EQ(o.status2, "0\n") << where;
      EXPECT_EQ(o.secondRunTexts.back(), "Unable to locate upgrade file\n") << where;
      const std::string harm = HarmDone(o.state1, o.state2);
      EXPECT_EQ(harm, "") << where;
      harmlessAfterDeletion += harm.empty() && o.status2 == "0\n";
    }
  }

  // Where the killed run had not deleted the package, it is removed before
  // the second run. (Beyond that point these boards repeat the ones above.)
  removed.resize(lastWithPackage);
  size_t harmlessAfterRemoval = 0;
  for (const Outcome& o : ObserveAll(removed)) {
    ASSERT_TRUE(o.ok) << o.error;
    const std::string where = "killed at call " + std::to_string(o.killedAtCall) + " (" + o.killedCall + ")";
    EXPECT_EQ(o.status2, "0\n") << where;
    EXPECT_EQ(o.secondRunTexts.back(), "Unable to locate upgrade file\n") << where;
    const std::string harm = HarmDone(o.state1, o.state2);
    EXPECT_EQ(harm, "") << where;
    harmlessAfterRemoval += harm.empty() && o.status2 == "0\n";
  }

  // Which calls the points were, for the record: "write 36, system 11, ...".
  std::map<std::string, int> kinds;
  for (const Outcome& o : withPackage) ++kinds[o.killedCall.substr(0, o.killedCall.find(' '))];
  std::string kindList;
  for (const auto& kind : kinds) kindList += (kindList.empty() ? "" : ", ") + kind.first + " " + std::to_string(kind.second);
  std::printf("kill points before: %s\n", kindList.c_str());
  std::printf("kill points: %llu tried; package in place at %llu of them, converged: %zu; "
              "package deleted by the killed run: %llu, second run harmless: %zu; "
              "package removed before the second run: %zu, harmless: %zu; "
              "success logged before the kill: %zu, new version recorded: %zu\n",
              static_cast<unsigned long long>(calls), static_cast<unsigned long long>(lastWithPackage), converged,
              static_cast<unsigned long long>(calls - lastWithPackage), harmlessAfterDeletion, removed.size(),
              harmlessAfterRemoval, successLogged, newRecords);
  // The kill points reach past the record's rename: some killed runs left
  // the new version, others had logged their success and left the old one.
  EXPECT_GT(newRecords, 0u);
  EXPECT_GT(successLogged, newRecords);
  RecordProperty("kill_points", static_cast<int>(calls));
  RecordProperty("converged", static_cast<int>(converged));
}

}  // namespace
}  // namespace norv::e2e::fwinstall_test
