// Test-only: what the emulated board brings back from a run (busybox
// syslogd's log, the process list, the timings), and what its NAND
// partitions must hold.
#ifndef NORV_EMUBOARD_BOARD_RESULTS_H
#define NORV_EMUBOARD_BOARD_RESULTS_H

#include <cstddef>
#include <ostream>
#include <set>
#include <string>
#include <vector>

namespace norv::emuboard {

// The erase block of the emulated NAND chip (nandsim's 256 MiB Samsung part).
constexpr size_t kEraseBlock = 128 * 1024;

// One record of busybox syslogd's file. syslogd keeps no trailing line end.
struct LogLine {
  std::string tag;
  int priority = -1;
  std::string text;
  bool operator==(const LogLine& other) const {
    return tag == other.tag && priority == other.priority && text == other.text;
  }
};
void PrintTo(const LogLine& line, std::ostream* os);

// Parses the lines "Mmm dd hh:mm:ss HOST FACILITY.LEVEL TAG: TEXT". False,
// with `error`, for a file that cannot be read or a line of another form.
bool ReadSyslog(const std::string& path, std::vector<LogLine>& lines, std::string& error);

// The text as the log file keeps it: without its one trailing line end.
std::string WithoutLineEnd(const std::string& text);

// The lines of fwinstall and treecheck in the log, in order.
bool ReadProgramLog(const std::string& path, std::vector<LogLine>& lines, std::string& error);

// What fwinstall logs up to the parse of the package the board has in
// /tmp/ramdisk/, and what a complete upgrade logs.
std::vector<LogLine> FwinstallStartLog();
std::vector<LogLine> SuccessfulRunLog();

// The lines of a text file, without their line ends; none when it is missing.
std::vector<std::string> ReadLines(const std::string& path);

struct BoardProcess {
  std::string name;       // comm
  std::string arguments;  // the command line, blank-separated
};
// busybox "ps -o pid,comm,args" output, its heading left out.
std::vector<BoardProcess> ReadProcesses(const std::string& path);

// What a partition of `deviceSize` bytes holds after `data` went into its
// good erase blocks from the first on and the rest was left erased: a bad
// block reads as 0xFF and keeps its place.
std::string AroundBadBlocks(const std::string& data, size_t deviceSize,
                            const std::set<size_t>& badBlocks);

// `line` and a line end, over and over, `size` bytes.
std::string RepeatedLine(const std::string& line, size_t size);

// The flattened device tree at the start of a flash image, cut to the size
// its header gives, as a bootloader reads it; empty without an FDT header.
std::string DeviceTreeAt(const std::string& image);

// The numbers on the first line of a file (the board's and the runner's
// timings: seconds, blank-separated); none when it is missing.
std::vector<double> ReadNumbers(const std::string& path);

}  // namespace norv::emuboard

#endif
