// Upgrade files that parse and cannot be unpacked: the entries before the
// failure are written, the later ones are not attempted, the hand-off does
// not run, and the run reports no success.
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fwinstall_fixture.h"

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

}  // namespace
}  // namespace norv::e2e::fwinstall_test
