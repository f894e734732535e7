/*
 * Describes a board run for the treecheck tests and reduces what the run recorded to plain lists,
 * so that a test compares a whole run with a whole expected list. A test takes a spec from
 * TreecheckSpec, adjusts it and runs it, then sets the extracted log, calls and output against the
 * expected values built here. Nothing is kept between calls.
 */
#include "e2e/treecheck/treecheck_board.h"

#include <gtest/gtest.h>

#include <sstream>

#include "e2e/support/programs.h"

namespace norv::treecheck_e2e {

std::string TreeStateCheckProgram() {
  return E2E_TREE_STATE_CHECK_PROGRAM;
}

boardsim::BoardSpec TreecheckSpec(const std::string& hostDatabase, const std::string& kernel) {
  boardsim::BoardSpec spec;
  spec.command = {kBoardTreecheck, kBoardKernel, kBoardDatabase};
  spec.rootSize = kTreecheckRootSize;
  spec.copies = {{e2e::TreecheckProgram(), kBoardTreecheck}};
  // With an empty hostDatabase no database is copied, yet the command still names its path.
  if (!hostDatabase.empty()) spec.copies.push_back({hostDatabase, kBoardDatabase});
  spec.files = {{kBoardKernel, kernel}};
  spec.directories = {"/opt"};  // where the cases' trees lie; not every host has it
  spec.timeoutSeconds = 120;
  return spec;
}

std::vector<LogRecord> TreecheckLog(const boardsim::BoardRun& run) {
  std::vector<LogRecord> records;
  for (const boardsim::SyslogRecord& record : run.syslog) {
    // EXPECT rather than ASSERT: a foreign record fails the test but stays in the list.
    EXPECT_EQ(record.tag, "treecheck") << record.raw;
    EXPECT_EQ(record.facility, 1) << record.raw;  // the default facility, LOG_USER
    records.push_back(LogRecord{record.priority, record.text});
  }
  return records;
}

std::vector<std::string> CallLines(const boardsim::BoardRun& run) {
  std::vector<std::string> lines;
  for (const boardsim::ToolCall& call : run.calls) {
    std::string line = call.tool;
    // Arguments are not quoted: "a b" as one argument gives the same line as "a" and "b".
    for (const std::string& arg : call.args) line += " " + arg;
    lines.push_back(line);
  }
  return lines;
}

std::vector<std::string> OutputLines(const std::string& text) {
  std::vector<std::string> lines;
  // An empty line in the middle is kept, a last line without a line end counts, and empty text
  // gives no lines.
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

std::vector<LogRecord> ValidationStartLog() {
  return {{6, "FSUpg: V0.0.1: FS Upgrader started\n"}, {6, "Beginning filesystem validation\n"}};
}

std::vector<LogRecord> CompleteRunLog() {
  std::vector<LogRecord> records = ValidationStartLog();
  // Order and the trailing "\n" matter, since tests compare whole records and search for one to
  // insert others before it.
  records.insert(records.end(), {{6, "Beginning filesystem update\n"},
                                 {6, "Updated directory structure\n"},
                                 {6, "Updated new kernel modules\n"},
                                 {6, "Updated kernel\n"},
                                 {6, "Updated filesystem\n"},
                                 {6, "Updated links within filesystem\n"},
                                 {6, "Updated system\n"}});
  return records;
}

std::vector<std::string> FlashCallLines(const std::string& kernelPath) {
  return {"sh -c flash_eraseall /dev/mtd0", "flash_eraseall /dev/mtd0",
          "nandwrite -p -m /dev/mtd0 " + kernelPath};
}

std::string FlashedImage(const std::string& kernel, size_t deviceSize) {
  std::string image = kernel;
  // Three bytes on a device of five gain two of 0xFF; a kernel longer than deviceSize would be
  // cut.
  image.resize(deviceSize, '\xff');
  return image;
}

std::vector<std::string> StagingNameChanges(const boardsim::BoardRun& run) {
  std::vector<std::string> changes;
  for (const std::string& change : run.changes) {
    // The slash ties the match to the start of a name: "/opt/.treecheck-1" counts,
    // "/opt/a.treecheck-1" does not.
    if (change.find("/.treecheck-") != std::string::npos) changes.push_back(change);
  }
  return changes;
}

std::string HostFile(const std::string& path) {
  return validatortest::ReadFile(path);
}

}  // namespace norv::treecheck_e2e
