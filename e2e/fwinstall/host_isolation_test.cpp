// A run on the board leaves the machine it runs on as it was: what fwinstall
// writes, deletes and links on the board shows only in the run's results.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "boardsim/fs_util.h"
#include "boardsim/run_mounts.h"
#include "e2e/fwinstall/fwinstall_fixture.h"

namespace norv::e2e::fwinstall_test {
namespace {

// What the host has at a path: "absent", or its type, mode and inode.
std::string HostState(const std::string& path) {
  struct stat status;
  if (lstat(path.c_str(), &status) != 0) return "absent";
  return std::to_string(status.st_mode) + " ino " + std::to_string(status.st_ino) + " size " +
         (S_ISDIR(status.st_mode) ? std::string("-") : std::to_string(status.st_size));
}

// Paths that fwinstall writes, deletes or replaces on the board.
const char* const kWatched[] = {
    "/etc/upgrade_started",   "/usr/lib/libsqlite3.so",  "/usr/lib/libsqlite3.so.0",
    "/usr/lib/libsqlite3.so.0.8.6", "/usr/lib",          "/var/log",
    "/tmp/treecheck",         "/tmp/kernel_image",       "/tmp/kestraA_dtb_image",
    "/tmp/kestraB_dtb_image", "/tmp/filesystem.db",      "/tmp/ramdisk",
    "/tmp/wdprog",            "/dev/mtd0",               "/dev/mtd1",
    "/dev/watchdog",          "/usr/bin/fwinstall",      "/sys/kernel/tarnix/board",
};

std::map<std::string, std::string> HostSnapshot() {
  std::map<std::string, std::string> snapshot;
  for (const char* path : kWatched) snapshot[path] = HostState(path);
  return snapshot;
}

std::string HostMounts() {
  std::string mounts;
  boardsim::ReadFile("/proc/self/mountinfo", mounts);
  return mounts;
}

// A new file directly in the host's /tmp with a name that fwinstall's
// stale-package rule deletes: "ud", then no time stamp. Made with O_EXCL
// under a random name, so that nothing already there (a link planted by
// someone else, say) is followed or reused; "" when it cannot be made.
std::string MakeHostStaleCandidate(const std::string& content) {
  std::string path = "/tmp/ud-e2e-host-XXXXXX";
  int fd = mkostemp(path.data(), O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return "";
  bool written = write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
  if (close(fd) != 0 || !written) {
    unlink(path.c_str());
    return "";
  }
  return path;
}

TEST(FwinstallHostIsolation, AFullRunChangesOnlyTheBoard) {
  E2E_REQUIRE_ROOT();
  // A stale-package candidate in the host's /tmp, which the run would
  // delete if it reached the host's /tmp.
  const std::string hostStale = MakeHostStaleCandidate("host file\n");
  ASSERT_FALSE(hostStale.empty()) << "cannot create a file in the host's /tmp";
  struct RemoveAtEnd {
    std::string path;
    ~RemoveAtEnd() { unlink(path.c_str()); }
  } removeAtEnd{hostStale};
  const std::map<std::string, std::string> before = HostSnapshot();
  const std::string mountsBefore = HostMounts();

  boardsim::BoardSpec spec = FwinstallSpec();
  spec.copies.push_back({StandardPackage(), "/tmp/ramdisk/udpkg"});
  spec.files.push_back({"/tmp/udstale", "stale"});
  spec.removals.push_back("/var/log");
  spec.links.push_back({"/var/log", "/var/volatile/log"});
  boardsim::BoardRun run = boardsim::RunOnBoard(spec);
  ASSERT_TRUE(run.ok) << run.error;
  EXPECT_EQ(run.exitStatus, 1);

  // The board did change ...
  for (const char* change : {"A /usr/lib/libsqlite3.so.0.8.6", "A /tmp/treecheck", "D /tmp/udstale", "M /var/log"}) {
    EXPECT_NE(std::find(run.changes.begin(), run.changes.end(), change), run.changes.end()) << change;
  }
  // ... the host did not.
  EXPECT_EQ(HostSnapshot(), before);
  EXPECT_EQ(boardsim::RunMounts(HostMounts(), run.resultDir), boardsim::RunMounts(mountsBefore, run.resultDir));
  std::string content;
  EXPECT_TRUE(boardsim::ReadFile(hostStale, content));
  EXPECT_EQ(content, "host file\n");
}

}  // namespace
}  // namespace norv::e2e::fwinstall_test
