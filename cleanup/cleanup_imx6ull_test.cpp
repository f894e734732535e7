/*
 * Runs PerformCleanup against sandbox roots and checks which files it deletes, what it prints and
 * when it sets the enough flag. Except for the full-disk test, the tests go through RunCleanup,
 * which measures the root, derives a requirement from that figure, runs the cleanup and reports
 * the outcome as key and value lines. Those lines become a map, which a test may compare only
 * after REQUIRE_SANDBOX has confirmed the run. The full-disk test builds its own sandbox run
 * because it must fill the root first.
 */
#include "cleanup/cleanup_imx6ull.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <sstream>

#include <gtest/gtest.h>

#include "utils/free_space.h"
#include "utils/test_sandbox.h"

namespace norv::upgrader::cleanup {
namespace {

using sandbox::RunInSandbox;
using sandbox::SandboxResult;
using sandbox::SandboxSetup;

// This list is separate from kUnusedStaticFiles, so a path dropped there shows up here as still
// present. The order matters: a path's index is its position in the reported "present" string.
const std::vector<std::string> kStaticFiles = {
    "/tmp/filesystem.db",
    "/tmp/treecheck",
    "/web/config/ifaces-dmz.asp",
    "/web/config/ifaces-dsl-conn-data-def.asp",
    "/web/config/ifaces-dsl-conn-data-inc.asp",
    "/web/config/ifaces-dsl-conn-data.asp",
    "/web/config/ifaces-dsl.asp",
    "/web/config/ifaces-wan.asp",
    "/web/config/ifaces-wls-csd.asp",
    "/web/config/ifaces-wls-pin.asp",
    "/web/config/ifaces-wls-pkt-adv-data.asp",
    "/web/config/ifaces-wls-pkt-adv.asp",
    "/web/config/ifaces-wls-pkt.asp",
    "/web/config/ifaces-wls-sms.asp",
    "/web/config/ifaces-wls.asp",
    "/web/status/ifaces-dsl-data.asp",
    "/web/status/ifaces-dsl.asp",
    "/web/status/ifaces-wls.asp",
    "/usr/etc/bgpd.conf.sample",
    "/usr/etc/bgpd.conf.sample2",
    "/usr/etc/ospfd.conf.sample",
    "/usr/etc/ripd.conf.sample",
    "/usr/etc/zebra.conf.sample",
    "/usr/sbin/ip6tables",
    "/usr/sbin/ip6tables-multi",
    "/usr/sbin/ip6tables-save",
    "/usr/sbin/ip6tables-restore",
};

// Files beside the static ones that the cleanup must never touch.
const std::vector<std::string> kNeighbours = {
    "/tmp/filesystem.db.old",
    "/web/config/ifaces-lan.asp",
    "/usr/etc/bgpd.conf",
    "/usr/sbin/iptables",
};

// All four announcements without a closing line, which is what PerformCleanup prints when no stage
// reaches the requirement.
const char* const kStageLines =
    "Clearing unused static files\n"
    "Clearing unused kernel modules\n"
    "Clearing logs files\n"
    "Clearing extra files\n";

void AddFiles(SandboxSetup& setup, const std::vector<std::string>& paths, size_t bytes) {
  for (const std::string& path : paths) setup.files.emplace_back(path, std::string(bytes, 'd'));
}

// lstat looks at the entry itself, so a link counts as present whatever its target.
bool Present(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

struct CleanupRun {
  SandboxResult sandbox;
  std::map<std::string, std::string> values;
};

// Runs PerformCleanup on the sandbox root with a requirement derived from
// the free space measured just before, and reports what happened.
CleanupRun RunCleanup(const SandboxSetup& setup, std::function<unsigned int(unsigned int)> requirement,
                      bool enoughBefore) {
  CleanupRun run;
  run.sandbox = RunInSandbox(setup, [&] {
    unsigned int before = 0;
    if (!utils::MountFreeSpace("/", before)) return std::string("no measurement");
    // The requirement can only be computed here, because the free space depends on the files
    // already placed in this root.
    CleanupIMX6ULL cleanup(requirement(before));
    bool enough = enoughBefore;
    bool result = cleanup.PerformCleanup(enough);
    unsigned int after = 0;
    utils::MountFreeSpace("/", after);
    std::string present;
    for (const std::string& path : kStaticFiles) present += Present(path) ? "1" : "0";
    std::string neighbours;
    for (const std::string& path : kNeighbours) neighbours += Present(path) ? "1" : "0";
    std::ostringstream report;
    report << "result " << result << "\nenough " << enough << "\nbefore " << before << "\nafter "
           << after << "\nrequired " << cleanup.FreeSpaceRequired() << "\nstored "
           << cleanup.FreeSpace() << "\npresent " << present << "\nneighbours " << neighbours
           << "\n";
    return report.str();
  });
  // Pairs are split at whitespace, so a reported value must be a single word. The text "no
  // measurement" becomes the key "no", and the lookups in the tests then yield empty strings that
  // fail their comparisons.
  std::istringstream lines(run.sandbox.report);
  std::string key, value;
  while (lines >> key >> value) run.values[key] = value;
  return run;
}

// This has to be a macro used directly in a test body, because GTEST_SKIP and ASSERT_TRUE leave
// the function they stand in.
#define REQUIRE_SANDBOX(run)                                              \
  do {                                                                    \
    if ((run).sandbox.unsupported) GTEST_SKIP() << (run).sandbox.error;   \
    ASSERT_TRUE((run).sandbox.ran) << (run).sandbox.error;                \
  } while (0)

// One character for each entry of kStaticFiles; both lengths must follow when that list grows or
// shrinks.
const std::string kAllPresent(27, '1');
const std::string kNonePresent(27, '0');

TEST(PerformCleanupTest, FreeSpaceEqualToTheRequirementIsEnough) {
  SandboxSetup setup;
  AddFiles(setup, kStaticFiles, 100);
  // The requirement is exactly the measured figure, which passes the >= test, so no stage may run
  // and no file may go.
  CleanupRun run = RunCleanup(setup, [](unsigned int free) { return free; }, false);
  REQUIRE_SANDBOX(run);
  // The reference stays valid while later lookups add keys, since inserting into a std::map does
  // not move its elements.
  const std::string& free = run.values["before"];
  EXPECT_EQ(run.sandbox.stdoutText,
            "Enough space existed without needing to clear files\n"
            "FreeSpace: " + free + "\n"
            "Required: " + free + "\n");
  EXPECT_EQ(run.values["result"], "1");
  EXPECT_EQ(run.values["enough"], "1");
  EXPECT_EQ(run.values["present"], kAllPresent);
}

TEST(PerformCleanupTest, ZeroRequirementIsMetOnAFullDisk) {
  SandboxSetup setup;
  setup.rootBytes = 1u << 20;
  SandboxResult result = RunInSandbox(setup, [] {
    // Fill the root to its last page.
    int fd = open("/filler", O_WRONLY | O_CREAT, 0644);
    std::string page(4096, 'f');
    // A short write keeps the loop going; it ends at the first write that stores nothing.
    while (write(fd, page.data(), page.size()) > 0) {
    }
    close(fd);
    // Preset to 1, so that a reported 0 can only come from the measurement.
    unsigned int free = 1;
    utils::MountFreeSpace("/", free);
    CleanupIMX6ULL cleanup(0);
    bool needed = true;
    bool required = cleanup.RequireCleanup(needed);
    bool enough = false;
    cleanup.PerformCleanup(enough);
    return std::to_string(free) + " " + std::to_string(required) + std::to_string(needed) +
           std::to_string(enough);
  });
  if (result.unsupported) GTEST_SKIP() << result.error;
  ASSERT_TRUE(result.ran) << result.error;
  // Read as 0 bytes free, RequireCleanup succeeded, cleanup not needed, enough set.
  EXPECT_EQ(result.report, "0 101");
  EXPECT_EQ(result.stdoutText,
            "Enough space existed without needing to clear files\n"
            "FreeSpace: 0\n"
            "Required: 0\n");
}

TEST(PerformCleanupTest, StageOneFreesEnough) {
  SandboxSetup setup;
  // 27 files of 64 KiB hold 1728 KiB, more than the extra 1 MiB required below, so the first stage
  // is sufficient alone.
  AddFiles(setup, kStaticFiles, 64 << 10);
  AddFiles(setup, kNeighbours, 64 << 10);
  CleanupRun run = RunCleanup(setup, [](unsigned int free) { return free + (1u << 20); }, false);
  REQUIRE_SANDBOX(run);
  EXPECT_EQ(run.sandbox.stdoutText,
            "Clearing unused static files\n"
            "Enough space created after clearing static files\n"
            "FreeSpace: " + run.values["after"] + "\n"
            "Required: " + run.values["required"] + "\n");
  EXPECT_EQ(run.values["stored"], run.values["after"]);
  EXPECT_EQ(run.values["enough"], "1");
  EXPECT_EQ(run.values["present"], kNonePresent);
  EXPECT_EQ(run.values["neighbours"], "1111");
}

// The requirement is one byte above the free space and there is nothing to delete. PerformCleanup
// still returns true and writes the flag only on success, so both presets must come back
// unchanged.
TEST(PerformCleanupTest, NothingSufficesLeavesTheFlagUntouched) {
  for (bool flag : {false, true}) {
    SCOPED_TRACE(flag);
    SandboxSetup setup;  // none of the static files exists
    AddFiles(setup, kNeighbours, 100);
    CleanupRun run = RunCleanup(setup, [](unsigned int free) { return free + 1; }, flag);
    REQUIRE_SANDBOX(run);
    EXPECT_EQ(run.sandbox.stdoutText, kStageLines);
    EXPECT_EQ(run.values["result"], "1");
    EXPECT_EQ(run.values["enough"], flag ? "1" : "0");
    EXPECT_EQ(run.values["neighbours"], "1111");
  }
}

TEST(PerformCleanupTest, StageOneDeletesWhatItCanEvenWhenNotEnough) {
  SandboxSetup setup;
  std::vector<std::string> files;
  for (const std::string& path : kStaticFiles) {
    // These two names are left out because they are created below as a directory and a link.
    if (path != "/tmp/treecheck" && path != "/usr/sbin/ip6tables") files.push_back(path);
  }
  AddFiles(setup, files, 4096);
  AddFiles(setup, kNeighbours, 100);
  // A directory cannot be unlinked, and a link goes without its target.
  setup.directories.push_back("/tmp/treecheck");
  setup.links.emplace_back("/usr/sbin/ip6tables", "iptables");
  // 64 MiB more is out of reach: the 25 regular files hold only 25 * 4096 bytes, or 100 KiB.
  CleanupRun run = RunCleanup(setup, [](unsigned int free) { return free + (64u << 20); }, false);
  REQUIRE_SANDBOX(run);
  EXPECT_EQ(run.sandbox.stdoutText, kStageLines);
  EXPECT_EQ(run.values["enough"], "0");
  std::string expected = kNonePresent;
  expected[1] = '1';  // the directory /tmp/treecheck
  EXPECT_EQ(run.values["present"], expected);
  // The last digit is /usr/sbin/iptables, the target of the deleted link.
  EXPECT_EQ(run.values["neighbours"], "1111");
}

}  // namespace
}  // namespace norv::upgrader::cleanup
