// Test-only: treecheck on the simulated board, started as fwinstall starts
// it, and what the board recorded, in the forms the tests compare.
#ifndef NORV_E2E_TREECHECK_TREECHECK_BOARD_H
#define NORV_E2E_TREECHECK_TREECHECK_BOARD_H

#include <cstdint>
#include <string>
#include <vector>

#include "boardsim/board_run.h"
#include "e2e/support/host_files.h"
#include "e2e/support/require_root.h"
#include "upgradeFile/board_contract.h"
#include "validator/test_support.h"

namespace norv::treecheck_e2e {

using e2e::WriteHostFile;
using validatortest::LogRecord;

// Where fwinstall unpacks treecheck and its two inputs.
constexpr const char* kBoardTreecheck = upgradeFile::kTreecheckPath;
constexpr const char* kBoardKernel = upgradeFile::kKernelImagePath;
constexpr const char* kBoardDatabase = upgradeFile::kDatabasePath;

// The size of the board's "/" unless a case sets its own, so that the free
// space treecheck sees is the same on every host.
constexpr uint64_t kTreecheckRootSize = 256ull << 20;

// The host path of tree_state_check, the checker of a tree that runs on the
// board (the build directory is visible there).
std::string TreeStateCheckProgram();

// A board with treecheck, the database (a host file) and the kernel image
// (bytes) at the paths above, and a directory /opt; the command is the one
// fwinstall runs.
boardsim::BoardSpec TreecheckSpec(const std::string& hostDatabase, const std::string& kernel);

// The syslog records, each checked to come from treecheck.
std::vector<LogRecord> TreecheckLog(const boardsim::BoardRun& run);

// Every tool call as one line: the tool and its arguments, separated by
// blanks ("sh -c flash_eraseall /dev/mtd0").
std::vector<std::string> CallLines(const boardsim::BoardRun& run);

// Standard output split into lines (without their line ends).
std::vector<std::string> OutputLines(const std::string& text);

// The records of a run that went through the whole sequence, in order.
std::vector<LogRecord> CompleteRunLog();
// The first records of every run that gets past the argument tests.
std::vector<LogRecord> ValidationStartLog();
// The calls of the kernel flash: the erase through the shell, the stand-in
// it starts, and nandwrite started directly with the image path.
std::vector<std::string> FlashCallLines(const std::string& kernelPath = kBoardKernel);

// The kernel image padded with 0xFF to `deviceSize`, as the flash holds it
// after an erase and a padded write.
std::string FlashedImage(const std::string& kernel, size_t deviceSize);

// The board's changes ("A path", "M path", "D path") to names that begin
// with ".treecheck-": temporaries or journal records left behind, or a
// look-alike name of someone else's that was touched.
std::vector<std::string> StagingNameChanges(const boardsim::BoardRun& run);

// Content of a host file; "" when it cannot be read.
std::string HostFile(const std::string& path);

}  // namespace norv::treecheck_e2e

#endif
