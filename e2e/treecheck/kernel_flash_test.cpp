// treecheck on the board: the kernel flash. The erase runs through the shell,
// nandwrite is started directly with the image path as one argument, and the
// partition is read back afterwards. The first step that fails (an image
// larger than the partition, the erase, the write, the read-back) is
// reported instead of "Updated kernel", no later step runs, and the rest of
// the sequence still does.
#include <gtest/gtest.h>
#include <unistd.h>

#include "boardsim/nand_image.h"
#include "e2e/treecheck/treecheck_board.h"
#include "utils/test_temp_dir.h"

namespace norv::treecheck_e2e {
namespace {

using validatortest::FsDatabase;

// 1048576 + 777 = 1049353 bytes: just too large for the 1 MiB partition of one case, and an uneven
// size, so the written image needs padding.
const std::string kKernel = validatortest::PseudoRandom((1u << 20) + 777, 11);
// A file the database lists and the board lacks. It must be written in each case, which shows that
// a failed flash does not stop the run.
const char kAfter[] = "/opt/e2e/after-the-kernel";

// What the whole partition must hold after the run: the padded kernel, 0xFF throughout, or the
// bytes it started with.
enum class Flash { Written, Erased, Untouched };

// `failures` also decides the exit status: empty means 0, anything else 1. `board` may be null
// when the default board will do.
struct FlashCase {
  const char* what;
  std::string kernelPath;
  std::function<void(boardsim::BoardSpec&)> board;
  std::vector<LogRecord> failures;  // logged instead of "Updated kernel"
  std::vector<std::string> calls;
  Flash flash;
};

// With no failures the complete log is returned as it is. Otherwise erase yields the position
// after the removed record, and the failures go in there, so they take its place in the order.
// CompleteRunLog must contain that exact record, as the result of find is erased without a check.
std::vector<LogRecord> LogWithKernelStep(const std::vector<LogRecord>& failures) {
  std::vector<LogRecord> records = CompleteRunLog();
  if (failures.empty()) return records;
  auto kernel = std::find(records.begin(), records.end(), LogRecord{6, "Updated kernel\n"});
  kernel = records.erase(kernel);
  records.insert(kernel, failures.begin(), failures.end());
  return records;
}

// The erase shows up as two calls, the shell and the tool it starts. When flash_eraseall is
// missing, just the shell's line remains.
const char kEraseShell[] = "sh -c flash_eraseall /dev/mtd0";
const char kErase[] = "flash_eraseall /dev/mtd0";
const char kWrite[] = "nandwrite -p -m /dev/mtd0 /tmp/kernel_image";

// A nandwrite stand-in of a shell script, in place of the board's.
void ScriptedNandwrite(boardsim::BoardSpec& spec, const std::string& hostDir,
                       const std::string& script) {
  // The script takes the place of the board's nandwrite and does not record its call, so the cases
  // using it expect the two erase lines and no nandwrite line.
  std::string path = hostDir + "/nandwrite";
  ASSERT_TRUE(WriteHostFile(path, "#!/bin/dash\n" + script, 0755));
  spec.copies.push_back({path, "/run/boardsim/bin/nandwrite"});
}

TEST(TreecheckKernelFlash, WritesThePartitionOrReportsTheFailingTool) {
  E2E_REQUIRE_ROOT();
  // The directory and its database are shared by all cases, while each case gets its own board
  // spec.
  testutil::TempDir dir;
  {
    FsDatabase database(dir / "fs.db");
    database.AddDirectory("/opt/e2e", 0755);
    database.AddFile(kAfter, 0644, "the run went on\n");
  }
  // Split at its spaces, this path would reach nandwrite as several arguments.
  const std::string spaced = "/tmp/kernel dir/new kernel image";
  // Holds a separator, two kinds of command substitution and unpaired quotes. Were a shell to read
  // it, touch would create /tmp/injected, which is looked for after each run.
  const std::string shellish = "/tmp/k;$(touch /tmp/injected) `id` 'x\"";
  const std::string hostDir = dir.path();
  const FlashCase cases[] = {
      {"both tools succeed", kBoardKernel, nullptr, {}, FlashCallLines(), Flash::Written},
      {"an image path with spaces", spaced, nullptr, {}, FlashCallLines(spaced), Flash::Written},
      {"an image path with shell syntax", shellish, nullptr, {}, FlashCallLines(shellish),
       Flash::Written},
      {"a kernel larger than the partition: nothing is erased", kBoardKernel,
       [](boardsim::BoardSpec& s) { s.mtd0Size = 1u << 20; },
       {{3, "Unable to update kernel: /tmp/kernel_image is 1049353 bytes, more than the 1048576 "
            "bytes of /dev/mtd0\n"}},
       {}, Flash::Untouched},
      {"flash_eraseall fails: nothing is written", kBoardKernel,
       [](boardsim::BoardSpec& s) { s.failingTools = {{"flash_eraseall", 3}}; },
       {{3, "Unable to update kernel: flash_eraseall failed with status 3\n"}},
       std::vector<std::string>({kEraseShell, kErase}), Flash::Untouched},
      {"flash_eraseall missing: the shell's 127", kBoardKernel,
       [](boardsim::BoardSpec& s) { s.missingTools = {"flash_eraseall"}; },
       {{3, "Unable to update kernel: flash_eraseall failed with status 127\n"}},
       std::vector<std::string>({kEraseShell}), Flash::Untouched},
      {"nandwrite fails", kBoardKernel,
       [](boardsim::BoardSpec& s) { s.failingTools = {{"nandwrite", 2}}; },
       {{3, "Unable to update kernel: nandwrite failed with status 2\n"}}, FlashCallLines(),
       Flash::Erased},
      {"nandwrite missing", kBoardKernel,
       [](boardsim::BoardSpec& s) { s.missingTools = {"nandwrite"}; },
       {{3, "Unable to update kernel: nandwrite could not be started\n"}},
       std::vector<std::string>({kEraseShell, kErase}), Flash::Erased},
      {"nandwrite killed", kBoardKernel,
       [hostDir](boardsim::BoardSpec& s) { ScriptedNandwrite(s, hostDir, "kill -9 $$\n"); },
       {{3, "Unable to update kernel: nandwrite was killed by signal 9\n"}},
       std::vector<std::string>({kEraseShell, kErase}), Flash::Erased},
      {"nandwrite says it wrote, and wrote nothing: the read-back finds it", kBoardKernel,
       [hostDir](boardsim::BoardSpec& s) { ScriptedNandwrite(s, hostDir, "exit 0\n"); },
       {{3, "Unable to update kernel: /dev/mtd0 does not hold /tmp/kernel_image after writing: "
            "they differ at byte 0\n"}},
       std::vector<std::string>({kEraseShell, kErase}), Flash::Erased},
  };
  for (const FlashCase& c : cases) {
    SCOPED_TRACE(c.what);
    boardsim::BoardSpec spec = TreecheckSpec(dir / "fs.db", kKernel);
    // Replaces the spec's file list, so the kernel lies at this case's path, and the command names
    // the same path.
    spec.files = {{c.kernelPath, kKernel}};
    spec.command = {kBoardTreecheck, c.kernelPath, kBoardDatabase};
    // Runs after the files and the command are set, so a case changes a finished spec; the
    // collected paths are set afterwards and are the same for all cases.
    if (c.board) c.board(spec);
    spec.collect = {kAfter, "/tmp/injected"};
    boardsim::BoardRun run = boardsim::RunOnBoard(spec);
    ASSERT_TRUE(run.ok) << run.error;
    EXPECT_EQ(run.exitStatus, c.failures.empty() ? 0 : 1);
    EXPECT_EQ(TreecheckLog(run), LogWithKernelStep(c.failures));
    EXPECT_EQ(CallLines(run), c.calls);
    // The image path reaches nandwrite as one argument, unchanged.
    for (const boardsim::ToolCall& call : run.calls) {
      // Cases in which nandwrite made no recorded call pass this loop without a comparison.
      if (call.tool != "nandwrite") continue;
      EXPECT_EQ(call.args, (std::vector<std::string>{"-p", "-m", "/dev/mtd0", c.kernelPath}));
    }
    // An empty result means that nothing was collected there, so the path was not run as a
    // command.
    EXPECT_EQ(run.Collected("/tmp/injected"), "");
    EXPECT_EQ(OutputLines(run.stdoutText), std::vector<std::string>{kAfter + std::string(" requires 16 bytes.")});
    EXPECT_EQ(HostFile(run.Collected(kAfter)), "the run went on\n");
    std::string flash = HostFile(run.Mtd0Image());
    // The size is settled first; the comparisons below cover the partition from its first byte to
    // its last.
    ASSERT_EQ(flash.size(), spec.mtd0Size);
    std::string written = FlashedImage(kKernel, spec.mtd0Size);
    switch (c.flash) {
      case Flash::Written:
        EXPECT_TRUE(flash == written) << "kernel padded with 0xFF, 0xFF beyond";
        break;
      case Flash::Erased:
        // Erased NAND reads as 0xFF. This is the state when the erase went through and nandwrite
        // put nothing on the flash.
        EXPECT_TRUE(flash == std::string(spec.mtd0Size, '\xff')) << "erased only";
        break;
      case Flash::Untouched:
        // Expected when the run stopped at the size check or at the erase, before the flash
        // changed.
        EXPECT_TRUE(flash == boardsim::OldFirmwareBytes(0, spec.mtd0Size)) << "untouched";
        break;
    }
  }
}

}  // namespace
}  // namespace norv::treecheck_e2e
