// The core run of fwinstall: the command line, the search that finds
// nothing, and upgrade files that are found and do not parse.
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/fwinstall/fwinstall_fixture.h"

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

// Positions in a package are 32-bit numbers: a file of 4 GiB or more (here
// the standard package with a sparse tail, made on the board) is refused
// before any of it is read.
TEST(FwinstallCoreRun, PackageOfFourGibibytesIsRefused) {
  E2E_REQUIRE_ROOT();
  boardsim::BoardSpec spec = FwinstallSpec();
  spec.copies.push_back({StandardPackage(), kBadPackage});
  const std::string script =
      std::string("truncate -s 4294967296 ") + kBadPackage + " && exec " + kFwinstallOnBoard + " /tmp/wdprog";
  spec.command = {"/bin/sh", "-c", script};
  boardsim::BoardRun run = boardsim::RunOnBoard(spec);

  Expected expected = StoppedRun({LogEvent(3, "Checking /tmp/ramdisk//udbad\n"),
                                  LogEvent(3, "Trying to parse /tmp/ramdisk//udbad\n"),
                                  LogEvent(3, "Unable to parse file: Upgrade file too large\n")});
  expected.events = Sequence({{CallEvent("sh", {"-c", script})}, expected.events});
  expected.changes.push_back(std::string("M ") + kBadPackage);  // the tail the board's shell added
  ExpectRun(run, expected);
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
  lines.push_back(ReadLine(fwpkg::kHeaderSize, EntryHeaderOffset(entries, n) + fwpkg::kHeaderSize));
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
     [](const PackageEntries& e) { return LinesUpToHeader(e, 4, TotalDataLength(e), false); }},
    {"EntryHeaderDigest",
     [](const PackageEntries& e) { return Flipped(BuildPackage(e), EntryHeaderOffset(e, 3) + 20); }, kJustFound,
     "Header MD5 check failed",
     [](const PackageEntries& e) { return LinesUpToHeader(e, 3, TotalDataLength(e), true); }},
    {"EntryDataDigest",
     [](const PackageEntries& e) { return Flipped(BuildPackage(e), EntryHeaderOffset(e, 6) + fwpkg::kHeaderSize + 100); },
     kJustFound, "Header MD5 check failed",
     [](const PackageEntries& e) { return LinesUpToHeader(e, 6, TotalDataLength(e), true); }},
    // Cut inside the data of entry 7 (714 bytes): 500 of them are missing.
    {"CutInsideEntryData", [](const PackageEntries& e) { std::string b = BuildPackage(e); return b.substr(0, b.size() - 500); },
     kJustFound + 500, "Unable to read bytes",
     [](const PackageEntries& e) { return LinesUpToHeader(e, 7, TotalDataLength(e), true); }},
    // Cut 28 bytes into the header of entry 7.
    {"CutInsideEntryHeader",
     [](const PackageEntries& e) { return BuildPackage(e).substr(0, EntryHeaderOffset(e, 7) + 28); },
     kJustFound + fwpkg::kHeaderSize - 28 + 714, "Unable to read inner file header",
     [](const PackageEntries& e) {
       std::vector<std::string> lines = ParseLines(e, 7, TotalDataLength(e));
       lines.push_back(ReadLine(28, EntryHeaderOffset(e, 7) + 28));
       return lines;
     }},
    // The outer total is one more than the entries hold: the pass reads on
    // behind the last entry and meets the end of the file.
    {"TotalPastTheEntries",
     [](const PackageEntries& e) {
       fwpkg::PackageHeaderFields header;
       header.totalDataLength = static_cast<uint32_t>(TotalDataLength(e) + 1);
       return BuildPackage(e, header);
     },
     kJustFound, "Unable to read inner file header",
     [](const PackageEntries& e) {
       std::vector<std::string> lines = ParseLines(e, 8, TotalDataLength(e) + 1);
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
       std::vector<std::string> lines = LinesUpToHeader(e, 7, TotalDataLength(e), false);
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

}  // namespace
}  // namespace norv::e2e::fwinstall_test
