// The whole upgrade on the emulated i.MX6ULL board: Debian's armhf kernel in
// QEMU, real NAND (nandsim) and the real MTD tools, the cross-built fwinstall
// installing the sample firmware's package from /tmp/ramdisk/. Afterwards the
// system log, the root filesystem and both partitions are read back, and the
// kernel and device tree read back from NAND must boot a fresh board.
//
// Needs the board that emuboard/prepare.sh made, named by NORV_EMUBOARD_WORK;
// scripts/emulated-board.sh sets it up and runs this test.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "e2e/support/fwinstall_board.h"
#include "e2e/support/programs.h"
#include "e2e/treecheck/tree_compare.h"
#include "e2e/treecheck/treecheck_board.h"
#include "emuboard/board_results.h"
#include "upgrader/treecheck_outcome.h"

namespace norv::emuboard {
namespace {

using treecheck_e2e::DatabaseRows;
using treecheck_e2e::HostFile;

// nandsim's parts=64,8 on the board, and the old contents its /init writes.
struct Partition {
  const char* name;
  size_t firstBlock;  // of the chip
  size_t blocks;
  const char* oldLine;
  size_t Size() const { return blocks * kEraseBlock; }
};
const Partition kKernelPartition{"mtd0", 0, 64, "old kernel partition"};
const Partition kDeviceTreePartition{"mtd1", 64, 8, "old device tree partition"};
const char kMarker[] = "/etc/upgrade_started";

std::string WorkPath(const std::string& name) {
  const char* work = std::getenv("NORV_EMUBOARD_WORK");
  return std::string(work ? work : "") + "/" + name;
}

std::string Script(const char* name) { return std::string(EMUBOARD_SCRIPTS) + "/" + name; }

// The scripts show a boot's progress on a terminal; their output goes into
// a pipe here, so they are given the test's own terminal, if it has one.
void ShowBootProgressOnTerminal() {
  const char* terminal = isatty(STDERR_FILENO) ? ttyname(STDERR_FILENO) : nullptr;
  if (terminal != nullptr) setenv("EMUBOARD_PROGRESS", terminal, 0);
}

// The end of a boot's console, for a boot that went wrong.
std::string ConsoleEnd(const std::string& dir) {
  std::vector<std::string> lines = ReadLines(dir + "/console.log");
  std::string end = "the end of " + dir + "/console.log:\n";
  for (size_t i = lines.size() > 30 ? lines.size() - 30 : 0; i < lines.size(); ++i) {
    end += lines[i] + "\n";
  }
  return end;
}

struct Board {
  const char* type;
  const char* userland;
  std::set<size_t> badBlocks;  // erase blocks of the chip; mtd0 starts at 0
};

struct UpgradeRun {
  std::string dir;
  bool resultsWritten = false;
  std::string output;

  std::string Result(const std::string& name) const { return dir + "/board/results/" + name; }

  std::string OnBoard(const std::string& path) const { return dir + "/board" + path; }
};

const DatabaseRows& SampleRows() {
  static const DatabaseRows rows = [] {
    DatabaseRows read;
    std::string error;
    EXPECT_TRUE(treecheck_e2e::ReadRows(WorkPath("filesystem.db"), read, error)) << error;
    return read;
  }();
  return rows;
}

// Every path of the database and the upgrade-started marker.
std::string CollectList() {
  const DatabaseRows& rows = SampleRows();
  std::string list = std::string(kMarker) + "\n";
  for (const auto& row : rows.dirs) list += row.path + "\n";
  for (const auto& row : rows.files) list += row.path + "\n";
  for (const auto& row : rows.links) list += row.path + "\n";
  return list;
}

UpgradeRun RunUpgrade(const std::string& name, const Board& board) {
  ShowBootProgressOnTerminal();
  UpgradeRun run;
  run.dir = WorkPath("runs/" + name);
  std::string collect = WorkPath("runs/" + name + ".collect");
  std::error_code error;
  std::filesystem::create_directories(WorkPath("runs"), error);
  EXPECT_FALSE(error) << WorkPath("runs") << ": " << error.message();
  EXPECT_TRUE(e2e::WriteHostFile(collect, CollectList()));
  std::vector<std::string> command = {Script("run-upgrade.sh"), WorkPath(""), run.dir, board.type,
                                      board.userland, "--collect", collect};
  for (size_t block : board.badBlocks) {
    command.insert(command.end(), {"--bad-block", std::to_string(block)});
  }
  run.resultsWritten = e2e::RunHostProgram(command, &run.output) == 0;
  std::printf("%s", run.output.c_str());
  return run;
}

std::vector<LogLine> ProgramLog(const UpgradeRun& run) {
  std::vector<LogLine> programs;
  std::string error;
  EXPECT_TRUE(ReadProgramLog(run.Result("syslog"), programs, error)) << error;
  return programs;
}

bool Running(const UpgradeRun& run, const std::string& name) {
  std::vector<BoardProcess> processes = ReadProcesses(run.Result("processes"));
  return std::any_of(processes.begin(), processes.end(),
                     [&name](const BoardProcess& p) { return p.name == name; });
}

// The bad blocks of the board that lie in the partition, counted from its start.
std::set<size_t> BadBlocksIn(const Partition& partition, const Board& board) {
  std::set<size_t> blocks;
  for (size_t block : board.badBlocks) {
    if (block >= partition.firstBlock && block < partition.firstBlock + partition.blocks) {
      blocks.insert(block - partition.firstBlock);
    }
  }
  return blocks;
}

// What the partition holds after `data` was written from its start.
std::string Flashed(const Partition& partition, const Board& board, const std::string& data) {
  return AroundBadBlocks(data, partition.Size(), BadBlocksIn(partition, board));
}

std::string Dump(const UpgradeRun& run, const Partition& partition, const char* when) {
  return HostFile(run.Result(std::string(partition.name) + "." + when));
}

// Both partitions held their old contents, in every good block, before the run.
void ExpectOldContentsBefore(const UpgradeRun& run, const Board& board) {
  for (const Partition& partition : {kKernelPartition, kDeviceTreePartition}) {
    size_t bad = BadBlocksIn(partition, board).size();
    std::string old = RepeatedLine(partition.oldLine, partition.Size() - bad * kEraseBlock);
    EXPECT_TRUE(Dump(run, partition, "before") == Flashed(partition, board, old))
        << partition.name << " held no old contents before the run";
    EXPECT_EQ(ReadLines(run.Result(std::string(partition.name) + ".bad_blocks")),
              std::vector<std::string>{std::to_string(bad)});
  }
}

bool ExistsOnBoard(const UpgradeRun& run, const std::string& path) {
  struct stat status;
  return lstat(run.OnBoard(path).c_str(), &status) == 0;
}

// Seconds from the `from`-th to the `to`-th number of a timing file; -1 when
// it lacks them.
double Span(const std::string& path, size_t from, size_t to) {
  std::vector<double> numbers = ReadNumbers(path);
  return std::max(from, to) < numbers.size() ? numbers[to] - numbers[from] : -1;
}

void PrintTimes(const std::string& what, const UpgradeRun& run) {
  std::vector<double> boot = ReadNumbers(run.Result("boot.uptime"));
  std::printf(
      "times of %s: /init started after %.1f s of kernel uptime; fwinstall ran %.1f s; flashing "
      "the kernel takes %.2f s, the device tree %.2f s; QEMU ran %.1f s in all\n",
      what.c_str(), boot.empty() ? -1 : boot[0], Span(run.Result("upgrade.uptime"), 0, 1),
      Span(run.Result("flash.uptime"), 0, 1), Span(run.Result("flash.uptime"), 1, 2),
      Span(run.dir + "/qemu.time", 0, 1));
}

void ExpectUpgraded(const UpgradeRun& run, const Board& board) {
  ASSERT_TRUE(run.resultsWritten) << ConsoleEnd(run.dir);
  ExpectOldContentsBefore(run, board);
  EXPECT_EQ(ReadLines(run.Result("fwinstall.status")), std::vector<std::string>{"1"});
  EXPECT_EQ(ProgramLog(run), SuccessfulRunLog());
  EXPECT_EQ(treecheck_e2e::Mismatches(SampleRows(),
                                      [&run](const std::string& path) { return run.OnBoard(path); }),
            std::vector<std::string>());
  EXPECT_FALSE(ExistsOnBoard(run, kMarker)) << "the upgrade-started marker is left";

  std::string kernel = HostFile(WorkPath("zImage"));
  std::string deviceTree = HostFile(WorkPath(std::string("board-") + board.type + ".dtb"));
  ASSERT_FALSE(kernel.empty());
  ASSERT_FALSE(deviceTree.empty());
  EXPECT_TRUE(Dump(run, kKernelPartition, "after") == Flashed(kKernelPartition, board, kernel))
      << "/dev/mtd0 does not hold the kernel, 0xFF after it";
  EXPECT_TRUE(Dump(run, kDeviceTreePartition, "after") ==
              Flashed(kDeviceTreePartition, board, deviceTree))
      << "/dev/mtd1 does not hold the device tree of board type " << board.type;

  EXPECT_EQ(ReadLines(run.Result("records/systemctl")),
            (std::vector<std::string>{"preset-all", "mask user@example.com"}));
  EXPECT_EQ(ReadLines(run.Result("records/service-manager")), std::vector<std::string>{"SIGINT"});
  EXPECT_EQ(ReadLines(run.Result("records/wdog")), std::vector<std::string>{"started"});
  EXPECT_FALSE(Running(run, "wdog"));
  EXPECT_FALSE(Running(run, "service-manager"));
  EXPECT_TRUE(Running(run, "watchdog")) << "no watchdog daemon on /dev/watchdog";
}

// Boots what the upgrade wrote: the kernel partition as it is, the device
// tree as a bootloader takes it from its partition (by the size in its
// header; the whole partition would be more than the kernel maps, as QEMU
// gives a device tree twice its file's size to grow in).
void ExpectBootFromNand(const UpgradeRun& run) {
  std::string deviceTree = DeviceTreeAt(HostFile(run.Result("mtd1.after")));
  ASSERT_FALSE(deviceTree.empty()) << "no device tree at the start of /dev/mtd1";
  std::string dtbFile = run.dir + "/mtd1.dtb";
  ASSERT_TRUE(e2e::WriteHostFile(dtbFile, deviceTree));
  std::string output;
  ShowBootProgressOnTerminal();
  int status = e2e::RunHostProgram({Script("boot-shell.sh"), run.Result("mtd0.after"), dtbFile,
                                    WorkPath("initramfs-busybox.cpio"), run.dir + "/boot"},
                                   &output);
  EXPECT_EQ(status, 0) << "the kernel and device tree read back from NAND did not boot to a shell:\n"
                       << output << ConsoleEnd(run.dir + "/boot");
  std::printf("the kernel and device tree read back from NAND booted to a shell in %.1f s\n",
              Span(run.dir + "/boot/qemu.time", 0, 1));
}

class FullBoard : public testing::TestWithParam<const char*> {};

TEST_P(FullBoard, InstallsTheFirmwareAndBootsWhatItWrote) {
  Board board{GetParam(), "full", {}};
  UpgradeRun run = RunUpgrade(std::string("full-") + board.type, board);
  ExpectUpgraded(run, board);
  PrintTimes(std::string("the upgrade on board type ") + board.type, run);
  if (!HasFatalFailure()) ExpectBootFromNand(run);
}

INSTANTIATE_TEST_SUITE_P(BoardTypes, FullBoard, testing::Values("30", "32"),
                         [](const testing::TestParamInfo<const char*>& info) {
                           return std::string("type") + info.param;
                         });

TEST(EmulatedBoard, WritesTheKernelAroundABadBlock) {
  Board board{"30", "full", {5}};
  UpgradeRun run = RunUpgrade("bad-block", board);
  ExpectUpgraded(run, board);
}

// busybox has no pkill and its ln no -r, and its shell runs its own ln before
// anything on PATH: the SQLite library names are never linked, so treecheck
// cannot start. That must end as a failed upgrade.
TEST(EmulatedBoard, BusyboxOnlyBoardReportsTheFailure) {
  Board board{"30", "busybox", {}};
  UpgradeRun run = RunUpgrade("busybox", board);
  ASSERT_TRUE(run.resultsWritten) << ConsoleEnd(run.dir);
  ExpectOldContentsBefore(run, board);
  std::string errors = HostFile(run.Result("fwinstall.stderr"));
  EXPECT_NE(errors.find("ln: invalid option -- 'r'"), std::string::npos) << errors;
  EXPECT_NE(errors.find("libsqlite3.so.0: cannot open shared object file"), std::string::npos)
      << errors;

  // The shell ends with 127 when the loader lacks a library, which system()
  // reports as 127 << 8.
  std::vector<LogLine> expected = FwinstallStartLog();
  expected.push_back({"fwinstall", 3, WithoutLineEnd(upgrader::TreecheckFailure(127 << 8))});
  EXPECT_EQ(ProgramLog(run), expected);
  EXPECT_EQ(ReadLines(run.Result("fwinstall.status")), std::vector<std::string>{"0"});
  EXPECT_TRUE(ExistsOnBoard(run, kMarker)) << "the upgrade-started marker is gone";
  EXPECT_TRUE(Dump(run, kKernelPartition, "after") == Dump(run, kKernelPartition, "before"))
      << "the kernel partition changed although treecheck never ran";
}

}  // namespace
}  // namespace norv::emuboard
