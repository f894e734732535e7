// The whole upgrade run with a package made by the fwpkg program, as a
// release would be: every message, command and status, the files it
// unpacks, the links, the flash, the marker and the two watchdogs.
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "boardsim/fs_util.h"
#include "e2e/fwinstall/fwinstall_fixture.h"
#include "e2e/support/programs.h"

namespace norv::e2e::fwinstall_test {
namespace {

const char kPackage[] = "/tmp/ramdisk/ud-release.pkg";
const char kCandidate[] = "/tmp/ramdisk//ud-release.pkg";

// Writes each entry to a host file named after what it is and has fwpkg
// pack them in order.
std::string MakePackageWithFwpkg(const PackageEntries& entries) {
  const char* names[] = {"rootfs.payload", "release-notes",     "treecheck",          "libsqlite3.so.0.8.6",
                         "kernel_image",   "kestraA_dtb_image", "kestraB_dtb_image", "filesystem.db"};
  std::vector<std::string> command = {FwpkgProgram(), "create", "-o", HostFile("fwpkg-package", "")};
  for (size_t i = 0; i < entries.size(); ++i) command.push_back(HostFile(names[i], entries[i]));
  command.push_back("--unchecked");  // stand-ins, not the board's programs and images
  std::string output;
  int status = RunHostProgram(command, &output);
  EXPECT_EQ(status, 0) << output;
  return command[3];
}

std::string LinkTarget(const std::string& hostPath) {
  char buffer[256];
  ssize_t n = readlink(hostPath.c_str(), buffer, sizeof buffer);
  return n < 0 ? std::string() : std::string(buffer, static_cast<size_t>(n));
}

TEST(FwinstallFwpkgPackage, InstallsAReleaseOnAKestraBBoard) {
  E2E_REQUIRE_ROOT();
  // A 25 MiB payload takes the package past the size an upgrade file must
  // exceed; the entries behind it are what fwinstall installs.
  PackageEntries entries = InstallableEntries(TreecheckStubBytes());
  entries[0] = PatternBytes(25u << 20, 9);
  const std::string package = MakePackageWithFwpkg(entries);
  struct stat packageStatus;
  ASSERT_EQ(stat(package.c_str(), &packageStatus), 0);
  ASSERT_EQ(static_cast<uint64_t>(packageStatus.st_size), PackageSize(entries));

  boardsim::BoardSpec spec = FwinstallSpec();
  spec.boardText = "32\n";
  spec.copies.push_back({package, kPackage});
  for (const char* target : kEntryTargets) spec.collect.push_back(target);
  for (const char* other : {"/usr/lib/libsqlite3.so", "/usr/lib/libsqlite3.so.0", "/etc/upgrade_started",
                            kWatchdogOnBoard, kPackage, "/tmp/ramdisk/pelo-wait-during-startup"}) {
    spec.collect.push_back(other);
  }
  boardsim::BoardRun run = boardsim::RunOnBoard(spec);

  Expected expected;
  expected.exitStatus = 1;
  InstallOptions kestraB;
  kestraB.boardType = 32;
  expected.events = Sequence({
      {LogEvent(3, "Upg: V0.0.1: Beginning upgrade /usr/bin/fwinstall\n")},  // argv[0]
      ShellEvents("touch /etc/upgrade_started"),
      ShellEvents("touch /tmp/ramdisk/pelo-wait-during-startup"),
      ShellEvents("pkill -SIGINT service-manager"),
      {LogEvent(3, std::string("Checking ") + kCandidate + "\n")},
      InstallEvents(kCandidate, kestraB),
      {CallEvent("pkill", {"-9", "-x", "--", "wdprog"})},
      ShellEvents("watchdog /dev/watchdog -T 5"),
  });
  expected.stdoutText = InstallStdout(entries);
  expected.changes = InstallChanges(kPackage);
  expected.processesLeft = {"watchdog"};  // the daemon goes on; the watchdog program was killed
  expected.watchdogStarted = kWatchdogOnBoard;
  expected.serviceManagerInterrupted = true;
  ExpectRun(run, expected);
  EXPECT_EQ(run.stderrText, "");

  // Entries 2 to 7 at their targets, byte for byte, new files 0755 less the mask.
  for (size_t i = 0; i < 6; ++i) {
    struct stat status;
    ASSERT_TRUE(CollectedStatus(run, kEntryTargets[i], &status)) << kEntryTargets[i];
    EXPECT_TRUE(S_ISREG(status.st_mode)) << kEntryTargets[i];
    EXPECT_EQ(status.st_mode & 07777, 0755u & ~kBoardUmask) << kEntryTargets[i];
    EXPECT_TRUE(CollectedContent(run, kEntryTargets[i]) == entries[2 + i]) << kEntryTargets[i];
  }
  // Relative links to the unpacked library.
  EXPECT_EQ(LinkTarget(run.Collected("/usr/lib/libsqlite3.so")), "libsqlite3.so.0.8.6");
  EXPECT_EQ(LinkTarget(run.Collected("/usr/lib/libsqlite3.so.0")), "libsqlite3.so.0.8.6");
  // The package, the marker and the watchdog program are gone; the start-up
  // wait file stays.
  EXPECT_EQ(run.Collected(kPackage), "");
  EXPECT_EQ(run.Collected("/etc/upgrade_started"), "");
  EXPECT_EQ(run.Collected(kWatchdogOnBoard), "");
  EXPECT_NE(run.Collected("/tmp/ramdisk/pelo-wait-during-startup"), "");

  std::string mtd0, mtd1;
  ASSERT_TRUE(boardsim::ReadFile(run.Mtd0Image(), mtd0));
  ASSERT_TRUE(boardsim::ReadFile(run.Mtd1Image(), mtd1));
  EXPECT_TRUE(mtd1 == FlashedDeviceTree(entries[6])) << "/dev/mtd1 does not hold the kestraB device tree";
  EXPECT_TRUE(mtd0 == FreshMtd0()) << "/dev/mtd0 changed";
}

}  // namespace
}  // namespace norv::e2e::fwinstall_test
