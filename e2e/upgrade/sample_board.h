// Test-only: the sample firmware of each version with its package, and the
// simulated board it is installed on: which of its paths the board shares
// with the host's root, where the others lie after a run, and how the
// board names them.
#ifndef NORV_E2E_UPGRADE_SAMPLE_BOARD_H
#define NORV_E2E_UPGRADE_SAMPLE_BOARD_H

#include <string>
#include <vector>

#include "boardsim/board_run.h"
#include "e2e/treecheck/host_tree.h"
#include "e2e/treecheck/tree_compare.h"
#include "utils/test_temp_dir.h"

namespace norv::upgrade_e2e {

// Where the tests deliver version 2's package on the board, and the
// watchdog program they give fwinstall.
inline constexpr char kPackageOnBoard[] = "/tmp/ramdisk/ud-norv-2.1.0";
inline constexpr char kWatchdog[] = "/tmp/wdog";

// The sample firmware of one version and its package, made once per test
// process by `fwpkg build` with this machine's treecheck and SQLite
// library, which the simulated board runs.
struct SamplePackage {
  testutil::TempDir dir;
  std::vector<treecheck_e2e::TreeEntry> entries;
  std::string package;
  std::string buildOutput;

  static const SamplePackage& Get(int version);
  std::string File(const char* name) const { return dir / name; }
};

// The sample's directories that belong to the root file system itself
// rather than to the sample (a host may lack /lib/modules). The board is set
// up with each of them as a directory of the mode the sample gives it,
// 0755, whatever the host has there.
extern const char* const kSharedDirectories[7];
bool IsShared(const std::string& path);

// A board for fwinstall with the recording watchdog program at `watchdog`,
// on which none of the sample's own entries exists (`collected`, the
// outermost of them, are removed, and collected after the run) and each
// shared directory has the sample's mode.
boardsim::BoardSpec SampleBoard(const std::vector<std::string>& collected, const std::string& watchdog);

// The sample's own paths, which the host does not have, outermost first;
// and of those the outermost ones, whose trees hold all the others.
std::vector<std::string> OwnPaths(const std::vector<treecheck_e2e::TreeEntry>& entries);
std::vector<std::string> Outermost(const std::vector<std::string>& paths);

// How the change list names a path of the sample: the links among the
// shared directories resolved as on the host (the board's /lib may be a
// link to usr/lib; a missing /lib/modules is made where that link leads).
std::string ResolvedPath(const std::string& path);

// Where a board path of the sample's own lies after the run: in the
// collected copy of its outermost ancestor.
treecheck_e2e::HostPathOf AfterTheRun(const boardsim::BoardRun& run,
                                      const std::vector<std::string>& collected);

// The rows of the sample's own entries: the shared directories are not
// collected (their trees are the host's); they were set up with the mode of
// their rows, which is checked here.
treecheck_e2e::DatabaseRows OwnRows(treecheck_e2e::DatabaseRows rows);

}  // namespace norv::upgrade_e2e

#endif
