// The search for the upgrade file: "/tmp/ramdisk/" first, then "/tmp/";
// names beginning with "ud"; larger than 26214400 bytes; candidate paths
// cut to 31 characters. Names in /tmp carry the time stamp T ("<T>") so
// that the stale-package removal before the search keeps them.
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/fwinstall/fwinstall_fixture.h"

namespace norv::e2e::fwinstall_test {
namespace {

enum class Package { Standard, ExactlyTheThreshold };

using Pairs = std::vector<std::pair<std::string, std::string>>;

struct SearchCase {
  const char* name;
  std::vector<std::pair<std::string, Package>> packages;  // board path -> package
  Pairs smallFiles;                                       // board path -> content
  Pairs links;                                            // board path -> target
  std::vector<std::string> directories;
  std::vector<std::string> removals;
  std::vector<std::string> ramdiskChecks;  // candidate paths logged, any order
  std::vector<std::string> tmpChecks;      // (not listed when found in the ramdisk)
  std::string found;                       // candidate path installed, "" none
  std::vector<std::string> extraChanges;
  std::vector<std::string> missingChanges;  // standard changes that do not happen
};

void PrintTo(const SearchCase& row, std::ostream* out) { *out << row.name; }

// Names around the cut: "/tmp/ramdisk//" leaves 17 characters of a name in
// the 31-character candidate path, "/tmp//" leaves 25.
const std::string kLongName = "udabcdefghijklmnopqrstuvwxyz";  // 28 characters
const std::string kCutRamdiskPath = "/tmp/ramdisk//" + kLongName.substr(0, 17);
const std::string kCutRamdiskFile = "/tmp/ramdisk/" + kLongName.substr(0, 17);
const std::string kSeventeen = "ud345678901234567";  // fits exactly
// T has seven digits from 2001 to 2106, so "ud<T>" takes nine characters.
const std::string kLongTmpName = "ud<T>-a-long-package-name-1";
const std::string kCutTmpPath = "/tmp//ud<T>-a-long-package-";

const SearchCase kSearches[] = {
    {"ExactlyTheThresholdIsNotFound", {{"/tmp/ramdisk/udexact", Package::ExactlyTheThreshold}}, {}, {}, {}, {},
     {"/tmp/ramdisk//udexact"}, {}, "", {}, {}},
    {"OneByteMoreIsFound", {{"/tmp/ramdisk/udplus", Package::Standard}}, {}, {}, {}, {},
     {"/tmp/ramdisk//udplus"}, {}, "/tmp/ramdisk//udplus", {}, {}},
    {"ExactlyTheThresholdInTmpIsNotFound", {{"/tmp/ud<T>exact", Package::ExactlyTheThreshold}}, {}, {}, {}, {},
     {}, {"/tmp//ud<T>exact"}, "", {}, {}},
    // Links to a big file, so that only the name decides.
    {"PrefixIsCaseSensitive", {{"/tmp/package.bin", Package::Standard}}, {},
     {{"/tmp/ramdisk/Udpkg", "/tmp/package.bin"}, {"/tmp/ramdisk/uDpkg", "/tmp/package.bin"},
      {"/tmp/ramdisk/UDpkg", "/tmp/package.bin"}, {"/tmp/ramdisk/u", "/tmp/package.bin"},
      {"/tmp/UD<T>", "/tmp/package.bin"}, {"/tmp/xud<T>", "/tmp/package.bin"}},
     {}, {}, {}, {}, "", {}, {}},
    {"ExactlyUdIsACandidate", {{"/tmp/ramdisk/ud", Package::Standard}}, {},
     {{"/tmp/ramdisk/Udpkg", "/tmp/ramdisk/ud"}, {"/tmp/ramdisk/u", "/tmp/ramdisk/ud"}}, {}, {},
     {"/tmp/ramdisk//ud"}, {}, "/tmp/ramdisk//ud", {}, {}},
    // The type is not tested: a link to a big file is the upgrade file; the
    // link is deleted after unpacking, its target stays.
    {"LinkToABigFile", {{"/tmp/package.bin", Package::Standard}}, {}, {{"/tmp/ramdisk/udlink", "/tmp/package.bin"}},
     {}, {}, {"/tmp/ramdisk//udlink"}, {}, "/tmp/ramdisk//udlink", {}, {}},
    // When both hold one, /tmp is never listed.
    {"RamdiskBeforeTmp", {{"/tmp/ramdisk/udfirst", Package::Standard}, {"/tmp/ud<T>second", Package::Standard}}, {},
     {}, {}, {}, {"/tmp/ramdisk//udfirst"}, {}, "/tmp/ramdisk//udfirst", {}, {}},
    {"TmpWhenTheRamdiskHasNone", {{"/tmp/ud<T>pkg", Package::Standard}}, {{"/tmp/ramdisk/udsmall", "small"}}, {}, {},
     {}, {"/tmp/ramdisk//udsmall"}, {"/tmp//ud<T>pkg"}, "/tmp//ud<T>pkg", {}, {}},
    // Too small, a directory, a dangling link and a link loop: each is logged
    // and passed over.
    {"SmallAndUnreadableEntriesArePassedOver", {{"/tmp/ud<T>pkg", Package::Standard}},
     {{"/tmp/ramdisk/udsmall", "small"}},
     {{"/tmp/ramdisk/uddangling", "/nonexistent"}, {"/tmp/ramdisk/udloop", "udloop"}},
     {"/tmp/ramdisk/uddir"}, {},
     {"/tmp/ramdisk//udsmall", "/tmp/ramdisk//uddangling", "/tmp/ramdisk//udloop", "/tmp/ramdisk//uddir"},
     {"/tmp//ud<T>pkg"}, "/tmp//ud<T>pkg", {}, {}},
    // Without a ramdisk nothing is logged for it (and the start-up wait
    // file cannot be made).
    {"MissingRamdisk", {{"/tmp/ud<T>pkg", Package::Standard}}, {}, {}, {}, {"/tmp/ramdisk"}, {}, {"/tmp//ud<T>pkg"},
     "/tmp//ud<T>pkg", {}, {"A /tmp/ramdisk/pelo-wait-during-startup"}},
    {"SeventeenCharacterRamdiskNameFits", {{"/tmp/ramdisk/" + kSeventeen, Package::Standard}}, {}, {}, {}, {},
     {"/tmp/ramdisk//" + kSeventeen}, {}, "/tmp/ramdisk//" + kSeventeen, {}, {}},
    // A long name is logged and tested under the cut path: the big file
    // behind the long name is never found ...
    {"LongRamdiskNameIsTestedUnderTheCutPath", {{"/tmp/ramdisk/" + kLongName, Package::Standard}}, {}, {}, {}, {},
     {kCutRamdiskPath}, {}, "", {}, {}},
    {"CutPathOfABigFileNamesASmallOne", {{"/tmp/ramdisk/" + kLongName, Package::Standard}},
     {{kCutRamdiskFile, "small"}}, {}, {}, {}, {kCutRamdiskPath, kCutRamdiskPath}, {}, "", {}, {}},
    // ... while a big file at the cut path is found, whichever comes first.
    {"BigFileAtTheCutPathIsFound", {{kCutRamdiskFile, Package::Standard}}, {{"/tmp/ramdisk/" + kLongName, "small"}},
     {}, {}, {}, {kCutRamdiskPath}, {}, kCutRamdiskPath, {}, {}},
    {"LongTmpNameIsTestedUnderTheCutPath", {{"/tmp/" + kLongTmpName, Package::Standard}}, {}, {}, {}, {}, {},
     {kCutTmpPath}, "", {}, {}},
    // A package in /tmp without a time stamp is removed before the search.
    {"StalePackageInTmpIsRemovedFirst", {{"/tmp/udold-package", Package::Standard}}, {}, {}, {}, {}, {}, {}, "",
     {"D /tmp/udold-package"}, {}},
};

const std::string& ExactlyTheThresholdPackage() {
  static const std::string path =
      HostFile("exact-package", BuildPackage(PaddedEntries(kUpgradeSizeThreshold)));
  return path;
}

std::vector<std::string> WithTimeStamps(const std::vector<std::string>& texts, uint32_t t) {
  std::vector<std::string> result;
  for (const std::string& text : texts) result.push_back(WithTimeStamp(text, t));
  return result;
}

Events Checks(const std::vector<std::string>& paths) {
  Events events;
  for (const std::string& path : paths) events.push_back(LogEvent(3, "Checking " + path + "\n"));
  return events;
}

boardsim::BoardSpec SearchSpec(const SearchCase& row, uint32_t t) {
  boardsim::BoardSpec spec = FwinstallSpec();
  for (const std::string& path : row.removals) spec.removals.push_back(WithTimeStamp(path, t));
  for (const auto& [path, package] : row.packages) {
    const std::string& host = package == Package::Standard ? StandardPackage() : ExactlyTheThresholdPackage();
    spec.copies.push_back({host, WithTimeStamp(path, t)});
  }
  for (const auto& [path, content] : row.smallFiles) spec.files.push_back({WithTimeStamp(path, t), content});
  for (const auto& [path, target] : row.links) spec.links.push_back({WithTimeStamp(path, t), target});
  for (const std::string& path : row.directories) spec.directories.push_back(WithTimeStamp(path, t));
  return spec;
}

Expected SearchOutcome(const SearchCase& row, uint32_t t) {
  const std::string found = WithTimeStamp(row.found, t);
  Events ramdisk = Checks(WithTimeStamps(row.ramdiskChecks, t));
  Events tmp = Checks(WithTimeStamps(row.tmpChecks, t));
  Expected expected;
  if (found.empty()) {
    expected = StoppedRun(NotFoundEvents(WithTimeStamps(row.ramdiskChecks, t), WithTimeStamps(row.tmpChecks, t)));
  } else if (found.rfind("/tmp/ramdisk/", 0) == 0) {
    expected = CompleteInstall(ramdisk, found);
  } else {
    expected = CompleteInstall(
        Sequence({ramdisk, {LogEvent(3, "Did not find upgrade file in ramdisk\n")}, tmp}), found);
  }
  for (const std::string& change : WithTimeStamps(row.extraChanges, t)) expected.changes.push_back(change);
  for (const std::string& missing : row.missingChanges) {
    expected.changes.erase(std::remove(expected.changes.begin(), expected.changes.end(), missing),
                           expected.changes.end());
  }
  return expected;
}

class FwinstallSearch : public ::testing::TestWithParam<SearchCase> {};

TEST_P(FwinstallSearch, FindsTheUpgradeFile) {
  E2E_REQUIRE_ROOT();
  const SearchCase& row = GetParam();
  uint32_t t = 0;
  boardsim::BoardRun run =
      RunAtStableTimeStamp([&row](uint32_t stamp) { return SearchSpec(row, stamp); }, &t);
  ASSERT_EQ(std::to_string(t).size(), 7u) << "the cut paths assume a seven-digit time stamp";
  ExpectRun(run, SearchOutcome(row, t));
}

INSTANTIATE_TEST_SUITE_P(Rules, FwinstallSearch, ::testing::ValuesIn(kSearches),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace norv::e2e::fwinstall_test
