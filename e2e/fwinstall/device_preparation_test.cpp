// Device preparation: the board-type gate and the space cleanup on a nearly
// full root file system.
#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "cleanup/unused_static_files.h"
#include "e2e/fwinstall/fwinstall_fixture.h"

namespace norv::e2e::fwinstall_test {
namespace {

// ---- The board-type node ------------------------------------------------

enum class Gate { Passes, Unreadable, Invalid };

struct BoardNodeCase {
  const char* name;
  boardsim::BoardNode node;
  std::string text;
  Gate gate;
  std::string detail;  // Unreadable: the line on standard output; Invalid: the number logged
};

void PrintTo(const BoardNodeCase& row, std::ostream* out) { *out << row.name; }

const std::string kNode = "/sys/kernel/tarnix/board";

const BoardNodeCase kBoardNodes[] = {
    {"Missing", boardsim::BoardNode::Missing, "", Gate::Unreadable, "Unable to open device path: " + kNode},
    {"Directory", boardsim::BoardNode::Directory, "", Gate::Unreadable, "Unsuccessful read from " + kNode},
    {"Empty", boardsim::BoardNode::Text, "", Gate::Unreadable, "Unsuccessful read from " + kNode},
    {"ThirtyWithLineEnd", boardsim::BoardNode::Text, "30\n", Gate::Passes, ""},
    {"ThirtyWithoutLineEnd", boardsim::BoardNode::Text, "30", Gate::Passes, ""},
    {"ThirtyTwoFollowedByLetters", boardsim::BoardNode::Text, "32abc", Gate::Passes, ""},
    {"ThirtyTwoAfterBlanks", boardsim::BoardNode::Text, "  32", Gate::Passes, ""},
    {"ThirtyTwoWithPlusSign", boardsim::BoardNode::Text, "+32\n", Gate::Passes, ""},
    {"OnlyALineEnd", boardsim::BoardNode::Text, "\n", Gate::Invalid, "0"},
    {"MinusTwo", boardsim::BoardNode::Text, "-2", Gate::Invalid, "-2"},
    {"Hexadecimal", boardsim::BoardNode::Text, "0x1e", Gate::Invalid, "0"},
    {"ThirtyOne", boardsim::BoardNode::Text, "31", Gate::Invalid, "31"},
    {"Letters", boardsim::BoardNode::Text, "kestraA\n", Gate::Invalid, "0"},
    // The number after the first line is never read.
    {"SecondLine", boardsim::BoardNode::Text, "\n30\n", Gate::Invalid, "0"},
    // Too large for 32 bits: strtoul's largest value, logged as signed.
    {"Overflow", boardsim::BoardNode::Text, "4294967326", Gate::Invalid, "-1"},
};

class FwinstallBoardNode : public ::testing::TestWithParam<BoardNodeCase> {};

TEST_P(FwinstallBoardNode, GatesTheRun) {
  E2E_REQUIRE_ROOT();
  const BoardNodeCase& row = GetParam();
  boardsim::BoardSpec spec = FwinstallSpec();
  spec.boardNode = row.node;
  spec.boardText = row.text;
  boardsim::BoardRun run = boardsim::RunOnBoard(spec);

  if (row.gate == Gate::Passes) {
    ExpectRun(run, StoppedRun(NotFoundEvents({}, {})));
    return;
  }
  // Stopped at the gate: the marker stays, nothing else was done, and the
  // finish routine has no watchdog program to stop.
  Expected expected;
  expected.exitStatus = 0;
  std::string record = row.gate == Gate::Unreadable ? std::string(kArgv0) + ": Unable to read boardtype\n"
                                                    : std::string(kArgv0) + ": Read invalid board type " + row.detail + "\n";
  expected.events = Sequence({StartEvents(), MarkerEvents(), {LogEvent(3, record)}, FinishEvents("")});
  expected.stdoutText = row.gate == Gate::Unreadable ? row.detail + "\n" : "";
  expected.changes = {"A /etc/upgrade_started"};
  expected.processesLeft = {"service-manager", "watchdog"};
  ExpectRun(run, expected);
}

INSTANTIATE_TEST_SUITE_P(Texts, FwinstallBoardNode, ::testing::ValuesIn(kBoardNodes),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- The space cleanup --------------------------------------------------

// The root file system: 64 MiB, of which a filler takes 44 MiB, so that
// less than 25 MiB is free before the cleanup and more than 25 MiB once the
// filler is gone (fwinstall's own copy takes a few MiB).
const uint64_t kRootSize = 64ull << 20;
const uint64_t kFillerSize = 44ull << 20;

struct CleanupCase {
  const char* name;
  std::string fillerPath;  // "" for no filler
  bool cleanupRuns;
  bool enough;
};

void PrintTo(const CleanupCase& row, std::ostream* out) { *out << row.name; }

const CleanupCase kCleanups[] = {
    // One of the expendable files: stage 1 frees enough.
    {"FreedByTheStaticFiles", "/usr/sbin/ip6tables", true, true},
    {"FreedByTheLastStaticFile", "/usr/sbin/ip6tables-restore", true, true},
    // A file that no stage deletes, even one with a similar name.
    {"NothingSuffices", "/usr/sbin/ip6tables-backup", true, false},
    {"EnoughSpaceToBeginWith", "", false, true},
};

class FwinstallCleanup : public ::testing::TestWithParam<CleanupCase> {};

// The standard output with the measured free space replaced by "N", which
// is returned (0 when the line is missing).
uint64_t TakeFreeSpace(std::string* text) {
  const std::string label = "FreeSpace: ";
  size_t at = text->find(label);
  if (at == std::string::npos) return 0;
  size_t end = text->find('\n', at);
  uint64_t value = std::strtoull(text->c_str() + at + label.size(), nullptr, 10);
  text->replace(at + label.size(), end - at - label.size(), "N");
  return value;
}

TEST_P(FwinstallCleanup, RunsInStagesUntilThePackageFits) {
  E2E_REQUIRE_ROOT();
  const CleanupCase& row = GetParam();
  boardsim::BoardSpec spec = FwinstallSpec();
  spec.rootSize = kRootSize;
  // None of what stage 1 deletes is on the board when a case begins,
  // whatever the host has, so that only a case's filler can be deleted.
  for (const char* path : norv::upgrader::cleanup::kUnusedStaticFiles) spec.removals.push_back(path);
  spec.copies.push_back({StandardPackage(), "/tmp/ramdisk/udpkg"});
  if (!row.fillerPath.empty()) {
    spec.copies.push_back({HostFile("filler", std::string(kFillerSize, 'f')), row.fillerPath});
  }
  if (!row.fillerPath.empty()) spec.collect = {row.fillerPath};
  boardsim::BoardRun run = boardsim::RunOnBoard(spec);

  const Events checked = {LogEvent(3, "Checking /tmp/ramdisk//udpkg\n")};
  const Events cleanup = {LogEvent(6, "Running cleanup to allow for upgrade\n")};
  Expected expected;
  std::string stages;
  if (!row.enough) {
    expected = StoppedRun(Sequence({cleanup, {LogEvent(3, "Unable to sufficiently cleanup the OS\n")}}));
    stages = JoinLines({"Clearing unused static files", "Clearing unused kernel modules", "Clearing logs files",
                        "Clearing extra files"});
    expected.changes = StoppedChanges();
  } else {
    expected = CompleteInstall(row.cleanupRuns ? Sequence({cleanup, checked}) : checked, "/tmp/ramdisk//udpkg");
    if (row.cleanupRuns) {
      stages = JoinLines({"Clearing unused static files", "Enough space created after clearing static files",
                          "FreeSpace: N", "Required: 26214400"});
      expected.changes.push_back("D " + row.fillerPath);
    }
  }
  expected.stdoutText = stages + expected.stdoutText;

  uint64_t freeSpace = TakeFreeSpace(&run.stdoutText);
  ExpectRun(run, expected);
  if (row.cleanupRuns && row.enough) {
    EXPECT_GE(freeSpace, kUpgradeSizeThreshold);
    EXPECT_LE(freeSpace, kRootSize);
  }
  bool fillerRemains = !row.fillerPath.empty() && !run.Collected(row.fillerPath).empty();
  EXPECT_EQ(fillerRemains, !row.fillerPath.empty() && !row.enough);
}

INSTANTIATE_TEST_SUITE_P(Stages, FwinstallCleanup, ::testing::ValuesIn(kCleanups),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace norv::e2e::fwinstall_test
