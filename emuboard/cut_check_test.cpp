/*
 * Checks the verdicts on a filesystem after a power cut and after the following upgrade, the phase
 * found for a lost write, and the parsing of a board's tree listing. The CutCheck tests start from
 * the Upgrade fixture, change a few entries of its old or new tree and compare the findings as
 * "kind path" strings. The CutPhase tests pair a trace of events with the log lines sent during
 * it. Expected findings are listed in path order, since the checker reports them that way.
 */
#include "emuboard/cut_check.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "emuboard/cut_phase.h"
#include "emuboard/cut_records.h"
#include "utils/test_temp_dir.h"

namespace norv::emuboard {
namespace {

using validatortest::DatabaseRows;

const char kOldSha[] = "1111111111111111111111111111111111111111";
const char kNewSha[] = "2222222222222222222222222222222222222222";
const char kSqliteSha[] = "3333333333333333333333333333333333333333";
// Has 32 lowercase hex digits, the form a staging name must have to be recognised; a shorter id
// would turn every staging case into a plain unknown file.
const char kRecordId[] = "0123456789abcdef0123456789abcdef";

// Carries no mode; the tests append one, such as ":420".
const std::string kEmpty = "file:da39a3ee5e6b4b0d3255bfef95601890afd80709";

// An old tree with /etc/norv.conf (40 bytes of old content, 0644), /etc/keep
// and /usr/lib; the new database makes the file 60 bytes of new content,
// 0600, and adds the directory /var/norv; the package brings the SQLite
// library.
struct Upgrade {
  CutExpectations expected;
  TreeListing old;

  Upgrade() {
    // Modes in states are decimal: 493 is 0755, 420 is 0644 and 384 is 0600. The database rows
    // below use octal.
    old["/"] = {"dir:493", 0};
    old["/etc"] = {"dir:493", 0};
    old["/etc/keep"] = {std::string("file:") + kOldSha + ":420", 40};
    old["/etc/norv.conf"] = {std::string("file:") + kOldSha + ":420", 40};
    old["/usr"] = {"dir:493", 0};
    old["/usr/lib"] = {"dir:493", 0};
    old["/var"] = {"dir:493", 0};
    DatabaseRows rows;
    rows.files.push_back({"/etc/norv.conf", 0600, kNewSha, 60, ""});
    rows.dirs.push_back({"/var/norv", 0755});
    // The library's state has no mode, so the tests may give the file any permission bits.
    expected = ExpectUpgrade(old, rows, {std::string("file:") + kSqliteSha, 900});
  }

  TreeListing Upgraded() const {
    TreeListing tree = old;
    tree["/etc/norv.conf"] = {std::string("file:") + kNewSha + ":384", 60};
    tree["/var/norv"] = {"dir:493", 0};
    tree["/usr/lib/libsqlite3.so.0.8.6"] = {std::string("file:") + kSqliteSha + ":420", 900};
    // The size of a link is the length of its target, 19 characters here. The expectations hold 0
    // for it, which does no harm because sizes are not part of a match.
    tree["/usr/lib/libsqlite3.so.0"] = {"link:libsqlite3.so.0.8.6", 19};
    tree["/usr/lib/libsqlite3.so"] = {"link:libsqlite3.so.0.8.6", 19};
    return tree;
  }
};

// Leaves out the detail text, so the tests do not depend on its wording.
std::vector<std::string> Kinds(const std::vector<Finding>& findings) {
  std::vector<std::string> kinds;
  for (const Finding& finding : findings) kinds.push_back(finding.kind + " " + finding.path);
  return kinds;
}

std::vector<std::string> AfterCut(const Upgrade& upgrade, const TreeListing& tree) {
  size_t checked = 0;
  return Kinds(CheckAfterCut(upgrade.expected, tree, checked));
}

std::vector<std::string> AfterUpgrade(const Upgrade& upgrade, const TreeListing& tree) {
  size_t checked = 0;
  return Kinds(CheckUpgraded(upgrade.expected, tree, checked));
}

TEST(CutCheck, AcceptsEveryMixOfOldAndNewStates) {
  Upgrade upgrade;
  TreeListing tree = upgrade.old;
  EXPECT_EQ(AfterCut(upgrade, tree), std::vector<std::string>());
  // From here the tree is half upgraded: new file content, the marker present, the library and one
  // link in place, while the other link and /var/norv are still missing.
  tree["/etc/norv.conf"] = upgrade.Upgraded()["/etc/norv.conf"];
  tree["/etc/upgrade_started"] = {kEmpty + ":420", 0};
  // Mode 493 here and 420 in Upgraded() must both pass, as the expected library state names no
  // mode.
  tree["/usr/lib/libsqlite3.so.0.8.6"] = {std::string("file:") + kSqliteSha + ":493", 900};
  tree["/usr/lib/libsqlite3.so.0"] = {"link:libsqlite3.so.0.8.6", 19};
  EXPECT_EQ(AfterCut(upgrade, tree), std::vector<std::string>());
  EXPECT_EQ(AfterCut(upgrade, upgrade.Upgraded()), std::vector<std::string>());
}

// A file of the database in neither state is told by its size; a content
// of one state with the bits of neither is a wrong mode.
TEST(CutCheck, NamesWhatIsWrongWithAListedFile) {
  struct Case {
    PathState state;
    const char* kind;
  };
  // The old file has 40 bytes and the new one 60. Unknown content of 30 bytes is below the longer
  // of the two and so "short"; at 60 it is not below and becomes "mixed". The new content with 420
  // is a "mode" finding, because that content is allowed with 384 alone.
  const Case cases[] = {
      {{kEmpty + ":384", 0}, "empty"},
      {{"file:4444444444444444444444444444444444444444:384", 30}, "short"},
      {{"file:4444444444444444444444444444444444444444:384", 60}, "mixed"},
      {{std::string("file:") + kNewSha + ":420", 60}, "mode"},
      {{"link:elsewhere", 8}, "wrong"},
      {{"absent", 0}, "missing"},
  };
  Upgrade upgrade;
  for (const Case& c : cases) {
    TreeListing tree = upgrade.old;
    tree["/etc/norv.conf"] = c.state;
    // A listing shows an absent path by having no entry, so the entry made above is taken out
    // again.
    if (c.state.state == "absent") tree.erase("/etc/norv.conf");
    EXPECT_EQ(AfterCut(upgrade, tree),
              std::vector<std::string>{std::string(c.kind) + " /etc/norv.conf"})
        << c.state.state;
  }
}

TEST(CutCheck, TakesOnlyRecordedStagingFilesForLeftovers) {
  Upgrade upgrade;
  TreeListing tree = upgrade.old;
  const std::string temporary = std::string("/etc/.treecheck-") + kRecordId + "-3";
  const std::string record = std::string("/.treecheck-journal-") + kRecordId + "-0";
  const std::string replacement = "/usr/lib/.upgrade-libsqlite3.so.0.8.6";
  tree[temporary] = {"file:4444444444444444444444444444444444444444:384", 10};
  EXPECT_EQ(AfterCut(upgrade, tree), std::vector<std::string>{"leftover " + temporary});
  // The record has the right session id but names /usr/lib, so it does not cover a temporary in
  // /etc. The record itself is accepted and adds no finding.
  tree[record] = {"link:treecheck staging:/usr/lib", 30};
  EXPECT_EQ(AfterCut(upgrade, tree), std::vector<std::string>{"leftover " + temporary})
      << "a record of another directory";
  tree[record] = {"link:treecheck staging:/etc", 30};
  // This temporary needs no journal record: it is known by its exact path, derived from a target
  // that fwinstall replaces.
  tree[replacement] = {std::string("file:") + kSqliteSha + ":493", 900};
  EXPECT_EQ(AfterCut(upgrade, tree), std::vector<std::string>());

  // After the next upgrade none may be left.
  TreeListing upgraded = upgrade.Upgraded();
  // Copies the same three entries that were accepted after the cut, so the changed verdict comes
  // from the stage and not from the files.
  for (const std::string& path : {temporary, record, replacement}) upgraded[path] = tree[path];
  EXPECT_EQ(AfterUpgrade(upgrade, upgraded),
            (std::vector<std::string>{"leftover " + record, "leftover " + temporary,
                                      "leftover " + replacement}));
}

TEST(CutCheck, FindsWritesOutsideWhatTheUpgradeOwns) {
  Upgrade upgrade;
  TreeListing tree = upgrade.old;
  // Keeps the size of 40 bytes and changes the digest alone, so the finding rests on the content.
  tree["/etc/keep"] = {std::string("file:") + kNewSha + ":420", 40};
  tree["/etc/new-file"] = {std::string("file:") + kNewSha + ":420", 40};
  // A deletion is reported as "written" too, since the upgrade does not own this directory. The
  // library files missing below it give no finding, as they were absent in the old tree.
  tree.erase("/usr/lib");
  EXPECT_EQ(AfterCut(upgrade, tree), (std::vector<std::string>{
                                         "written /etc/keep", "written /etc/new-file",
                                         "written /usr/lib"}));
}

TEST(CutCheck, UpgradedTreeHoldsExactlyTheNewStates) {
  Upgrade upgrade;
  EXPECT_EQ(AfterUpgrade(upgrade, upgrade.Upgraded()), std::vector<std::string>());
  TreeListing tree = upgrade.Upgraded();
  // After the upgrade the marker must be absent. No file is allowed at its path, which makes the
  // kind "wrong" and not "mode" or "mixed".
  tree["/etc/upgrade_started"] = {kEmpty + ":420", 0};
  // The old state is no longer allowed now, so its 40 bytes are judged against the new 60 and come
  // out as "short".
  tree["/etc/norv.conf"] = upgrade.old["/etc/norv.conf"];
  tree["/usr/lib/libsqlite3.so"] = {"link:libsqlite3.so.0.8.5", 19};
  tree["/etc/keep"] = {std::string("file:") + kNewSha + ":420", 40};
  EXPECT_EQ(AfterUpgrade(upgrade, tree),
            (std::vector<std::string>{"written /etc/keep", "short /etc/norv.conf",
                                      "wrong /etc/upgrade_started", "wrong /usr/lib/libsqlite3.so"}));
}

TEST(CutPhase, TellsThePhaseFromTheMessagesSentBeforeTheLostWrite) {
  const std::vector<std::string> log = {"Upg: V0.0.1: Beginning upgrade /usr/bin/fwinstall",
                                        "Trying to parse /tmp/ramdisk//ud-norv-2.1.0",
                                        "FSUpg: V0.0.1: FS Upgrader started",
                                        "Beginning filesystem validation",
                                        "Beginning filesystem update",
                                        "Updated directory structure",
                                        "Updated new kernel modules",
                                        "Updated kernel",
                                        "Unable to sync \"/etc\": Error 30"};
  const TraceEvent write = TraceEvent::kHeaderWrite, message = TraceEvent::kLogMessage;
  // Write 1 has one message before it, writes 2 and 3 have two, and write 4 has six. The sixth log
  // line is "Updated directory structure", which puts write 4 in the modules phase.
  std::vector<TraceEvent> trace = {message, write, message, write,   write,   message, message,
                                   message, message, write, message, message, message};
  struct Case {
    size_t write;
    Phase phase;
  };
  for (const Case& c : {Case{1, Phase::kPreparation}, Case{2, Phase::kUnpacking},
                        Case{3, Phase::kUnpacking}, Case{4, Phase::kModules}}) {
    // Starts with a phase that no case expects, so a call that leaves it unset cannot pass.
    Phase phase = Phase::kFinish;
    std::string error;
    ASSERT_TRUE(PhaseOfWrite(trace, c.write, log, phase, error)) << error;
    EXPECT_EQ(PhaseName(phase), std::string(PhaseName(c.phase))) << "write " << c.write;
  }
  // The last line reports an error, so the phase still follows from "Updated kernel" before it.
  EXPECT_EQ(PhaseAfter(log), Phase::kOtherFiles) << "a failure's text moves no phase";
  Phase phase;
  std::string error;
  // The trace holds four writes, so there is no fifth to place.
  EXPECT_FALSE(PhaseOfWrite(trace, 5, log, phase, error));
  // Six messages precede write 4, but this log is cut to three lines, so the message that decides
  // the phase is not there.
  EXPECT_FALSE(PhaseOfWrite(trace, 4, std::vector<std::string>(log.begin(), log.begin() + 3), phase,
                            error));
}

// fwinstall logs nothing around the device-tree flash: a cut after
// treecheck is in the flash when writes through /dev/mtdN come on both
// sides of it, whatever flash came before treecheck's last message.
TEST(CutPhase, TellsTheDeviceTreeFlashByTheFlashWritesAroundTheCut) {
  const std::vector<std::string> log = {"Updated new kernel modules", "Updated kernel",
                                        "Updated links within filesystem", "Updated system"};
  const TraceEvent write = TraceEvent::kHeaderWrite, message = TraceEvent::kLogMessage,
                   flash = TraceEvent::kFlash;
  struct Case {
    std::vector<TraceEvent> trace;
    Phase phase;
  };
  // The write is the first in each trace. In the first case one message precedes it, so the kernel
  // flash is meant. In the others all four do: in the second both earlier flashes come before the
  // last message, in the third a flash stands on each side of the write after that message, and in
  // the fourth none follows it.
  const Case cases[] = {
      {{message, flash, write, flash, message}, Phase::kKernelFlash},
      {{message, flash, message, message, flash, message, write, flash}, Phase::kAfterTreecheck},
      {{message, message, message, message, flash, write, flash}, Phase::kDeviceTreeFlash},
      {{message, message, message, message, flash, flash, write}, Phase::kAfterTreecheck},
  };
  for (const Case& c : cases) {
    Phase phase = Phase::kPreparation;
    std::string error;
    ASSERT_TRUE(PhaseOfWrite(c.trace, 1, log, phase, error)) << error;
    EXPECT_EQ(PhaseName(phase), std::string(PhaseName(c.phase)));
  }
}

TEST(CutRecords, ReadsTheBoardsListing) {
  testutil::TempDir dir;
  const std::string listing = dir / "tree";
  ASSERT_TRUE(dir.WriteFile("tree",
                            "sha1\n"
                            "2222222222222222222222222222222222222222  ./etc/a b\n"
                            "da39a3ee5e6b4b0d3255bfef95601890afd80709  ./etc/empty\n"
                            "stat\n"
                            "directory|755|1184|.\n"
                            "regular file|640|12|./etc/a b\n"
                            "regular empty file|644|0|./etc/empty\n"
                            "symbolic link|777|9|./lib\n"
                            "links\n"
                            "/lib\tusr/lib\n"));
  TreeListing tree;
  std::string error;
  ASSERT_TRUE(ReadTreeListing(listing, tree, error)) << error;
  // The leading dot of each path is gone and "." has become "/". The octal 640 reads as 416, the
  // blank in "a b" survives, and the link takes its target from the last section and carries no
  // mode.
  TreeListing expected = {
      {"/", {"dir:493", 1184}},
      {"/etc/a b", {"file:2222222222222222222222222222222222222222:416", 12}},
      {"/etc/empty", {"file:da39a3ee5e6b4b0d3255bfef95601890afd80709:420", 0}},
      {"/lib", {"link:usr/lib", 9}},
  };
  EXPECT_EQ(tree, expected);
  // The mode "9x" is not an octal number and the file has no digest line, so the read must fail
  // instead of giving a partial entry.
  ASSERT_TRUE(dir.WriteFile("tree", "stat\nregular file|9x|12|./etc\n"));
  EXPECT_FALSE(ReadTreeListing(listing, tree, error));
}

}  // namespace
}  // namespace norv::emuboard
