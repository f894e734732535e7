// treecheck on the board: the kernel flash. The erase runs through the shell,
// nandwrite is started directly with the image path as one argument, and a
// tool that fails is reported instead of "Updated kernel" while the rest of
// the sequence still runs.
#include <gtest/gtest.h>
#include <unistd.h>

#include "boardsim/nand_image.h"
#include "e2e/treecheck/treecheck_board.h"
#include "utils/test_temp_dir.h"

namespace norv::treecheck_e2e {
namespace {

using validatortest::FsDatabase;

// 1 MiB and 777 bytes: the odd length fills no whole number of flash pages, so the last page needs
// padding.
const std::string kKernel = validatortest::PseudoRandom((1u << 20) + 777, 11);
// Restoring this file is the work that remains after the kernel step, so its presence shows that a
// failed tool did not stop the run.
const char kAfter[] = "/opt/e2e/after-the-kernel";

// Models writing to NAND without an erase: programming can only turn 1 bits into 0, so 0xF0
// written over 0x3C leaves 0x30. `b` must be at least as long as `a`.
std::string And(const std::string& a, const std::string& b) {
  std::string result = a;
  for (size_t i = 0; i < result.size(); ++i) result[i] = static_cast<char>(a[i] & b[i]);
  return result;
}

// What the partition holds at the end, one value for each combination of erase and write: both
// took effect, only the erase, only the write, or neither.
enum class Flash { Written, Erased, WrittenUnerased, Untouched };

// `board` may be null. It runs after the kernel file and command are set but before `collect` is,
// so a case can change the former while anything it put in `collect` would be replaced.
struct FlashCase {
  const char* what;
  std::string kernelPath;
  std::function<void(boardsim::BoardSpec&)> board;
  std::vector<LogRecord> failures;  // logged instead of "Updated kernel"
  std::vector<std::string> calls;
  Flash flash;
};

// Puts the failures in the very place of the "Updated kernel" record, leaving the records around
// it alone. That record must be in the complete log, since erasing at end() is undefined.
std::vector<LogRecord> LogWithKernelStep(const std::vector<LogRecord>& failures) {
  std::vector<LogRecord> records = CompleteRunLog();
  if (failures.empty()) return records;
  auto kernel = std::find(records.begin(), records.end(), LogRecord{6, "Updated kernel\n"});
  // erase returns the position after the removed record, which is where the failures have to go.
  kernel = records.erase(kernel);
  records.insert(kernel, failures.begin(), failures.end());
  return records;
}

// The erase shows up as two calls, the shell and then the tool it starts. With flash_eraseall
// missing only the shell's line remains, and nandwrite has no shell line because it is started
// directly.
const char kEraseShell[] = "sh -c flash_eraseall /dev/mtd0";
const char kErase[] = "flash_eraseall /dev/mtd0";
const char kWrite[] = "nandwrite -p -m /dev/mtd0 /tmp/kernel_image";

// A nandwrite that ends by SIGKILL before writing anything.
void KilledNandwrite(boardsim::BoardSpec& spec, const std::string& hostDir) {
  // In the script $$ is the shell's own process, so the process started as nandwrite is the one
  // that dies by the signal. Had it killed a child instead, an ordinary exit status would be
  // reported.
  std::string script = hostDir + "/nandwrite";
  ASSERT_TRUE(WriteHostFile(script, "#!/bin/dash\nkill -9 $$\n", 0755));
  spec.copies.push_back({script, "/run/boardsim/bin/nandwrite"});
}

TEST(TreecheckKernelFlash, WritesThePartitionOrReportsTheFailingTool) {
  E2E_REQUIRE_ROOT();
  testutil::TempDir dir;
  {
    // All cases share this one database; each run gets its own board, so the file is missing again
    // at the start of every case.
    FsDatabase database(dir / "fs.db");
    database.AddDirectory("/opt/e2e", 0755);
    database.AddFile(kAfter, 0644, "the run went on\n");
  }
  const std::string spaced = "/tmp/kernel dir/new kernel image";
  // Passed through a shell, this path would run touch and leave /tmp/injected behind, which is
  // checked below. Its slashes also make it a nested path, with a directory named "k;$(touch "
  // below /tmp.
  const std::string shellish = "/tmp/k;$(touch /tmp/injected) `id` 'x\"";
  const std::string hostDir = dir.path();
  const FlashCase cases[] = {
      {"both tools succeed", kBoardKernel, nullptr, {}, FlashCallLines(), Flash::Written},
      {"an image path with spaces", spaced, nullptr, {}, FlashCallLines(spaced), Flash::Written},
      {"an image path with shell syntax", shellish, nullptr, {}, FlashCallLines(shellish),
       Flash::Written},
      {"flash_eraseall fails", kBoardKernel,
       [](boardsim::BoardSpec& s) { s.failingTools = {{"flash_eraseall", 3}}; },
       {{3, "Unable to update kernel: flash_eraseall failed with status 3\n"}},
       FlashCallLines(), Flash::WrittenUnerased},
      {"flash_eraseall missing: the shell's 127", kBoardKernel,
       [](boardsim::BoardSpec& s) { s.missingTools = {"flash_eraseall"}; },
       {{3, "Unable to update kernel: flash_eraseall failed with status 127\n"}},
       std::vector<std::string>({kEraseShell, kWrite}), Flash::WrittenUnerased},
      {"nandwrite fails", kBoardKernel,
       [](boardsim::BoardSpec& s) { s.failingTools = {{"nandwrite", 2}}; },
       {{3, "Unable to update kernel: nandwrite failed with status 2\n"}}, FlashCallLines(),
       Flash::Erased},
      {"nandwrite missing", kBoardKernel,
       [](boardsim::BoardSpec& s) { s.missingTools = {"nandwrite"}; },
       {{3, "Unable to update kernel: nandwrite could not be started\n"}},
       std::vector<std::string>({kEraseShell, kErase}), Flash::Erased},
      {"nandwrite killed", kBoardKernel,
       [hostDir](boardsim::BoardSpec& s) { KilledNandwrite(s, hostDir); },
       {{3, "Unable to update kernel: nandwrite was killed by signal 9\n"}},
       std::vector<std::string>({kEraseShell, kErase}), Flash::Erased},
      {"both fail: both are named, in order", kBoardKernel,
       [](boardsim::BoardSpec& s) { s.failingTools = {{"flash_eraseall", 1}, {"nandwrite", 4}}; },
       {{3, "Unable to update kernel: flash_eraseall failed with status 1\n"},
        {3, "Unable to update kernel: nandwrite failed with status 4\n"}},
       FlashCallLines(), Flash::Untouched},
  };
  for (const FlashCase& c : cases) {
    SCOPED_TRACE(c.what);
    boardsim::BoardSpec spec = TreecheckSpec(dir / "fs.db", kKernel);
    // Replaces the file list, so the kernel lies only at the case's own path; the command has to
    // name that same path.
    spec.files = {{c.kernelPath, kKernel}};
    spec.command = {kBoardTreecheck, c.kernelPath, kBoardDatabase};
    if (c.board) c.board(spec);
    spec.collect = {kAfter, "/tmp/injected"};
    boardsim::BoardRun run = boardsim::RunOnBoard(spec);
    ASSERT_TRUE(run.ok) << run.error;
    // Any failure of a flash tool must give status 1, even though the rest of the repair succeeds.
    EXPECT_EQ(run.exitStatus, c.failures.empty() ? 0 : 1);
    EXPECT_EQ(TreecheckLog(run), LogWithKernelStep(c.failures));
    EXPECT_EQ(CallLines(run), c.calls);
    // The image path reaches nandwrite as one argument, unchanged.
    for (const boardsim::ToolCall& call : run.calls) {
      // A case without a recorded nandwrite call passes this loop untested; the comparison of call
      // lines above settles whether there should be one.
      if (call.tool != "nandwrite") continue;
      EXPECT_EQ(call.args, (std::vector<std::string>{"-p", "-m", "/dev/mtd0", c.kernelPath}));
    }
    EXPECT_EQ(run.Collected("/tmp/injected"), "");
    // The 16 bytes are the 15 characters of the file's text and its newline.
    EXPECT_EQ(OutputLines(run.stdoutText), std::vector<std::string>{kAfter + std::string(" requires 16 bytes.")});
    EXPECT_EQ(HostFile(run.Collected(kAfter)), "the run went on\n");
    std::string flash = HostFile(run.Mtd0Image());
    ASSERT_EQ(flash.size(), spec.mtd0Size);
    std::string written = FlashedImage(kKernel, spec.mtd0Size);
    switch (c.flash) {
      case Flash::Written:
        // Compared with == inside EXPECT_TRUE so that a mismatch prints the short message and not
        // two whole binary images.
        EXPECT_TRUE(flash == written) << "kernel padded with 0xFF, 0xFF beyond";
        break;
      case Flash::Erased:
        EXPECT_TRUE(flash == std::string(spec.mtd0Size, '\xff')) << "erased only";
        break;
      case Flash::WrittenUnerased:
        // The old bytes were never cleared, so the expected image is the AND of the new image with
        // them. Where the new image is 0xFF, the old data shows through unchanged.
        EXPECT_TRUE(flash == And(written, boardsim::OldFirmwareBytes(0, spec.mtd0Size))) << "written onto old data";
        break;
      case Flash::Untouched:
        EXPECT_TRUE(flash == boardsim::OldFirmwareBytes(0, spec.mtd0Size)) << "untouched";
        break;
    }
  }
}

}  // namespace
}  // namespace norv::treecheck_e2e
