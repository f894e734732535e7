// power-cut-report WORK BOOT...: checks what the emulated board brought back
// from its power cuts (emuboard/run-power-cuts.sh) and reports the figures.
// WORK is the prepared board (emuboard/prepare.sh), each BOOT a run of
// emuboard/run-upgrade.sh --cuts. For every cut: where it fell, that UBIFS
// mounted again, the tree after the cut (cut_check.h), and that the upgrade
// delivered again ended as a complete one, its tree the new firmware's.
//
// Exit status 0 when every cut passed, 1 when one did not, 2 when the board
// or the records cannot be read.
#include <dirent.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "emuboard/board_results.h"
#include "emuboard/cut_check.h"
#include "emuboard/cut_phase.h"
#include "emuboard/cut_records.h"
#include "validator/file_hash.h"

namespace {

using namespace norv::emuboard;

// Filled by the checks one after another; where one stops early, the defaults stand. `converged`
// starts as false so that a cut whose next upgrade was not checked cannot pass.
struct CutResult {
  std::string name;  // BOOT/cut-K
  size_t point = 0;
  bool cut = false;  // false: the run ended before its cut point
  Phase phase = Phase::kPreparation;
  size_t checkedAfterCut = 0;
  size_t leftovers = 0;  // staging files and records the cut left
  std::vector<Finding> afterCut;
  bool converged = false;
  std::vector<std::string> problems;  // records missing, recovery, the next upgrade
};

struct Board {
  CutExpectations expected;
};

// The first line only. Without one the result is empty, which equals none of the values the
// callers look for ("cut", "0", "1"), so an empty record counts as a failed step or as no cut.
std::string Read(const std::string& path) {
  std::vector<std::string> lines = ReadLines(path);
  return lines.empty() ? std::string() : lines[0];
}

std::vector<std::string> Texts(const std::vector<LogLine>& lines) {
  std::vector<std::string> texts;
  for (const LogLine& line : lines) texts.push_back(line.text);
  return texts;
}

// Entries of a directory whose names begin with `prefix`, in the order of
// the number after it.
std::vector<std::string> NumberedEntries(const std::string& directory, const std::string& prefix) {
  // Sorting pairs compares the numbers first, so "cut-2" comes before "cut-10", which sorting by
  // name would reverse. A directory that cannot be opened gives an empty list, and main then
  // reports the cut points of that boot as lost.
  std::vector<std::pair<long, std::string>> found;
  if (DIR* dir = opendir(directory.c_str())) {
    while (dirent* entry = readdir(dir)) {
      std::string name = entry->d_name;
      if (name.compare(0, prefix.size(), prefix) != 0) continue;
      found.emplace_back(std::strtol(name.c_str() + prefix.size(), nullptr, 10), name);
    }
    closedir(dir);
  }
  std::sort(found.begin(), found.end());
  std::vector<std::string> names;
  for (const auto& entry : found) names.push_back(directory + "/" + entry.second);
  return names;
}

bool LoadBoard(const std::string& work, Board& board, std::string& error) {
  norv::validatortest::DatabaseRows oldRows, newRows;
  if (!norv::validatortest::ReadRows(work + "/old-filesystem.db", oldRows, error) ||
      !norv::validatortest::ReadRows(work + "/powercut-filesystem.db", newRows, error)) {
    return false;
  }
  TreeListing old;
  if (!ListHostTree(work + "/nand-root-powercut.ubifs.tree", old, error)) return false;
  // The old tree is the base of all expectations about a cut. If it did not match its own
  // database, later findings could not be put down to the cut, so the report ends here.
  std::vector<Finding> notHeld = RowsNotHeld(oldRows, old);
  if (!notHeld.empty()) {
    error = "the old firmware's tree does not hold its own database: " + notHeld[0].path + " " +
            notHeld[0].detail;
    return false;
  }
  TreeListing package;
  if (!ListHostTree(work + "/package-sqlite.so", package, error)) return false;
  // The path listed is a single file, so the walk yields one entry, under the top's name "/".
  PathState sqlite = package["/"];
  // Cuts off the part after the last colon: "file:ab12:755" becomes "file:ab12".
  sqlite.state = sqlite.state.substr(0, sqlite.state.rfind(':'));  // its content, any mode
  board.expected = ExpectUpgrade(old, newRows, sqlite);
  return true;
}

void CheckCutRun(const std::string& dir, CutResult& result) {
  result.point = static_cast<size_t>(std::strtoul(Read(dir + "/point").c_str(), nullptr, 10));
  result.cut = Read(dir + "/cut/outcome") == "cut";
  std::vector<LogLine> log;
  std::string error;
  if (!ReadProgramLog(dir + "/cut/syslog", log, error)) {
    result.problems.push_back(error);
    return;
  }
  std::vector<TraceEvent> trace = ReadTrace(dir + "/cut/trace");
  // A run that ended before its cut point lost no write that could be looked up, so its phase
  // comes from the whole log. For a real cut, `point` is the number of the header write to find in
  // the trace.
  if (!result.cut) {
    result.phase = PhaseAfter(Texts(log));
  } else if (!PhaseOfWrite(trace, result.point, Texts(log), result.phase, error)) {
    result.problems.push_back("where the cut fell: " + error);
  }
}

// Without a mounted filesystem there is no tree to judge, so a failed mount is recorded as a
// problem and the rest is skipped.
void CheckRecovered(const std::string& dir, const Board& board, CutResult& result) {
  if (Read(dir + "/mount.status") != "0") {
    result.problems.push_back("UBIFS did not mount after the cut (" + dir + "/recovery.log)");
    return;
  }
  TreeListing tree;
  std::string error;
  if (!ReadTreeListing(dir + "/after-cut.tree", tree, error)) {
    result.problems.push_back(error);
    return;
  }
  result.afterCut = CheckAfterCut(board.expected, tree, result.checkedAfterCut);
  // Leftovers are paths known neither from the old tree nor from the updated or transient ones.
  // They are only counted here; the verdict on the tree is in `afterCut`.
  for (const auto& [path, state] : tree) {
    if (!board.expected.old.count(path) && !board.expected.updated.count(path) &&
        !board.expected.transient.count(path)) {
      ++result.leftovers;
    }
  }
}

void CheckNextUpgrade(const std::string& dir, const Board& board, CutResult& result) {
  // fwinstall ends with 1 after a complete upgrade, not with 0. A wrong status or log does not end
  // the check, so that the tree is still compared and all differences are reported together.
  if (Read(dir + "/rerun/fwinstall.status") != "1") {
    result.problems.push_back("the next upgrade ended with status " +
                              Read(dir + "/rerun/fwinstall.status"));
  }
  std::vector<LogLine> log;
  std::string error;
  if (!ReadProgramLog(dir + "/rerun/syslog", log, error)) {
    result.problems.push_back(error);
  } else if (log != SuccessfulRunLog()) {
    std::string lines;
    for (const LogLine& line : log) lines += "\n    " + line.tag + ": " + line.text;
    result.problems.push_back("the next upgrade logged other lines than a complete one:" + lines);
  }
  TreeListing tree;
  if (!ReadTreeListing(dir + "/after-rerun.tree", tree, error)) {
    result.problems.push_back(error);
    return;
  }
  size_t checked = 0;
  for (const Finding& finding : CheckUpgraded(board.expected, tree, checked)) {
    result.problems.push_back("after the next upgrade: " + finding.kind + " " + finding.path + " " +
                              finding.detail);
  }
  // `problems` also holds what CheckCutRun and CheckRecovered recorded, so a cut with an
  // unreadable log, for example, does not count as converged even if this upgrade went well. This
  // must stay the last step, after everything that can add a problem.
  result.converged = result.problems.empty();
}

// The order matters: CheckNextUpgrade draws its verdict from the problems that the two checks
// before it have gathered. It runs only if the filesystem mounted; otherwise `converged` stays
// false.
CutResult CheckCut(const std::string& dir, const Board& board) {
  CutResult result;
  result.name = dir;
  CheckCutRun(dir, result);
  CheckRecovered(dir, board, result);
  if (Read(dir + "/mount.status") == "0") CheckNextUpgrade(dir, board, result);
  return result;
}

// `converged` does not cover the findings in `afterCut`: an upgrade delivered again may repair a
// tree that was wrong right after the cut, and that cut still fails.
bool Passed(const CutResult& result) {
  return result.afterCut.empty() && result.problems.empty() && result.converged;
}

void PrintCut(const CutResult& result) {
  std::printf("%s: write %zu, %s: %s; %zu paths checked, %zu staging paths left; %s\n",
              result.name.c_str(), result.point, result.cut ? "cut" : "the run ended first",
              PhaseName(result.phase), result.checkedAfterCut, result.leftovers,
              Passed(result) ? "passed" : "FAILED");
  for (const Finding& finding : result.afterCut) {
    std::printf("  after the cut: %s %s %s\n", finding.kind.c_str(), finding.path.c_str(),
                finding.detail.c_str());
  }
  for (const std::string& problem : result.problems) std::printf("  %s\n", problem.c_str());
}

void PrintFigures(const std::vector<CutResult>& results) {
  std::array<size_t, kPhaseCount> byPhase{};
  // SIZE_MAX lets the first result set the minimum; with no results it would remain, so 0 is
  // printed in its place below.
  size_t ended = 0, converged = 0, withLeftovers = 0, minChecked = SIZE_MAX, maxChecked = 0;
  std::map<std::string, size_t> kinds;
  // Entered with zero so that a kind that never occurred still gets its row. A kind not named here
  // is added when the first finding of it is counted.
  for (const char* kind : {"mixed", "empty", "short", "missing", "mode", "wrong", "written", "leftover"}) {
    kinds[kind] = 0;
  }
  for (const CutResult& result : results) {
    // Only real cuts count towards a phase; the others have a phase too, but no write was lost in
    // it.
    if (result.cut) ++byPhase[static_cast<size_t>(result.phase)];
    if (!result.cut) ++ended;
    if (result.converged) ++converged;
    if (result.leftovers != 0) ++withLeftovers;
    minChecked = std::min(minChecked, result.checkedAfterCut);
    maxChecked = std::max(maxChecked, result.checkedAfterCut);
    for (const Finding& finding : result.afterCut) ++kinds[finding.kind];
  }
  std::printf("\nPower cuts tried: %zu\n", results.size());
  for (size_t phase = 0; phase < kPhaseCount; ++phase) {
    // The flash phases get rows under their own heading below, so their cuts are not listed twice.
    if (IsFlashPhase(static_cast<Phase>(phase))) continue;
    std::printf("  %-50s %zu\n", PhaseName(static_cast<Phase>(phase)), byPhase[phase]);
  }
  std::printf("  %-50s %zu\n", "the run ended before its cut point", ended);
  std::printf("During a flash of a single-copy partition (not checked there):\n");
  for (Phase phase : {Phase::kKernelFlash, Phase::kDeviceTreeFlash}) {
    std::printf("  %-50s %zu\n", PhaseName(phase), byPhase[static_cast<size_t>(phase)]);
  }
  std::printf("Paths checked after each cut: %zu to %zu\n", results.empty() ? 0 : minChecked,
              maxChecked);
  std::printf("Paths after the cuts in none of their allowed states:\n");
  for (const auto& [kind, count] : kinds) std::printf("  %-10s %zu\n", kind.c_str(), count);
  std::printf("Cuts that left staging files or journal records: %zu\n", withLeftovers);
  std::printf("Upgrades delivered again that converged: %zu of %zu\n", converged, results.size());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "Usage: power-cut-report WORK BOOT...\n");
    return 2;
  }
  Board board;
  std::string error;
  if (!LoadBoard(argv[1], board, error)) {
    std::fprintf(stderr, "power-cut-report: %s\n", error.c_str());
    return 2;
  }
  std::vector<CutResult> results;
  for (int i = 2; i < argc; ++i) {
    const std::string boot = argv[i];
    std::vector<std::string> cuts = NumberedEntries(boot + "/board/results", "cut-");
    for (const std::string& dir : cuts) {
      results.push_back(CheckCut(dir, board));
      PrintCut(results.back());
    }
    // The cut points the boot was given, and how many came back.
    std::vector<double> points = ReadNumbers(boot + "/points");
    // Cuts are numbered from 1 in the order of the points, so the missing ones are taken to be the
    // last. With 5 points and 3 directories, k runs over 3 and 4 and reports cut-4 and cut-5. Each
    // gets a problem and so counts as failed, instead of vanishing from the totals when a boot
    // hangs.
    for (size_t k = cuts.size(); k < points.size(); ++k) {
      CutResult lost;
      lost.name = boot + "/board/results/cut-" + std::to_string(k + 1);
      lost.point = static_cast<size_t>(points[k]);
      lost.problems.push_back("never came back (" + boot + "/console.log)");
      results.push_back(lost);
      PrintCut(results.back());
    }
  }
  PrintFigures(results);
  size_t passed = std::count_if(results.begin(), results.end(), Passed);
  std::printf("%zu passed, %zu failed\n", passed, results.size() - passed);
  // No results at all is a failure too: 0 of 0 passed would otherwise look like success.
  return passed == results.size() && !results.empty() ? 0 : 1;
}
