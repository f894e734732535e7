/*
 * Turns the text files an emulated board leaves behind into values a test can compare, and builds
 * the logs and flash images to compare them with. Log lines pass through ParseRecord into LogLine
 * records, which ReadProgramLog narrows to two tags; FwinstallStartLog and SuccessfulRunLog build
 * the expected side in the same type. The process list and the timings both go through ReadLines.
 * The functions share no mutable state: results come back by value or through the caller's
 * references.
 */
#include "emuboard/board_results.h"

#include <cstdint>
#include <fstream>
#include <sstream>

#include "e2e/support/fwinstall_board.h"
#include "e2e/treecheck/treecheck_board.h"

namespace norv::emuboard {

namespace {

// The package as the board's /init delivers it, found under its name.
const char kCandidatePath[] = "/tmp/ramdisk//ud-norv-2.1.0";

// The position in this table is the syslog priority number, so the order must stay: "err" is 3 and
// "debug" is 7.
const char* const kLevels[] = {"emerg", "alert", "crit", "err", "warn", "notice", "info", "debug"};
const size_t kTimeStampLength = 16;  // "Dec 21 05:19:05 "

int PriorityOfLevel(const std::string& level) {
  for (int priority = 0; priority < 8; ++priority) {
    if (level == kLevels[priority]) return priority;
  }
  return -1;
}

// "HOST FACILITY.LEVEL TAG: TEXT" after the time stamp.
bool ParseRecord(const std::string& line, LogLine& record) {
  if (line.size() < kTimeStampLength) return false;
  std::string rest = line.substr(kTimeStampLength);
  size_t afterHost = rest.find(' ');
  if (afterHost == std::string::npos) return false;
  size_t afterLevel = rest.find(' ', afterHost + 1);
  // A missing level starts this search at the end of the text, so that it finds nothing. In "board
  // user.err fwinstall: Checking: x" the first ": " after the level ends the tag, and the text
  // keeps its own: "Checking: x".
  size_t afterTag = rest.find(": ", afterLevel == std::string::npos ? rest.size() : afterLevel);
  if (afterLevel == std::string::npos || afterTag == std::string::npos) return false;
  std::string facilityLevel = rest.substr(afterHost + 1, afterLevel - afterHost - 1);
  size_t dot = facilityLevel.find('.');
  if (dot == std::string::npos) return false;
  record.priority = PriorityOfLevel(facilityLevel.substr(dot + 1));
  record.tag = rest.substr(afterLevel + 1, afterTag - afterLevel - 1);
  record.text = rest.substr(afterTag + 2);
  return record.priority >= 0;
}

uint32_t BigEndian32(const std::string& bytes, size_t offset) {
  uint32_t value = 0;
  // The cast keeps a byte of 0x80 or more from being sign-extended into the higher bits. The
  // caller must make sure that the four bytes exist.
  for (size_t i = 0; i < 4; ++i) value = value << 8 | static_cast<unsigned char>(bytes[offset + i]);
  return value;
}

}  // namespace

void PrintTo(const LogLine& line, std::ostream* os) {
  *os << line.tag << " <" << line.priority << "> \"" << line.text << "\"";
}

bool ReadSyslog(const std::string& path, std::vector<LogLine>& lines, std::string& error) {
  std::ifstream in(path);
  if (!in) {
    error = path + ": cannot be read";
    return false;
  }
  for (std::string line; std::getline(in, line);) {
    LogLine record;
    // Records before a bad line stay in `lines`. A blank line is bad too, being shorter than a
    // time stamp.
    if (!ParseRecord(line, record)) {
      error = path + ": not a syslogd record: " + line;
      return false;
    }
    lines.push_back(record);
  }
  return true;
}

std::string WithoutLineEnd(const std::string& text) {
  if (!text.empty() && text.back() == '\n') return text.substr(0, text.size() - 1);
  return text;
}

bool ReadProgramLog(const std::string& path, std::vector<LogLine>& lines, std::string& error) {
  std::vector<LogLine> all;
  // Parsing into a local list leaves `lines` untouched on failure; a malformed line of another
  // program fails the read as well.
  if (!ReadSyslog(path, all, error)) return false;
  for (const LogLine& line : all) {
    if (line.tag == "fwinstall" || line.tag == "treecheck") lines.push_back(line);
  }
  return true;
}

std::vector<LogLine> FwinstallStartLog() {
  return {{"fwinstall", 3,
           std::string("Upg: V0.0.1: Beginning upgrade ") + e2e::kFwinstallOnBoard},
          {"fwinstall", 3, std::string("Checking ") + kCandidatePath},
          {"fwinstall", 3, std::string("Trying to parse ") + kCandidatePath}};
}

std::vector<LogLine> SuccessfulRunLog() {
  std::vector<LogLine> lines = FwinstallStartLog();
  for (const treecheck_e2e::LogRecord& record : treecheck_e2e::CompleteRunLog()) {
    lines.push_back({"treecheck", record.priority, WithoutLineEnd(record.text)});
  }
  lines.push_back({"fwinstall", 7, "Successfully upgraded firmware"});
  return lines;
}

std::vector<std::string> ReadLines(const std::string& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::vector<BoardProcess> ReadProcesses(const std::string& path) {
  std::vector<BoardProcess> processes;
  std::vector<std::string> lines = ReadLines(path);
  for (size_t i = 1; i < lines.size(); ++i) {
    std::istringstream fields(lines[i]);
    std::string pid;
    BoardProcess process;
    // std::ws eats the column padding, so the arguments start at their first character and keep
    // the blanks between them.
    fields >> pid >> process.name >> std::ws;
    std::getline(fields, process.arguments);
    processes.push_back(process);
  }
  return processes;
}

std::string AroundBadBlocks(const std::string& data, size_t deviceSize,
                            const std::set<size_t>& badBlocks) {
  std::string image;
  size_t taken = 0;
  for (size_t block = 0; block * kEraseBlock < deviceSize; ++block) {
    std::string content;
    // With three blocks, block 1 bad and 150000 bytes of data, block 0 takes 131072 bytes, block 1
    // none and block 2 the last 18928; the resize below fills the other 112144 with 0xFF.
    if (badBlocks.count(block) == 0 && taken < data.size()) {
      content = data.substr(taken, kEraseBlock);
      taken += content.size();
    }
    content.resize(kEraseBlock, '\xff');
    image += content;
  }
  return image;
}

std::string RepeatedLine(const std::string& line, size_t size) {
  std::string text;
  while (text.size() < size) text += line + "\n";
  // The last copy may be cut short: line "ab" and size 7 give two whole lines and a single "a".
  text.resize(size);
  return text;
}

std::string DeviceTreeAt(const std::string& image) {
  const uint32_t kMagic = 0xd00dfeed;
  // The length test comes first because the magic and the total size are read from the first eight
  // bytes.
  if (image.size() < 8 || BigEndian32(image, 0) != kMagic) return std::string();
  uint32_t totalSize = BigEndian32(image, 4);
  if (totalSize > image.size()) return std::string();
  return image.substr(0, totalSize);
}

std::vector<double> ReadNumbers(const std::string& path) {
  std::vector<std::string> lines = ReadLines(path);
  std::vector<double> numbers;
  if (lines.empty()) return numbers;
  std::istringstream fields(lines[0]);
  for (double number; fields >> number;) numbers.push_back(number);
  return numbers;
}

}  // namespace norv::emuboard
