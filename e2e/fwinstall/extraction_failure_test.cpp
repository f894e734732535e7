// Upgrade files that parse and cannot be unpacked: the entries before the
// failure are written, the later ones are not attempted, the hand-off does
// not run, and the run reports no success.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/fwinstall/fwinstall_fixture.h"
#include "e2e/support/programs.h"

namespace norv::e2e::fwinstall_test {
namespace {

const uint64_t kJustFound = kUpgradeSizeThreshold + 1;

struct ExtractionFailureCase {
  const char* name;
  size_t entryCount;        // entries of the package (8 is complete)
  size_t written;           // entries 2.. written before the failure
  bool failedEntryOpened;   // its "Bytes to extract" line is printed
  std::string message;
  std::function<void(boardsim::BoardSpec&)> setUp;
  std::vector<std::string> extraChanges;
  uint64_t treecheckSize = 0;  // 0: the stand-in; else a filler of this size
  // What the failed target looks like afterwards.
  std::function<void(const boardsim::BoardRun&, const PackageEntries&)> checkTarget = nullptr;
  uint64_t librarySize = 0;  // 0: the short library entry; else a filler of this size
};

void PrintTo(const ExtractionFailureCase& row, std::ostream* out) { *out << row.name; }

void NoSetUp(boardsim::BoardSpec&) {}

const char kLibrary[] = "/usr/lib/libsqlite3.so.0.8.6";
const char kOldLibrary[] = "OLD SQLITE LIBRARY\n";

void OldLibrary(boardsim::BoardSpec& spec) { spec.files.push_back({kLibrary, kOldLibrary}); }

void ExpectOldLibrary(const boardsim::BoardRun& run, const PackageEntries&) {
  EXPECT_EQ(CollectedContent(run, kLibrary), kOldLibrary);
}

// "/" with 29 MiB free once the board is set up: enough for the space
// cleanup's 25 MiB, too little for a library of 40 MiB. What the set-up
// takes (fwinstall and the watchdog program, as built) is measured on a
// board set up alike.
void NearlyFullRoot(boardsim::BoardSpec& spec) {
  OldLibrary(spec);
  boardsim::BoardSpec probe = spec;
  probe.command = {"/bin/sh", "-c", "df -B1 --output=used / | tail -n 1"};
  boardsim::BoardRun run = boardsim::RunOnBoard(probe);
  ASSERT_TRUE(run.ok && run.exited && run.exitStatus == 0) << run.error << run.stderrText;
  spec.rootSize = (std::stoull(run.stdoutText) + (29u << 20)) / 4096 * 4096;
}

// The old library, and every call of fwinstall named in `calls` failing
// with EIO (the simulator's failed calls).
std::function<void(boardsim::BoardSpec&)> OldLibraryAndFailing(std::vector<std::string> calls) {
  return [calls](boardsim::BoardSpec& spec) {
    OldLibrary(spec);
    spec.killProgram = kFwinstallOnBoard;
    spec.failCalls = calls;
    spec.failCallsErrno = EIO;
  };
}

const ExtractionFailureCase kExtractionFailures[] = {
    // Too few entries: refused before anything is written.
    {"PackageOfFiveEntries", 5, 0, false, "Invalid offset", NoSetUp, {}},
    {"PackageOfSevenEntries", 7, 0, false, "Invalid offset", OldLibrary, {}, 0, ExpectOldLibrary},
    // The library is written beside the old one: the old one stays whole
    // and nothing is left beside it.
    {"FullRootAtTheLibrary", 8, 1, true,
     "Couldn't write extraction file /usr/lib/.upgrade-libsqlite3.so.0.8.6: error: No space left on device",
     NearlyFullRoot, {}, 0, ExpectOldLibrary, 40u << 20},
    // The new library cannot be given the old one's mode, or cannot be
    // synced: the old one stays.
    {"ModeOfTheNewLibraryCannotBeSet", 8, 1, true,
     "Couldn't set the mode of extraction file /usr/lib/.upgrade-libsqlite3.so.0.8.6: error: Input/output error",
     OldLibraryAndFailing({"fchmod"}), {}, 0, ExpectOldLibrary},
    {"NewLibraryCannotBeSynced", 8, 1, true,
     "Couldn't write extraction file /usr/lib/.upgrade-libsqlite3.so.0.8.6: error: Input/output error",
     OldLibraryAndFailing({"fsync"}), {}, 0, ExpectOldLibrary},
    // /tmp holds the package and a few pages more: entry 2 does not fit.
    {"FullTmp", 8, 0, true,
     "Couldn't write extraction file /tmp/treecheck: error: No space left on device",
     [](boardsim::BoardSpec& spec) { spec.tmpSize = (kJustFound + 4095) / 4096 * 4096 + 8 * 4096; },
     {"A /tmp/treecheck"}, 1u << 20,
     // What fitted stays: a part of entry 2.
     [](const boardsim::BoardRun& run, const PackageEntries& entries) {
       std::string partial = CollectedContent(run, "/tmp/treecheck");
       EXPECT_GT(partial.size(), 0u);
       EXPECT_LT(partial.size(), entries[2].size());
       EXPECT_EQ(partial, entries[2].substr(0, partial.size()));
     }},
};

class FwinstallExtractionFailure : public ::testing::TestWithParam<ExtractionFailureCase> {};

// Entries before the failure are written, later ones are not attempted; the
// hand-off does not run, the service configuration does; no success message
// and exit status 0, since the run did not go through.
TEST_P(FwinstallExtractionFailure, StopsUnpackingAndReportsNoSuccess) {
  E2E_REQUIRE_ROOT();
  const ExtractionFailureCase& row = GetParam();
  PackageEntries entries = InstallableEntries(TreecheckStubBytes());
  if (row.treecheckSize) entries[2] = PatternBytes(row.treecheckSize, 2);
  if (row.librarySize) entries[3] = PatternBytes(row.librarySize, 3);
  entries.resize(row.entryCount);
  if (PackageSize(entries) < kJustFound) {
    ASSERT_TRUE(PadTo(&entries, kJustFound));
  }
  const std::string package = "/tmp/ramdisk/udpkg";

  // The watchdog program lies outside /tmp, which may be full.
  boardsim::BoardSpec spec = FwinstallSpec("/opt/wd", "/opt/wd");
  spec.copies.push_back({HostFile("package", BuildPackage(entries)), package});
  row.setUp(spec);
  for (const char* target : kEntryTargets) spec.collect.push_back(target);
  spec.collect.push_back(package);
  boardsim::BoardRun run = boardsim::RunOnBoard(spec);

  Expected expected;
  expected.exitStatus = 0;
  expected.events = Sequence({PreparedEvents(), {LogEvent(3, "Checking /tmp/ramdisk//udpkg\n")},
                              ExtractionFailureEvents("/tmp/ramdisk//udpkg", row.message), FinishEvents("wd")});
  std::vector<std::string> lines = ParseLines(entries);
  std::vector<std::string> extracted = ExtractLines(entries, row.written + (row.failedEntryOpened ? 1 : 0));
  lines.insert(lines.end(), extracted.begin(), extracted.end());
  expected.stdoutText = JoinLines(lines);
  expected.changes = StoppedChanges("/opt/wd");
  for (size_t i = 0; i < row.written; ++i) expected.changes.push_back(std::string("A ") + kEntryTargets[i]);
  expected.changes.insert(expected.changes.end(), row.extraChanges.begin(), row.extraChanges.end());
  expected.processesLeft = {"watchdog"};
  expected.watchdogStarted = "/opt/wd";
  expected.serviceManagerInterrupted = true;
  ExpectRun(run, expected, "/opt/wd");

  EXPECT_EQ(CollectedContent(run, package).size(), PackageSize(entries)) << "the package stays";
  for (size_t i = 0; i < row.written; ++i) {
    EXPECT_EQ(CollectedContent(run, kEntryTargets[i]), entries[2 + i]) << kEntryTargets[i];
  }
  for (size_t i = row.written + 1; i < 6; ++i) {
    // An old library is the board's own; checkTarget looks at it.
    if (kEntryTargets[i] == std::string(kLibrary) && CollectedContent(run, kLibrary) == kOldLibrary) continue;
    EXPECT_EQ(run.Collected(kEntryTargets[i]), "") << kEntryTargets[i] << " was attempted";
  }
  if (row.checkTarget) row.checkTarget(run, entries);
}

INSTANTIATE_TEST_SUITE_P(Targets, FwinstallExtractionFailure, ::testing::ValuesIn(kExtractionFailures),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- A package that changes after it was verified -------------------------

struct PackageChangeCase {
  const char* name;
  size_t changedEntry;      // a byte of this entry is flipped ...
  uint64_t offsetInEntry;   // ... at this offset from its header
  const char* how;          // "in-place" or "replace" (an altered copy renamed over it)
  bool oldLibrary;          // the board has a library that must survive
};

void PrintTo(const PackageChangeCase& row, std::ostream* out) { *out << row.name; }

const PackageChangeCase kPackageChanges[] = {
    {"KernelDataInPlace", 4, fwpkg::kHeaderSize + 5000, "in-place", false},
    {"KernelHeaderInPlace", 4, 20, "in-place", false},
    {"KernelDataInAReplacedFile", 4, fwpkg::kHeaderSize + 5000, "replace", false},
    {"LibraryDataInPlace", 3, fwpkg::kHeaderSize + 1000, "in-place", true},
};

class FwinstallPackageChange : public ::testing::TestWithParam<PackageChangeCase> {};

// The package is verified, then one byte of an entry changes while entry 2
// (25 MiB) is being written. The changed entry is not installed: a /tmp
// target is removed, the library stays as it was; nothing after it is
// attempted and the run reports no success.
TEST_P(FwinstallPackageChange, AnEntryThatNoLongerVerifiesIsNotInstalled) {
  E2E_REQUIRE_ROOT();
  const PackageChangeCase& row = GetParam();
  PackageEntries entries = InstallableEntries(TreecheckStubBytes());
  entries[2] = PatternBytes(kUpgradeSizeThreshold, 2);
  const std::string package = "/tmp/ramdisk/udpkg";
  const uint64_t offset = EntryHeaderOffset(entries, row.changedEntry) + row.offsetInEntry;

  boardsim::BoardSpec spec = FwinstallSpec();
  spec.copies.push_back({HostFile("package", BuildPackage(entries)), package});
  if (row.oldLibrary) OldLibrary(spec);
  spec.command = {E2E_PACKAGE_REWRITER, "/tmp/treecheck", std::to_string(entries[2].size()), package,
                  std::to_string(offset), row.how, "--", kFwinstallOnBoard, kWatchdogOnBoard};
  for (const char* target : kEntryTargets) spec.collect.push_back(target);
  boardsim::BoardRun run = boardsim::RunOnBoard(spec);
  ASSERT_TRUE(run.ok) << run.error;
  ASSERT_NE(run.stderrText.find("package-rewriter: in time\n"), std::string::npos) << run.stderrText;

  const size_t written = row.changedEntry - kFirstInstalledEntry;
  Expected expected = StoppedRun(Sequence(
      {{LogEvent(3, "Checking /tmp/ramdisk//udpkg\n")},
       ExtractionFailureEvents("/tmp/ramdisk//udpkg", "Internal file changed after verification")}));
  expected.stdoutText = JoinLines(ParseLines(entries)) + JoinLines(ExtractLines(entries, written + 1));
  expected.changes.push_back("M " + std::string(package));
  for (size_t i = 0; i < written; ++i) expected.changes.push_back(std::string("A ") + kEntryTargets[i]);
  ExpectRun(run, expected);

  for (size_t i = 0; i < written; ++i) {
    EXPECT_TRUE(CollectedContent(run, kEntryTargets[i]) == entries[2 + i]) << kEntryTargets[i];
  }
  for (size_t i = written; i < 6; ++i) {
    if (std::string(kEntryTargets[i]) == kLibrary && row.oldLibrary) continue;
    EXPECT_EQ(run.Collected(kEntryTargets[i]), "") << kEntryTargets[i] << " is there";
  }
  if (row.oldLibrary) {
    EXPECT_EQ(CollectedContent(run, kLibrary), kOldLibrary);
  }
}

INSTANTIATE_TEST_SUITE_P(Changes, FwinstallPackageChange, ::testing::ValuesIn(kPackageChanges),
                         [](const auto& info) { return std::string(info.param.name); });

// The package is swapped for a FIFO that someone holds open for writing
// while entry 2 is written: the next entry cannot be found in it, and the
// unpacking stops there.
TEST(FwinstallPackageSwapped, ForAFifoStopsTheUnpacking) {
  E2E_REQUIRE_ROOT();
  PackageEntries entries = InstallableEntries(TreecheckStubBytes());
  entries[2] = PatternBytes(kUpgradeSizeThreshold, 2);
  const std::string package = "/tmp/ramdisk/udpkg";
  boardsim::BoardSpec spec = FwinstallSpec();
  spec.copies.push_back({HostFile("package", BuildPackage(entries)), package});
  spec.command = {E2E_PACKAGE_REWRITER, "/tmp/treecheck", std::to_string(entries[2].size()), package, "0", "fifo",
                  "--", kFwinstallOnBoard, kWatchdogOnBoard};
  spec.collect = {"/tmp/treecheck"};
  boardsim::BoardRun run = boardsim::RunOnBoard(spec);
  ASSERT_TRUE(run.ok) << run.error;
  ASSERT_NE(run.stderrText.find("package-rewriter: in time\n"), std::string::npos) << run.stderrText;

  Expected expected = StoppedRun(Sequence(
      {{LogEvent(3, "Checking /tmp/ramdisk//udpkg\n")},
       ExtractionFailureEvents("/tmp/ramdisk//udpkg",
                               "Unable to find internal file in /tmp/ramdisk//udpkg: error: Illegal seek")}));
  expected.stdoutText = JoinLines(ParseLines(entries)) + JoinLines(ExtractLines(entries, 1));
  expected.changes.push_back("A /tmp/treecheck");
  expected.changes.push_back("M " + package);
  ExpectRun(run, expected);
  EXPECT_TRUE(CollectedContent(run, "/tmp/treecheck") == entries[2]);
}

}  // namespace
}  // namespace norv::e2e::fwinstall_test
