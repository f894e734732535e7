// The removal of stale packages from /tmp before the search, with the real
// clock: names that begin with "ud" and the digits of T, T-1 or T+1 stay
// (a prefix test), all other "ud" entries directly in /tmp go, whatever
// they are, without following a link out of /tmp.
#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/fwinstall/fwinstall_fixture.h"

namespace norv::e2e::fwinstall_test {
namespace {

enum class Kind { File, DirectoryTree, LinkToOutsideDirectory, LinkToOutsideFile, DanglingLink };

struct StaleEntry {
  std::string path;  // "<T>" stands for the time stamp
  Kind kind;
  bool removed;
};

// T without its last digit: "ud" and a part of T's digits is not T.
const char kTruncatedStamp[] = "<T-truncated>";

const StaleEntry kEntries[] = {
    {"/tmp/ud<T>", Kind::DirectoryTree, false},
    {"/tmp/ud<T-1>", Kind::File, false},
    {"/tmp/ud<T+1>", Kind::File, false},
    {"/tmp/ud<T>123", Kind::File, false},
    {"/tmp/ud<T-1>x", Kind::LinkToOutsideFile, false},
    {"/tmp/ud<T+1>.pkg", Kind::File, false},
    {"/tmp/ud", Kind::File, true},
    {"/tmp/udx", Kind::DirectoryTree, true},
    {"/tmp/ud<T+5>", Kind::DirectoryTree, true},
    {"/tmp/ud<T-2>", Kind::File, true},
    {"/tmp/ud<T+2>", Kind::File, true},
    {std::string("/tmp/ud") + kTruncatedStamp, Kind::File, true},
    {"/tmp/udlink", Kind::LinkToOutsideDirectory, true},
    {"/tmp/udfilelink", Kind::LinkToOutsideFile, true},
    {"/tmp/uddangling", Kind::DanglingLink, true},
    // Not directly in /tmp, or not "ud": never touched.
    {"/tmp/sub/udinner", Kind::File, false},
    {"/tmp/sub/udtree", Kind::DirectoryTree, false},
    {"/tmp/ramdisk/udold", Kind::File, false},
    {"/tmp/Ud<T+5>", Kind::File, false},
    {"/tmp/xud", Kind::File, false},
};

// The link targets outside /tmp, with contents that must survive.
const char kOutsideDirectory[] = "/var/outside";
const char kOutsideFile[] = "/etc/outside-file";

std::string Stamped(const std::string& path, uint32_t t) {
  std::string truncated = std::to_string(t);
  truncated.pop_back();
  std::string result = path;
  size_t at = result.find(kTruncatedStamp);
  if (at != std::string::npos) result.replace(at, sizeof kTruncatedStamp - 1, truncated);
  return WithTimeStamp(result, t);
}

bool DirectlyInTmp(const std::string& path) { return path.rfind('/') == 4; }

boardsim::BoardSpec StaleSpec(uint32_t t) {
  boardsim::BoardSpec spec = FwinstallSpec();
  spec.files.push_back({std::string(kOutsideDirectory) + "/keep/file", "outside\n"});
  spec.files.push_back({kOutsideFile, "outside file\n"});
  for (const StaleEntry& entry : kEntries) {
    const std::string path = Stamped(entry.path, t);
    switch (entry.kind) {
      case Kind::File: spec.files.push_back({path, "small"}); break;
      case Kind::DirectoryTree:
        spec.files.push_back({path + "/file", "in a directory"});
        spec.files.push_back({path + "/sub/deeper", "deeper"});
        spec.directories.push_back(path + "/empty");
        break;
      case Kind::LinkToOutsideDirectory: spec.links.push_back({path, kOutsideDirectory}); break;
      case Kind::LinkToOutsideFile: spec.links.push_back({path, kOutsideFile}); break;
      case Kind::DanglingLink: spec.links.push_back({path, "/nonexistent"}); break;
    }
  }
  spec.collect = {kOutsideDirectory, kOutsideFile};
  return spec;
}

TEST(FwinstallStalePackages, RemovesUdEntriesWithoutANearbyTimeStamp) {
  E2E_REQUIRE_ROOT();
  uint32_t t = 0;
  boardsim::BoardRun run = RunAtStableTimeStamp(StaleSpec, &t);

  std::vector<std::string> ramdiskChecks = {"/tmp/ramdisk//udold"};
  std::vector<std::string> tmpChecks;
  std::vector<std::string> changes = StoppedChanges();
  for (const StaleEntry& entry : kEntries) {
    const std::string path = Stamped(entry.path, t);
    if (entry.removed) changes.push_back("D " + path);
    // What stays directly in /tmp under a "ud" name is a search candidate.
    bool candidate = DirectlyInTmp(path) && path.compare(5, 2, "ud") == 0;
    if (candidate && !entry.removed) tmpChecks.push_back("/tmp//" + path.substr(5));
  }
  Expected expected = StoppedRun(NotFoundEvents(ramdiskChecks, tmpChecks));
  expected.changes = changes;
  ExpectRun(run, expected);

  // The links went, their targets and everything in them stayed.
  EXPECT_EQ(CollectedContent(run, std::string(kOutsideDirectory) + "/keep/file"), "outside\n");
  EXPECT_EQ(CollectedContent(run, kOutsideFile), "outside file\n");
}

// Filesystems mounted at or below stale entries: a USB stick at /tmp/udusb
// (another filesystem), a directory of /tmp bound at /tmp/udbind and one
// bound inside the stale /tmp/udold (the same filesystem, another mount).
// Each stays with all its files, and so do the directories that hold one;
// the rest of /tmp/udold goes. The board's shell mounts them, shows their
// files after fwinstall's run and unmounts them again, so that the change
// list also tells what happened to the directories below the mounts.
TEST(FwinstallStalePackages, LeavesMountedFilesystemsAlone) {
  E2E_REQUIRE_ROOT();
  boardsim::BoardSpec spec = FwinstallSpec();
  spec.files = {{"/tmp/udusb/mountpoint-file", "hidden below the stick\n"},
                {"/tmp/keep-bound/file", "bound at /tmp/udbind\n"},
                {"/tmp/keep-inner/file", "bound in /tmp/udold\n"},
                {"/tmp/udold/stale-file", "stale\n"}};
  spec.directories = {"/tmp/udbind", "/tmp/udold/inner"};
  const std::string script = std::string(
                                 "mount -t tmpfs usb /tmp/udusb && echo on the stick > /tmp/udusb/file && "
                                 "mount --bind /tmp/keep-bound /tmp/udbind && "
                                 "mount --bind /tmp/keep-inner /tmp/udold/inner && ") +
                             kFwinstallOnBoard +
                             " /tmp/wdprog; status=$?; "
                             "cat /tmp/udusb/file /tmp/udbind/file /tmp/udold/inner/file; "
                             "ls -A /tmp/udold; umount /tmp/udusb /tmp/udbind /tmp/udold/inner; exit $status";
  spec.command = {"/bin/sh", "-c", script};
  boardsim::BoardRun run = boardsim::RunOnBoard(spec);

  Expected expected =
      StoppedRun(NotFoundEvents({}, {"/tmp//udusb", "/tmp//udbind", "/tmp//udold"}));
  expected.events = Sequence({{CallEvent("sh", {"-c", script})}, expected.events});
  expected.stdoutText = "on the stick\nbound at /tmp/udbind\nbound in /tmp/udold\ninner\n";
  expected.changes.push_back("D /tmp/udold/stale-file");
  ExpectRun(run, expected);
}

}  // namespace
}  // namespace norv::e2e::fwinstall_test
