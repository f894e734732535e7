// treecheck on the board: the kernel modules are in place before the kernel
// partition is touched, and a program that is running is replaced.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "e2e/support/board_events.h"
#include "e2e/treecheck/treecheck_board.h"
#include "utils/test_temp_dir.h"

namespace norv::treecheck_e2e {
namespace {

using validatortest::FsDatabase;

// 6145 bytes: an odd length is no multiple of any even page size, so nandwrite has to pad the
// tail, which is what its -p is for.
const std::string kKernel(2048 * 3 + 1, 'z');
const char kModules[] = "/lib/modules/9.9-e2e";

// Returns 0 when lstat fails, so a caller must rule out 0 before comparing: a missing file would
// otherwise count as very old.
uint64_t ModifiedNs(const std::string& path) {
  struct stat status;
  if (lstat(path.c_str(), &status) != 0) return 0;
  // The cast comes before the multiplication so that the product is 64 bits wide whatever the size
  // of time_t: 2 s and 5 ns give 2000000005.
  return static_cast<uint64_t>(status.st_mtim.tv_sec) * 1000000000u +
         static_cast<uint64_t>(status.st_mtim.tv_nsec);
}

// The order is checked twice: by the timeline of log records and tool calls, and by comparing the
// modules' modification times with the time of the erase call.
TEST(TreecheckOrder, KernelModulesAreWrittenBeforeTheKernelPartitionIsErased) {
  E2E_REQUIRE_ROOT();
  const std::string module = std::string(kModules) + "/kernel/e2e.ko";
  const std::string dep = std::string(kModules) + "/modules.dep";
  testutil::TempDir dir;
  {
    // The block ends the life of the FsDatabase before the board is given the file.
    FsDatabase database(dir / "fs.db");
    database.AddDirectory("/lib/modules", 0755);
    database.AddDirectory(kModules, 0755);
    database.AddDirectory(std::string(kModules) + "/kernel", 0755);
    // Listed first, written last: only the modules go before the kernel.
    database.AddFile("/etc/e2e-before.conf", 0644, "written after the kernel\n");
    database.AddFile(module, 0644, validatortest::PseudoRandom(20000, 3));
    database.AddFile(dep, 0644, "kernel/e2e.ko:\n");
    // Not below the prefix: the test is on exact, case-sensitive bytes.
    database.AddFile("/etc/lib/modules/e2e", 0600, "not a module\n");
    database.AddDirectory("/etc/lib", 0755);
  }
  boardsim::BoardSpec spec = TreecheckSpec(dir / "fs.db", kKernel);
  // The database has no row for this directory, only for /etc/lib, so the board has to bring it
  // along for the file below it.
  spec.directories.push_back("/etc/lib/modules");
  spec.collect = {kModules, "/etc/e2e-before.conf"};
  boardsim::BoardRun run = boardsim::RunOnBoard(spec);
  ASSERT_TRUE(run.ok) << run.error;
  EXPECT_EQ(run.exitStatus, 0);
  // The shell and the flash_eraseall it starts are recorded as two calls, so the erase shows up
  // twice.
  EXPECT_EQ(e2e::Timeline(run), (e2e::Events{
                                    "log6 FSUpg: V0.0.1: FS Upgrader started\n",
                                    "log6 Beginning filesystem validation\n",
                                    "log6 Beginning filesystem update\n",
                                    "log6 Updated directory structure\n",
                                    "log6 Updated new kernel modules\n",
                                    "run sh -c 'flash_eraseall /dev/mtd0'",
                                    "run flash_eraseall /dev/mtd0",
                                    "run nandwrite -p -m /dev/mtd0 /tmp/kernel_image",
                                    "log6 Updated kernel\n",
                                    "log6 Updated filesystem\n",
                                    "log6 Updated links within filesystem\n",
                                    "log6 Updated system\n",
                                }));
  EXPECT_EQ(OutputLines(run.stdoutText), (std::vector<std::string>{
                                             "/etc/e2e-before.conf requires 25 bytes.",
                                             module + " requires 20000 bytes.",
                                             dep + " requires 15 bytes.",
                                             "/etc/lib/modules/e2e requires 13 bytes.",
                                         }));
  // The file clock is coarse and never ahead, so "written before" holds.
  uint64_t erased = e2e::CallTime(run, e2e::CallEvent("flash_eraseall /dev/mtd0"));
  ASSERT_NE(erased, 0u);
  for (const std::string& path : {module, dep}) {
    uint64_t written = ModifiedNs(run.Collected(path));
    // ModifiedNs gives 0 for a file that was not collected, and 0 would pass the comparison below.
    EXPECT_NE(written, 0u) << path;
    // This relies on the collected copies keeping the modification times they had on the board.
    EXPECT_LE(written, erased) << path;
  }
  EXPECT_EQ(HostFile(run.Collected("/etc/e2e-before.conf")), "written after the kernel\n");
  // EXPECT_TRUE on the comparison keeps a mismatch from printing both binary images.
  EXPECT_TRUE(HostFile(run.Mtd0Image()) == FlashedImage(kKernel, spec.mtd0Size));
}

// Linux refuses to open a running executable for writing (ETXTBSY), so this passes only if the new
// content arrives without writing into the old file.
TEST(TreecheckBusyProgram, ARunningProgramIsReplacedWhileItRuns) {
  E2E_REQUIRE_ROOT();
  const std::string program = "/opt/e2e/prog";
  const std::string content = "#!/bin/sh\necho new program\n";
  testutil::TempDir dir;
  {
    FsDatabase database(dir / "fs.db");
    database.AddDirectory("/opt/e2e", 0755);
    database.AddFile(program, 0755, content);
  }
  boardsim::BoardSpec spec = TreecheckSpec(dir / "fs.db", kKernel);
  // The copy's file name becomes the process name after exec, which is what the script waits for;
  // until then the child still has the shell's name.
  spec.copies.push_back({"/bin/sleep", program});
  // treecheck starts once the program runs (its name in /proc says so).
  // Waiting by opening the program for writing would race with its exec.
  const std::string script = program + " 60 & until read name </proc/$!/comm && [ \"$name\" = prog ]; " +
                             "do :; done; exec /tmp/treecheck /tmp/kernel_image /tmp/filesystem.db";
  // The final exec puts treecheck in the shell's place, so the exit status checked below is
  // treecheck's own.
  spec.command = {"/bin/sh", "-c", script};
  spec.collect = {program};
  // Half of the program's 60 seconds, so it cannot have ended by itself within the limit.
  spec.timeoutSeconds = 30;
  boardsim::BoardRun run = boardsim::RunOnBoard(spec);
  ASSERT_TRUE(run.ok) << run.error;
  EXPECT_EQ(run.exitStatus, 0);
  EXPECT_EQ(TreecheckLog(run), CompleteRunLog());
  // The 27-byte script replaces a larger binary, so there is no growth to report.
  EXPECT_EQ(run.stdoutText, "");
  // The starting shell is recorded like a tool call and comes ahead of the flash calls.
  std::vector<std::string> calls = {"sh -c " + script};
  for (const std::string& line : FlashCallLines()) calls.push_back(line);
  EXPECT_EQ(CallLines(run), calls);
  // Still running the old program after treecheck ended.
  EXPECT_NE(std::find(run.processesLeft.begin(), run.processesLeft.end(), "prog"),
            run.processesLeft.end());
  EXPECT_EQ(HostFile(run.Collected(program)), content);
  EXPECT_EQ(validatortest::ModeOf(run.Collected(program)), 0755u);
}

}  // namespace
}  // namespace norv::treecheck_e2e
