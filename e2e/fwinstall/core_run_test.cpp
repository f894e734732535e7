// The core run of fwinstall: the command line, the parse and the unpacking
// of the upgrade file, and the finish routine with its watchdog program.
#include <sys/stat.h>

#include <unistd.h>

#include <functional>

#include <gtest/gtest.h>

#include "fwinstall_fixture.h"

namespace norv::e2e::fwinstall_test {
namespace {

const char kBadPackage[] = "/tmp/ramdisk/udbad";

TEST(FwinstallCoreRun, WithoutAnArgumentOnlyTheFinishRoutineRuns) {
  E2E_REQUIRE_ROOT();
  boardsim::BoardSpec spec = FwinstallSpec();
  spec.command = {kFwinstallOnBoard};
  boardsim::BoardRun run = boardsim::RunOnBoard(spec);

  Expected expected;
  expected.exitStatus = 0;
  expected.events = Sequence({StartEvents(),
                              {LogEvent(3, std::string(kArgv0) + ": No watchdog provided\n")},
                              FinishEvents("")});
  // No marker; the watchdog program is neither started nor deleted.
  expected.changes = {};
  expected.processesLeft = {"service-manager", "watchdog"};
  ExpectRun(run, expected);
}

TEST(FwinstallCoreRun, NoUpgradeFileInEitherDirectoryStopsAfterTheSearch) {
  E2E_REQUIRE_ROOT();
  boardsim::BoardRun run = boardsim::RunOnBoard(FwinstallSpec());
  ExpectRun(run, StoppedRun(NotFoundEvents({}, {})));
}

// ---- Packages that are found and do not parse ---------------------------

struct ParseFailureCase {
  const char* name;
  // The package bytes, made from the padded entries it starts from.
  std::function<std::string(const PackageEntries&)> makeBytes;
  uint64_t paddedSize;  // size of the package before any cut
  std::string message;  // ErrorMessage() of the reader
  // Standard output of the reader, from the padded entries.
  std::function<std::vector<std::string>(const PackageEntries&)> stdoutLines;
};

void PrintTo(const ParseFailureCase& row, std::ostream* out) { *out << row.name; }

uint64_t TotalData(const PackageEntries& entries) { return PackageSize(entries) - 128 * (entries.size() + 1); }

std::string Flipped(std::string bytes, uint64_t offset) {
  bytes[offset] = static_cast<char>(bytes[offset] ^ 0x01);
  return bytes;
}

std::string ReadLine(uint64_t count, uint64_t total) {
  return "Read " + std::to_string(count) + " bytes: Total " + std::to_string(total);
}

// Lines of a parse that read entries 0 .. n-1 and then the header of entry n.
std::vector<std::string> LinesUpToHeader(const PackageEntries& entries, size_t n, uint64_t total,
                                         bool headerAccepted) {
  std::vector<std::string> lines = ParseLines(entries, n, total);
  lines.push_back(ReadLine(128, EntryHeaderOffset(entries, n) + 128));
  if (headerAccepted) lines.push_back("Bytes to read " + std::to_string(entries[n].size()));
  return lines;
}

const uint64_t kJustFound = kUpgradeSizeThreshold + 1;

const ParseFailureCase kParseFailures[] = {
    {"NotAPackage", [](const PackageEntries&) { return std::string(kJustFound, '\0'); }, kJustFound,
     "Unable to parse header", [](const PackageEntries&) { return std::vector<std::string>{}; }},
    {"OuterHeaderIdentity", [](const PackageEntries& e) { return Flipped(BuildPackage(e), 5); }, kJustFound,
     "Unable to parse header", [](const PackageEntries&) { return std::vector<std::string>{}; }},
    {"OuterHeaderDigest", [](const PackageEntries& e) { return Flipped(BuildPackage(e), 40); }, kJustFound,
     "Unable to parse header", [](const PackageEntries&) { return std::vector<std::string>{}; }},
    {"EntryHeaderIdentity",
     [](const PackageEntries& e) { return Flipped(BuildPackage(e), EntryHeaderOffset(e, 4) + 2); }, kJustFound,
     "Unable to parse inner header",
     [](const PackageEntries& e) { return LinesUpToHeader(e, 4, TotalData(e), false); }},
    {"EntryHeaderDigest",
     [](const PackageEntries& e) { return Flipped(BuildPackage(e), EntryHeaderOffset(e, 3) + 20); }, kJustFound,
     "Header MD5 check failed",
     [](const PackageEntries& e) { return LinesUpToHeader(e, 3, TotalData(e), true); }},
    {"EntryDataDigest",
     [](const PackageEntries& e) { return Flipped(BuildPackage(e), EntryHeaderOffset(e, 6) + 128 + 100); },
     kJustFound, "Header MD5 check failed",
     [](const PackageEntries& e) { return LinesUpToHeader(e, 6, TotalData(e), true); }},
    // Cut inside the data of entry 7 (714 bytes): 500 of them are missing.
    {"CutInsideEntryData", [](const PackageEntries& e) { std::string b = BuildPackage(e); return b.substr(0, b.size() - 500); },
     kJustFound + 500, "Unable to read bytes",
     [](const PackageEntries& e) { return LinesUpToHeader(e, 7, TotalData(e), true); }},
    // Cut 28 bytes into the header of entry 7.
    {"CutInsideEntryHeader",
     [](const PackageEntries& e) { return BuildPackage(e).substr(0, EntryHeaderOffset(e, 7) + 28); },
     kJustFound + 128 - 28 + 714, "Unable to read inner file header",
     [](const PackageEntries& e) {
       std::vector<std::string> lines = ParseLines(e, 7, TotalData(e));
       lines.push_back(ReadLine(28, EntryHeaderOffset(e, 7) + 28));
       return lines;
     }},
    // The outer total is one more than the entries hold: the pass reads on
    // behind the last entry and meets the end of the file.
    {"TotalPastTheEntries",
     [](const PackageEntries& e) {
       fwpkg::PackageHeaderFields header;
       header.totalDataLength = static_cast<uint32_t>(TotalData(e) + 1);
       return BuildPackage(e, header);
     },
     kJustFound, "Unable to read inner file header",
     [](const PackageEntries& e) {
       std::vector<std::string> lines = ParseLines(e, 8, TotalData(e) + 1);
       lines.push_back(ReadLine(0, PackageSize(e)));
       return lines;
     }},
    // Entry 7 claims a million bytes: far past the end of the file.
    {"EntryLongerThanTheFile",
     [](const PackageEntries& e) {
       std::string bytes = BuildPackage(e);
       uint64_t lengthField = EntryHeaderOffset(e, 7) + 12;
       const unsigned char million[4] = {0x00, 0x0f, 0x42, 0x40};
       for (int i = 0; i < 4; ++i) bytes[lengthField + i] = static_cast<char>(million[i]);
       return bytes;
     },
     kJustFound, "Unable to read bytes",
     [](const PackageEntries& e) {
       std::vector<std::string> lines = LinesUpToHeader(e, 7, TotalData(e), false);
       lines.push_back("Bytes to read 1000000");
       return lines;
     }},
};

class FwinstallParseFailure : public ::testing::TestWithParam<ParseFailureCase> {};

TEST_P(FwinstallParseFailure, StopsWithTheReadersMessageAndKeepsThePackage) {
  E2E_REQUIRE_ROOT();
  const ParseFailureCase& row = GetParam();
  PackageEntries entries = PaddedEntries(row.paddedSize);
  std::string bytes = row.makeBytes(entries);
  ASSERT_GT(bytes.size(), kUpgradeSizeThreshold) << "the package must be found";

  boardsim::BoardSpec spec = FwinstallSpec();
  spec.copies.push_back({HostFile("bad-package", bytes), kBadPackage});
  spec.collect = {kBadPackage};
  boardsim::BoardRun run = boardsim::RunOnBoard(spec);

  Expected expected = StoppedRun({LogEvent(3, "Checking /tmp/ramdisk//udbad\n"),
                                  LogEvent(3, "Trying to parse /tmp/ramdisk//udbad\n"),
                                  LogEvent(3, "Unable to parse file: " + row.message + "\n")});
  expected.stdoutText = JoinLines(row.stdoutLines(entries));
  ExpectRun(run, expected);
  EXPECT_EQ(CollectedContent(run, kBadPackage), bytes);
}

INSTANTIATE_TEST_SUITE_P(Corruptions, FwinstallParseFailure, ::testing::ValuesIn(kParseFailures),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Packages that parse and cannot be unpacked -------------------------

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
};

void PrintTo(const ExtractionFailureCase& row, std::ostream* out) { *out << row.name; }

void NoSetUp(boardsim::BoardSpec&) {}

void ExpectLinkTo(const boardsim::BoardRun& run, const std::string& path, const std::string& target) {
  struct stat status;
  ASSERT_TRUE(CollectedStatus(run, path, &status)) << path;
  EXPECT_TRUE(S_ISLNK(status.st_mode)) << path;
  char buffer[256];
  ssize_t n = readlink(run.Collected(path).c_str(), buffer, sizeof buffer);
  EXPECT_EQ(std::string(buffer, n > 0 ? static_cast<size_t>(n) : 0), target);
}

const ExtractionFailureCase kExtractionFailures[] = {
    {"PackageOfFiveEntries", 5, 3, false, "Invalid offset", NoSetUp, {}},
    // A link planted at a target is not followed: its target stays as it was.
    {"LinkAtTheKernelImage", 8, 2, false,
     "Couldn't open extraction file /tmp/kernel_image: error: Too many levels of symbolic links",
     [](boardsim::BoardSpec& spec) {
       spec.files.push_back({"/etc/somefile", "precious\n"});
       spec.links.push_back({"/tmp/kernel_image", "/etc/somefile"});
     },
     {}, 0,
     [](const boardsim::BoardRun& run, const PackageEntries&) {
       ExpectLinkTo(run, "/tmp/kernel_image", "/etc/somefile");
       EXPECT_EQ(CollectedContent(run, "/etc/somefile"), "precious\n");
     }},
    // A dangling link is not followed to create its target either.
    {"DanglingLinkAtTheKestraBImage", 8, 4, false,
     "Couldn't open extraction file /tmp/kestraB_dtb_image: error: Too many levels of symbolic links",
     [](boardsim::BoardSpec& spec) { spec.links.push_back({"/tmp/kestraB_dtb_image", "/etc/planted"}); }, {}, 0,
     [](const boardsim::BoardRun& run, const PackageEntries&) {
       ExpectLinkTo(run, "/tmp/kestraB_dtb_image", "/etc/planted");
       EXPECT_EQ(run.Collected("/etc/planted"), "") << "created through the link";
     }},
    {"DirectoryAtTheDatabase", 8, 5, false, "Couldn't open extraction file /tmp/filesystem.db: error: Is a directory",
     [](boardsim::BoardSpec& spec) { spec.directories.push_back("/tmp/filesystem.db"); }, {}, 0,
     [](const boardsim::BoardRun& run, const PackageEntries&) {
       struct stat status;
       ASSERT_TRUE(CollectedStatus(run, "/tmp/filesystem.db", &status));
       EXPECT_TRUE(S_ISDIR(status.st_mode));
     }},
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
  entries.resize(row.entryCount);
  ASSERT_TRUE(PadTo(&entries, kJustFound));
  const std::string package = "/tmp/ramdisk/udpkg";

  // The watchdog program lies outside /tmp, which may be full.
  boardsim::BoardSpec spec = FwinstallSpec("/opt/wd", "/opt/wd");
  spec.copies.push_back({HostFile("package", BuildPackage(entries)), package});
  row.setUp(spec);
  for (const char* target : kEntryTargets) spec.collect.push_back(target);
  for (const char* other : {"/etc/somefile", "/etc/planted"}) spec.collect.push_back(other);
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

  EXPECT_EQ(CollectedContent(run, package).size(), kJustFound) << "the package stays";
  for (size_t i = 0; i < row.written; ++i) {
    EXPECT_EQ(CollectedContent(run, kEntryTargets[i]), entries[2 + i]) << kEntryTargets[i];
  }
  for (size_t i = row.written + 1; i < 6; ++i) {
    EXPECT_EQ(run.Collected(kEntryTargets[i]), "") << kEntryTargets[i] << " was attempted";
  }
  if (row.checkTarget) row.checkTarget(run, entries);
}

INSTANTIATE_TEST_SUITE_P(Targets, FwinstallExtractionFailure, ::testing::ValuesIn(kExtractionFailures),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- The watchdog program path -----------------------------------------

struct WatchdogCase {
  const char* name;
  std::string argument;        // fwinstall's argument
  std::string installed;       // board path of the recording program ("" none)
  std::string killPattern;     // "" when nothing is to be killed
  bool started;                // its start is recorded
  bool deleted;                // the finish routine deletes it
  bool leftRunning;            // it is still alive at the end
};

void PrintTo(const WatchdogCase& row, std::ostream* out) { *out << row.name; }

const WatchdogCase kWatchdogCases[] = {
    // Characters special to pkill's pattern are escaped.
    {"NameWithADot", "/tmp/wd.x", "/tmp/wd.x", "wd\\.x", true, true, false},
    // The process name is the path without its first five characters.
    {"OutsideTmpWithAFiveCharacterDirectory", "/opt/wd", "/opt/wd", "wd", true, true, false},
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
  expected.changes.pop_back();  // the default watchdog program
  if (row.deleted) expected.changes.push_back("D " + row.installed);
  expected.watchdogStarted = row.started ? row.installed : "";
  if (row.leftRunning) expected.processesLeft.push_back(row.installed.substr(row.installed.rfind('/') + 1));
  ExpectRun(run, expected, row.installed);
}

INSTANTIATE_TEST_SUITE_P(Paths, FwinstallWatchdogPath, ::testing::ValuesIn(kWatchdogCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace norv::e2e::fwinstall_test
