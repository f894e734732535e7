// The whole upgrade of a board that runs version 1 of the sample firmware,
// with one file-changing call of fwinstall or of treecheck failing (the
// simulator's failed calls): each counted call in turn with EIO and with
// ENOSPC (a seeded sample where there are many), every fsync at once, and a
// disk that fills from some call on. After each faulted run:
// - when "Successfully upgraded firmware" was logged, the board holds what
//   an undisturbed run leaves: the tree, the SQLite library, the flash, no
//   marker (a failed "rm" of the marker aside, whose result the run does
//   not look at);
// - otherwise fwinstall logged one of its failures and ended with 0;
// - every file of the tree is wholly old or wholly new.
// A second run on the same board, with the package delivered again, then
// ends as an undisturbed run does: the same log, the tree and flash of the
// new firmware, no staging file or journal left, the same changes to the
// board and the same processes.
//
// FAULT_LOOP_SEED chooses another sample; FAULT_LOOP_CALLS=N,M,... fails
// only those calls.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>

#include "e2e/support/board_batches.h"
#include "e2e/support/fwinstall_board.h"
#include "e2e/support/programs.h"
#include "e2e/treecheck/host_tree.h"
#include "e2e/treecheck/tree_state.h"
#include "e2e/treecheck/treecheck_board.h"
#include "e2e/upgrade/sample_board.h"
#include "e2e/upgrade/sample_firmware.h"
#include "upgradeFile/md5.h"
#include "utils/hex_text.h"

namespace norv::upgrade_e2e {
namespace {

using treecheck_e2e::HostFile;
using treecheck_e2e::StateOf;
using treecheck_e2e::TreeEntry;
using validatortest::Sha1Hex;

// A second name of the package, so that it can be delivered again.
const char kKeptPackage[] = "/tmp/kept-package";
const char kMarker[] = "/etc/upgrade_started";
const char kLibraryStaging[] = "/usr/lib/.upgrade-libsqlite3.so.0.8.6";
constexpr size_t kConcurrentBoards = 12;
// Where a program makes more calls, this many are drawn from the seed.
constexpr size_t kLargestEveryCall = 400;
constexpr uint64_t kDefaultSeed = 20270105;

uint64_t Seed() {
  const char* text = std::getenv("FAULT_LOOP_SEED");
  return text != nullptr && *text != '\0' ? std::strtoull(text, nullptr, 10) : kDefaultSeed;
}

std::string Md5Hex(const std::string& bytes) {
  md5_digest_state state;
  md5_init(&state);
  md5_append(&state, reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  unsigned char digest[16];
  md5_finish(&state, digest);
  return upgrader::hex::HexText(digest, sizeof digest);
}

// The board, the manifests of what its paths may hold and what the flash
// holds after an upgrade, made once per test process.
struct FaultBoard {
  testutil::TempDir dir;
  std::vector<std::string> roots;  // the sample's own outermost paths
  std::string afterFault;          // every path old or new
  std::string afterUpgrade;        // every path as the new firmware has it
  std::string checkedDirectories;  // tree_state_check's --tree and --flat options
  std::string flash;               // MD5s of mtd0 and mtd1 after the upgrade

  static const FaultBoard& Get() {
    static std::unique_ptr<FaultBoard> board = Make();
    return *board;
  }

 private:
  static std::unique_ptr<FaultBoard> Make() {
    auto board = std::make_unique<FaultBoard>();
    const SamplePackage& older = SamplePackage::Get(1);
    const SamplePackage& newer = SamplePackage::Get(2);
    board->roots = Outermost(OwnPaths(newer.entries));
    std::map<std::string, const TreeEntry*> before;
    for (const TreeEntry& entry : older.entries) before["/" + entry.relative] = &entry;
    const std::string library = HostFile(HOST_SQLITE_LIBRARY);
    std::string mid = std::string(upgradeFile::kSqliteLibraryPath) + "\t" +
                      treecheck_e2e::state::FileContent(Sha1Hex(library)) + "\t" +
                      treecheck_e2e::state::kAbsent + "\n";
    std::string last = std::string(upgradeFile::kSqliteLibraryPath) + "\t" +
                       treecheck_e2e::state::FileContent(Sha1Hex(library)) + "\n" + kLibraryStaging +
                       "\t" + treecheck_e2e::state::kAbsent + "\n";
    for (const TreeEntry& entry : newer.entries) {
      const std::string path = "/" + entry.relative;
      if (IsShared(path)) continue;  // the root filesystem's, with the host's links
      auto old = before.find(path);
      const std::string was = old == before.end() ? treecheck_e2e::state::kAbsent : StateOf(*old->second, false);
      mid += path + "\t" + StateOf(entry, false) + "\t" + was + "\n";
      last += path + "\t" + StateOf(entry, true) + "\n";
      if (old != before.end()) before.erase(old);
    }
    // What the database does not list stays as it was.
    for (const auto& [path, entry] : before) {
      if (IsShared(path)) continue;
      mid += path + "\t" + StateOf(*entry, true) + "\n";
      last += path + "\t" + StateOf(*entry, true) + "\n";
    }
    board->afterFault = board->dir / "after-fault";
    board->afterUpgrade = board->dir / "after-upgrade";
    EXPECT_TRUE(treecheck_e2e::WriteHostFile(board->afterFault, mid));
    EXPECT_TRUE(treecheck_e2e::WriteHostFile(board->afterUpgrade, last));
    for (const std::string& root : board->roots) board->checkedDirectories += " --tree " + root;
    board->checkedDirectories += " --flat /";
    for (const char* shared : kSharedDirectories) board->checkedDirectories += std::string(" --flat ") + shared;
    const boardsim::BoardSpec spec = Spec("", 0);
    board->flash =
        Md5Hex(treecheck_e2e::FlashedImage(HostFile(newer.File(kSampleKernel)), spec.mtd0Size)) + " " +
        Md5Hex(treecheck_e2e::FlashedImage(HostFile(newer.File(kSampleDtbA)), spec.mtd1Size));
    return board;
  }

 public:
  // The script: the faulted run and what it left, then the second run.
  std::string Script() const {
    const std::string check = treecheck_e2e::TreeStateCheckProgram();
    const std::string fwinstall = std::string(e2e::kFwinstallOnBoard) + " " + kWatchdog + " >/dev/null";
    const std::string flash = "echo $(md5sum </dev/mtd0 | cut -d' ' -f1) $(md5sum </dev/mtd1 | cut -d' ' -f1)";
    return std::string("ln ") + kPackageOnBoard + " " + kKeptPackage + " || exit 9; " + fwinstall +
           "; echo first=$?; " + check + " /tmp/after-fault; echo after-fault=$?; " + check +
           " /tmp/after-upgrade" + checkedDirectories + " >/dev/null; echo first-exact=$?; echo first-flash=$(" +
           flash + "); test -e " + kMarker + "; echo first-marker=$?; test -e " + kPackageOnBoard + " || ln " +
           kKeptPackage + " " + kPackageOnBoard + "; rm " + kKeptPackage + "; " + fwinstall + "; echo second=$?; " +
           check + " /tmp/after-upgrade" + checkedDirectories + "; echo after-second=$?; echo second-flash=$(" +
           flash + "); test -e " + kMarker + "; echo second-marker=$?";
  }

  // The board for `program`'s counted calls (none when ""), with no fault
  // unless `failAt` is set: the caller adds the failed calls.
  static boardsim::BoardSpec Spec(const std::string& program, uint64_t failAt, int error = 0) {
    boardsim::BoardSpec spec = e2e::FwinstallSpec(kWatchdog, kWatchdog);
    const SamplePackage& older = SamplePackage::Get(1);
    for (const char* directory : kSharedDirectories) spec.directories.push_back(directory);
    for (const std::string& root : Outermost(OwnPaths(older.entries))) {
      spec.copies.push_back({older.File(kSampleRootfs) + root, root});
    }
    spec.copies.push_back({SamplePackage::Get(2).package, kPackageOnBoard});
    // Room for the kernel and the device tree, and no more: every board
    // fills and copies its images.
    spec.mtd0Size = 4u << 20;
    spec.mtd1Size = 128u << 10;
    spec.killProgram = program;
    spec.failAtCall = failAt;
    spec.failAtErrno = error;
    return spec;
  }

  boardsim::BoardSpec FullSpec(const std::string& program) const {
    boardsim::BoardSpec spec = Spec(program, 0);
    spec.copies.push_back({afterFault, "/tmp/after-fault"});
    spec.copies.push_back({afterUpgrade, "/tmp/after-upgrade"});
    spec.command = {"/bin/sh", "-c", Script()};
    return spec;
  }
};

// What one board run showed.
struct Outcome {
  bool ok = false;
  std::string error;
  std::map<std::string, std::string> steps;  // "first" -> "0", ...
  std::string checkLines;                     // tree_state_check's findings
  std::vector<std::string> firstTexts, secondTexts;
  std::vector<std::string> firstTags;
  std::vector<boardsim::FailedCall> failedCalls;
  std::string unfailableCall;
  std::vector<uint64_t> callCounts;
  std::vector<std::string> changes, processesLeft;

  bool Succeeded() const {
    return std::count(firstTexts.begin(), firstTexts.end(), "Successfully upgraded firmware\n") == 1;
  }
  std::string Step(const std::string& name) const {
    auto it = steps.find(name);
    return it == steps.end() ? "(missing)" : it->second;
  }
};

std::vector<std::string> Sorted(std::vector<std::string> items) {
  std::sort(items.begin(), items.end());
  return items;
}

Outcome Observe(const boardsim::BoardSpec& spec) {
  boardsim::BoardRun run = boardsim::RunOnBoard(spec);
  Outcome outcome;
  outcome.ok = run.ok;
  outcome.error = run.error;
  std::istringstream lines(run.stdoutText);
  for (std::string line; std::getline(lines, line);) {
    const size_t equals = line.find('=');
    if (line.rfind("CHECK: ", 0) == 0 || equals == std::string::npos) {
      outcome.checkLines += line + "\n";
    } else {
      outcome.steps[line.substr(0, equals)] = line.substr(equals + 1);
    }
  }
  int runs = 0;
  for (const boardsim::SyslogRecord& record : run.syslog) {
    if (record.text.rfind("Upg: V0.0.1: Beginning upgrade ", 0) == 0) ++runs;
    if (runs <= 1) {
      outcome.firstTexts.push_back(record.text);
      outcome.firstTags.push_back(record.tag);
    } else {
      outcome.secondTexts.push_back(record.text);
    }
  }
  outcome.failedCalls = run.failedCalls;
  outcome.unfailableCall = run.unfailableCall;
  outcome.callCounts = run.callCounts;
  outcome.changes = Sorted(run.changes);
  outcome.processesLeft = Sorted(run.processesLeft);
  return outcome;
}

// The undisturbed run of each program's board, once per process.
const Outcome& Reference(const std::string& program) {
  static std::map<std::string, Outcome> references;
  auto it = references.find(program);
  if (it == references.end()) {
    it = references.emplace(program, Observe(FaultBoard::Get().FullSpec(program))).first;
  }
  return it->second;
}

// fwinstall's lines for a run that did not install the upgrade.
bool FailureLogged(const Outcome& o) {
  static const char* const kFailures[] = {
      "Unable to sufficiently cleanup the OS\n", "Unable to locate upgrade file\n", "Unable to parse file: ",
      "Unable to verify package signature: ",    "Unable to extract files: ",       "Unable to update filesystem: ",
      "Unable to update device tree: ",
  };
  for (size_t i = 0; i < o.firstTexts.size(); ++i) {
    if (o.firstTags[i] != "fwinstall") continue;
    for (const char* failure : kFailures) {
      if (o.firstTexts[i].rfind(failure, 0) == 0) return true;
    }
  }
  return false;
}

// What a failed call of fwinstall whose result the run does not look at
// may leave different after a run that logged its success.
// (The device-tree flash is looked at: its erase, write and read-back.)
struct Ignored {
  bool marker = false;     // the marker stays
  bool processes = false;  // other processes are left
};

Ignored IgnoredFailure(const boardsim::FailedCall& call) {
  Ignored ignored;
  auto is = [&call](const char* command) { return call.call == "system" && call.arg.rfind(command, 0) == 0; };
  ignored.marker = is("rm /etc/upgrade_started");
  // The service stop, the watchdog daemon, and the watchdog program's start
  // and kill, which are started by fork.
  ignored.processes = is("pkill ") || is("watchdog ") || call.call == "fork";
  return ignored;
}

// The name of a call without its 64-bit and fortified variants.
std::string Kind(std::string call) {
  if (call.rfind("__", 0) == 0) call = call.substr(2);
  if (call.size() > 2 && call.compare(call.size() - 2, 2, "_2") == 0) call.resize(call.size() - 2);
  if (call.size() > 2 && call.compare(call.size() - 2, 2, "64") == 0) call.resize(call.size() - 2);
  return call;
}

// " +X -Y": what `is` holds beyond `was` and lacks of it (both sorted).
std::string Difference(const std::vector<std::string>& is, const std::vector<std::string>& was) {
  std::vector<std::string> more, fewer;
  std::set_difference(is.begin(), is.end(), was.begin(), was.end(), std::back_inserter(more));
  std::set_difference(was.begin(), was.end(), is.begin(), is.end(), std::back_inserter(fewer));
  std::string text;
  for (const std::string& item : more) text += " +" + item;
  for (const std::string& item : fewer) text += " -" + item;
  return text;
}

// Checks one faulted board against the undisturbed one; "" when it holds,
// else what is wrong.
std::string Judge(const Outcome& o, const Outcome& reference, const FaultBoard& board) {
  std::ostringstream wrong;
  if (!o.ok) return "the board did not run: " + o.error;
  if (o.Step("after-fault") != "0") wrong << "a file is neither old nor new after the fault; ";
  Ignored ignored;
  if (o.failedCalls.size() == 1) ignored = IgnoredFailure(o.failedCalls[0]);
  if (o.Succeeded()) {
    if (o.Step("first") != "1") wrong << "success logged with exit status " << o.Step("first") << "; ";
    if (o.Step("first-exact") != "0") wrong << "success logged and the tree is not the new one; ";
    if (o.Step("first-flash") != board.flash) {
      wrong << "success logged and the flash is not the new one; ";
    }
    if (o.Step("first-marker") != "1" && !ignored.marker) wrong << "success logged and the marker stays; ";
  } else {
    if (o.Step("first") != "0") wrong << "no success, exit status " << o.Step("first") << "; ";
    if (!FailureLogged(o)) wrong << "neither success nor a failure logged; ";
  }
  if (o.Step("second") != "1" || o.Step("after-second") != "0" || o.Step("second-flash") != board.flash ||
      o.Step("second-marker") != "1") {
    wrong << "the second run did not converge (status " << o.Step("second") << "); ";
  }
  if (o.secondTexts != reference.firstTexts) wrong << "the second run's log differs; ";
  if (o.changes != reference.changes) {
    wrong << "the board's changes differ:" << Difference(o.changes, reference.changes) << "; ";
  }
  if (o.processesLeft != reference.processesLeft && !ignored.processes) {
    wrong << "other processes are left:" << Difference(o.processesLeft, reference.processesLeft) << "; ";
  }
  std::string text = wrong.str();
  if (!text.empty() && !o.checkLines.empty()) text += "\n" + o.checkLines;
  return text;
}

void ExpectUndisturbed(const Outcome& reference, const FaultBoard& board) {
  ASSERT_TRUE(reference.ok) << reference.error;
  ASSERT_TRUE(reference.Succeeded());
  EXPECT_EQ(Judge(reference, reference, board), "");
  EXPECT_EQ(reference.secondTexts, reference.firstTexts);
  EXPECT_EQ(reference.Step("first-marker"), "1");
  ASSERT_EQ(reference.callCounts.size(), 2u);
}

// Every call, or a sample drawn from the seed where there are many.
std::vector<uint64_t> Points(uint64_t calls) {
  std::vector<uint64_t> points;
  // FAULT_LOOP_CALLS=N,M,...: those calls only, to look at them again.
  if (const char* only = std::getenv("FAULT_LOOP_CALLS")) {
    std::istringstream list(only);
    for (std::string number; std::getline(list, number, ',');) points.push_back(std::strtoull(number.c_str(), nullptr, 10));
    return points;
  }
  if (calls <= kLargestEveryCall) {
    for (uint64_t point = 1; point <= calls; ++point) points.push_back(point);
    return points;
  }
  std::mt19937_64 draw(Seed());
  std::set<uint64_t> chosen;
  while (chosen.size() < kLargestEveryCall) chosen.insert(1 + draw() % calls);
  return std::vector<uint64_t>(chosen.begin(), chosen.end());
}

struct LoopCase {
  const char* name;
  const char* program;  // board path of the program whose calls fail
  int error;
};

void PrintTo(const LoopCase& c, std::ostream* out) { *out << c.name; }

const LoopCase kLoopCases[] = {
    {"FwinstallEio", e2e::kFwinstallOnBoard, EIO},
    {"FwinstallEnospc", e2e::kFwinstallOnBoard, ENOSPC},
    {"TreecheckEio", upgradeFile::kTreecheckPath, EIO},
    {"TreecheckEnospc", upgradeFile::kTreecheckPath, ENOSPC},
};

class FaultLoop : public testing::TestWithParam<LoopCase> {};

// The figures of a loop, for the record: the calls failed by kind and
// what the runs then reported.
void Report(const LoopCase& c, uint64_t calls, const std::vector<uint64_t>& points,
            const std::vector<Outcome>& outcomes) {
  std::map<std::string, int> kinds;
  int succeeded = 0, failed = 0, unfailable = 0;
  for (const Outcome& o : outcomes) {
    if (o.failedCalls.empty()) {
      ++unfailable;
      continue;
    }
    ++kinds[Kind(o.failedCalls[0].call)];
    (o.Succeeded() ? succeeded : failed) += 1;
  }
  // FAULT_LOOP_LIST=1: a line per call, with what the run logged last.
  if (std::getenv("FAULT_LOOP_LIST") != nullptr) {
    for (size_t i = 0; i < outcomes.size(); ++i) {
      const Outcome& o = outcomes[i];
      const std::string call = o.failedCalls.empty() ? o.unfailableCall + " (made)"
                                                     : o.failedCalls[0].call + " " + o.failedCalls[0].arg;
      std::string failure;
      for (size_t t = 0; t < o.firstTexts.size(); ++t) {
        if (o.firstTexts[t].rfind("Unable", 0) == 0 || o.firstTexts[t].rfind("Error", 0) == 0 ||
            o.firstTexts[t].rfind("SQL Error", 0) == 0) {
          failure += (failure.empty() ? "" : " | ") + o.firstTags[t] + ": " + o.firstTexts[t];
        }
      }
      std::replace(failure.begin(), failure.end(), '\n', ' ');
      std::printf("  %llu %s: %s%s\n", static_cast<unsigned long long>(points[i]), call.c_str(),
                  o.Succeeded() ? "success" : "failure", failure.empty() ? "" : (" -- " + failure).c_str());
    }
  }
  std::string kindList;
  for (const auto& [kind, count] : kinds) {
    kindList += (kindList.empty() ? "" : ", ") + kind + " " + std::to_string(count);
  }
  std::printf("%s: %llu calls, %zu failed in turn (%s); success logged %d, failure logged %d; "
              "sync (no failure) %d\n",
              c.name, static_cast<unsigned long long>(calls), points.size(), kindList.c_str(), succeeded, failed,
              unfailable);
  testing::Test::RecordProperty("calls", static_cast<int>(calls));
  testing::Test::RecordProperty("failed_in_turn", static_cast<int>(points.size()));
}

TEST_P(FaultLoop, EachCallFailsInTurn) {
  E2E_REQUIRE_ROOT();
  const LoopCase& c = GetParam();
  const FaultBoard& board = FaultBoard::Get();
  const Outcome& reference = Reference(c.program);
  ExpectUndisturbed(reference, board);
  if (HasFatalFailure()) return;
  const uint64_t calls = reference.callCounts[0];
  const std::vector<uint64_t> points = Points(calls);
  std::vector<boardsim::BoardSpec> specs;
  for (uint64_t point : points) {
    boardsim::BoardSpec spec = board.FullSpec(c.program);
    spec.failAtCall = point;
    spec.failAtErrno = c.error;
    specs.push_back(spec);
  }
  const std::vector<Outcome> outcomes = e2e::ObserveBoards(specs, kConcurrentBoards, Observe);
  for (size_t i = 0; i < outcomes.size(); ++i) {
    const Outcome& o = outcomes[i];
    std::string where = "seed " + std::to_string(Seed()) + ", call " + std::to_string(points[i]) + " of " +
                        std::to_string(calls);
    if (!o.failedCalls.empty()) {
      where += " (" + o.failedCalls[0].call + " " + o.failedCalls[0].arg + ")";
      EXPECT_EQ(o.failedCalls.size(), 1u) << where;
      EXPECT_EQ(o.failedCalls[0].atCall, points[i]) << where;
    } else {
      EXPECT_EQ(o.unfailableCall, "sync") << where << ": the call neither failed nor is a sync";
    }
    EXPECT_EQ(Judge(o, reference, board), "") << where;
  }
  Report(c, calls, points, outcomes);
}

INSTANTIATE_TEST_SUITE_P(Faults, FaultLoop, testing::ValuesIn(kLoopCases),
                         [](const testing::TestParamInfo<LoopCase>& info) { return info.param.name; });

// Classes of calls that fail together: every sync of a medium that fails
// them, and a disk that is full from some call on.
TEST(FaultClasses, EverySyncOrEveryWriteFromSomeCallOn) {
  E2E_REQUIRE_ROOT();
  const FaultBoard& board = FaultBoard::Get();
  struct Class {
    const char* program;
    std::vector<std::string> calls;
    int error;
    double from;  // of the program's calls
  };
  const Class classes[] = {
      {e2e::kFwinstallOnBoard, {"fsync", "fdatasync"}, EIO, 0},
      {upgradeFile::kTreecheckPath, {"fsync", "fdatasync"}, EIO, 0},
      {e2e::kFwinstallOnBoard, {"write", "pwrite"}, ENOSPC, 0.25},
      {e2e::kFwinstallOnBoard, {"write", "pwrite"}, ENOSPC, 0.5},
      {upgradeFile::kTreecheckPath, {"write", "pwrite"}, ENOSPC, 0.25},
      {upgradeFile::kTreecheckPath, {"write", "pwrite"}, ENOSPC, 0.5},
      {upgradeFile::kTreecheckPath, {"write", "pwrite", "open", "openat", "mkdir", "symlink"}, ENOSPC, 0.75},
  };
  std::vector<boardsim::BoardSpec> specs;
  std::vector<std::string> names;
  for (const Class& c : classes) {
    const Outcome& reference = Reference(c.program);
    ExpectUndisturbed(reference, board);
    if (HasFatalFailure()) return;
    boardsim::BoardSpec spec = board.FullSpec(c.program);
    spec.failCalls = c.calls;
    spec.failCallsFrom = 1 + static_cast<uint64_t>(c.from * static_cast<double>(reference.callCounts[0]));
    spec.failCallsErrno = c.error;
    specs.push_back(spec);
    names.push_back(std::string(c.program) + " " + c.calls[0] + "... from call " +
                    std::to_string(spec.failCallsFrom) + " with " + strerror(c.error));
  }
  const std::vector<Outcome> outcomes = e2e::ObserveBoards(specs, kConcurrentBoards, Observe);
  for (size_t i = 0; i < outcomes.size(); ++i) {
    EXPECT_FALSE(outcomes[i].failedCalls.empty()) << names[i];
    EXPECT_EQ(Judge(outcomes[i], Reference(classes[i].program), board), "") << names[i];
    std::printf("%s: %zu calls failed, %s\n", names[i].c_str(), outcomes[i].failedCalls.size(),
                outcomes[i].Succeeded() ? "success logged" : "failure logged");
  }
}

}  // namespace
}  // namespace norv::upgrade_e2e
