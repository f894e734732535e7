// What another user put at fwinstall's targets in /tmp before the run, as
// uid 1000 (e2e/support/local_user.cpp): a file of their own, a link, a
// FIFO, a directory with things in it. Each is removed without following a
// link, and the target is made anew as fwinstall's own file: the install
// goes through as on a clean board, and nothing a link leads to changes. A
// path that cannot be cleared stops the unpacking with its cause.
#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/fwinstall/fwinstall_fixture.h"
#include "e2e/support/programs.h"

namespace norv::e2e::fwinstall_test {
namespace {

const char kPackage[] = "/tmp/ramdisk/udpkg";
const char kCandidate[] = "/tmp/ramdisk//udpkg";
const char kVictim[] = "/etc/somefile";

std::vector<std::string> TmpTargets() {
  std::vector<std::string> targets;
  for (const char* target : kEntryTargets) {
    if (std::string(target).rfind("/tmp/", 0) == 0) targets.push_back(target);
  }
  return targets;
}

struct PlantCase {
  const char* name;
  // The local user's action for a target path.
  std::string (*action)(const std::string& target);
};

void PrintTo(const PlantCase& row, std::ostream* out) { *out << row.name; }

const PlantCase kPlants[] = {
    {"FileOfAnotherUser", [](const std::string& t) { return "file:" + t; }},
    {"LinkToAFileOfRoot", [](const std::string& t) { return "link:" + t + "=" + kVictim; }},
    // Followed, it would create its target.
    {"DanglingLink", [](const std::string& t) { return "link:" + t + "=/etc/planted-" + t.substr(5); }},
    {"Fifo", [](const std::string& t) { return "fifo:" + t; }},
    // A file, a FIFO, a link to /etc and a directory with a file in it.
    {"DirectoryWithContents", [](const std::string& t) { return "directory:" + t; }},
};

class FwinstallPlantedTarget : public ::testing::TestWithParam<PlantCase> {};

TEST_P(FwinstallPlantedTarget, IsReplacedByAFileOfRootAndTheInstallGoesThrough) {
  E2E_REQUIRE_ROOT();
  boardsim::BoardSpec spec = FwinstallSpec();
  spec.copies.push_back({StandardPackage(), kPackage});
  spec.files.push_back({kVictim, "precious\n"});
  spec.command = {LocalUserProgram()};
  for (const std::string& target : TmpTargets()) spec.command.push_back(GetParam().action(target));
  spec.command.insert(spec.command.end(), {"--", kFwinstallOnBoard, kWatchdogOnBoard});
  for (const char* target : kEntryTargets) spec.collect.push_back(target);
  spec.collect.push_back(kVictim);
  boardsim::BoardRun run = boardsim::RunOnBoard(spec);

  // The change list shows nothing else: no file created through a link.
  ExpectRun(run, CompleteInstall({LogEvent(3, std::string("Checking ") + kCandidate + "\n")}, kCandidate));
  for (size_t i = 0; i < kEntryTargets.size(); ++i) {
    const std::string target = kEntryTargets[i];
    struct stat status;
    ASSERT_TRUE(CollectedStatus(run, target, &status)) << target;
    ASSERT_TRUE(S_ISREG(status.st_mode)) << target;
    EXPECT_EQ(status.st_uid, 0u) << target;
    EXPECT_EQ(status.st_gid, 0u) << target;
    if (target.rfind("/tmp/", 0) == 0) {
      EXPECT_EQ(status.st_mode & 07777, 0755u & ~kBoardUmask) << target;
    }
    EXPECT_TRUE(CollectedContent(run, target) == StandardEntries()[kFirstInstalledEntry + i]) << target;
  }
  EXPECT_EQ(CollectedContent(run, kVictim), "precious\n");
}

INSTANTIATE_TEST_SUITE_P(Kinds, FwinstallPlantedTarget, ::testing::ValuesIn(kPlants),
                         [](const auto& info) { return std::string(info.param.name); });

// A filesystem mounted at the kernel image's path cannot be removed: the
// unpacking stops there with the cause, as any extraction failure does.
TEST(FwinstallPlantedTargets, APathThatCannotBeClearedStopsTheUnpacking) {
  E2E_REQUIRE_ROOT();
  boardsim::BoardSpec spec = FwinstallSpec();
  spec.copies.push_back({StandardPackage(), kPackage});
  const std::string script = std::string("mkdir /tmp/kernel_image && mount -t tmpfs tmpfs /tmp/kernel_image && exec ") +
                             kFwinstallOnBoard + " " + kWatchdogOnBoard;
  spec.command = {"/bin/sh", "-c", script};
  for (const char* target : kEntryTargets) spec.collect.push_back(target);
  boardsim::BoardRun run = boardsim::RunOnBoard(spec);

  Expected expected = StoppedRun(Sequence(
      {{LogEvent(3, std::string("Checking ") + kCandidate + "\n")},
       ExtractionFailureEvents(kCandidate,
                               "Couldn't clear extraction file /tmp/kernel_image: error: Device or resource busy")}));
  expected.events = Sequence({{CallEvent("sh", {"-c", script})}, expected.events});
  std::vector<std::string> lines = ParseLines(StandardEntries());
  std::vector<std::string> extracted = ExtractLines(StandardEntries(), 2);
  lines.insert(lines.end(), extracted.begin(), extracted.end());
  expected.stdoutText = JoinLines(lines);
  // The change list passes mount points over.
  expected.changes.insert(expected.changes.end(), {"A /tmp/treecheck", "A /usr/lib/libsqlite3.so.0.8.6"});
  ExpectRun(run, expected);
  struct stat status;
  ASSERT_TRUE(CollectedStatus(run, "/tmp/kernel_image", &status));
  EXPECT_TRUE(S_ISDIR(status.st_mode));
  for (size_t i = 3; i < kEntryTargets.size(); ++i) {
    EXPECT_EQ(run.Collected(kEntryTargets[i]), "") << kEntryTargets[i] << " was attempted";
  }
}

}  // namespace
}  // namespace norv::e2e::fwinstall_test
