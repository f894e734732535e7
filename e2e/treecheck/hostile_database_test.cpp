// treecheck on the board with databases that name what they do not own: a
// directory that is a link to /tmp, paths that are not absolute, and files
// named like staging temporaries. None of it reaches anything outside what
// the database lists, and what is left undone ends the run with status 1.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>

#include "e2e/treecheck/treecheck_board.h"
#include "utils/test_temp_dir.h"

namespace norv::treecheck_e2e {
namespace {

using validatortest::FsDatabase;

// The content is of no interest in these cases, which check the calls of the flash tools but not
// the flashed bytes.
const std::string kKernel(2500, 'h');

// One board run and what it must leave behind. `rows` fills the database and `board` prepares the
// board before the run; `board` may be null, while `rows` and `check` are called unconditionally.
struct HostileCase {
  const char* what;
  std::function<void(FsDatabase&)> rows;
  std::function<void(boardsim::BoardSpec&)> board;
  int status;
  std::vector<LogRecord> log;
  std::vector<std::string> output;
  std::function<void(const boardsim::BoardRun&)> check;
};

// Keeps the sticky and set-id bits, which matter for /tmp's 01777. A path that cannot be read
// gives 0, so a missing directory fails a comparison with its expected mode.
mode_t ModeOf(const std::string& hostPath) {
  struct stat st;
  return lstat(hostPath.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// The complete run with `more` just before "Updated system".
std::vector<LogRecord> CompleteWith(const std::vector<LogRecord>& more) {
  std::vector<LogRecord> records = CompleteRunLog();
  records.insert(records.end() - 1, more.begin(), more.end());
  return records;
}

// Compares whole entries, a letter and a path: "A /opt/a" does not match "A /opt/a/foo".
bool Changed(const boardsim::BoardRun& run, const std::string& change) {
  return std::find(run.changes.begin(), run.changes.end(), change) != run.changes.end();
}

// A complete run of `rows` rows all held by the link at `link`: named once
// after the validation, then counted as undone.
std::vector<LogRecord> HeldLinkLog(const std::string& link, int rows) {
  // The one number stands for both counts, since every row is held back: 2 rows give "Checked 2
  // files, 2 required updates".
  const std::string counted = std::to_string(rows);
  std::vector<LogRecord> log = CompleteWith(
      {{7, "Checked " + counted + " files, " + counted + " required updates. Extra space required was 0\n"}});
  // The link is reported once as the third record, however many rows it holds back.
  log.insert(log.begin() + 2,
             {3, "Not following link " + link + " where the database lists a directory\n"});
  return log;
}

// "../" and 61 letters make exactly 64 bytes, so the first 64 bytes are a complete target of their
// own. The link case below uses both the cut and the whole string.
const std::string kLongTarget = "../" + std::string(61, 't') + "/beyond/the/first/64/bytes";

// An empty string stands for a missing path or something that is not a link, and so differs from
// the targets expected here.
std::string LinkTargetOf(const std::string& hostPath) {
  char target[4096];
  ssize_t length = readlink(hostPath.c_str(), target, sizeof target);
  return length < 0 ? "" : std::string(target, static_cast<size_t>(length));
}

TEST(TreecheckHostileDatabase, NothingOutsideWhatItListsIsTouched) {
  E2E_REQUIRE_ROOT();
  const HostileCase cases[] = {
      {"a directory row for a link to /tmp: the link is named, /tmp keeps its bits",
       [](FsDatabase& d) { d.AddDirectory("/var/advtmp", 0755); },
       [](boardsim::BoardSpec& s) {
         // /tmp is collected so that its mode can be read on the host after the run.
         s.links.push_back({"/var/advtmp", "/tmp"});
         s.collect.push_back("/tmp");
       },
       1,
       [] {
         // Spelled out here, this is the log HeldLinkLog would build for one row.
         std::vector<LogRecord> log =
             CompleteWith({{7, "Checked 1 files, 1 required updates. Extra space required was 0\n"}});
         log.insert(log.begin() + 2,
                    {3, "Not following link /var/advtmp where the database lists a directory\n"});
         // The row asks for 0755. A chmod that followed the link would put that on /tmp and take
         // away its sticky bit.
         return log;
       }(),
       {},
       [](const boardsim::BoardRun& run) { EXPECT_EQ(ModeOf(run.Collected("/tmp")), 01777u); }},
      {"a directory that is a link to /tmp, another filesystem: nothing is written into RAM",
       [](FsDatabase& d) {
         // The file lies below the linked directory, so it is held back too and the log counts 2
         // rows.
         d.AddDirectory("/var/tmp", 0777);
         d.AddFile("/var/tmp/state", 0644, "kept across boots\n");
       },
       [](boardsim::BoardSpec& s) { s.links.push_back({"/var/tmp", "/tmp"}); },
       1, HeldLinkLog("/var/tmp", 2), {},
       [](const boardsim::BoardRun& run) {
         // The first change would show the file written through the link, the second the link
         // itself altered.
         EXPECT_FALSE(Changed(run, "A /tmp/state"));
         EXPECT_FALSE(Changed(run, "M /var/tmp"));
       }},
      {"a directory that is a link to a directory the database does not list",
       [](FsDatabase& d) {
         d.AddDirectory("/opt/app", 0755);
         d.AddFile("/opt/app/a.txt", 0644, "a\n");
       },
       [](boardsim::BoardSpec& s) {
         // The directory exists on the board but has no row, which is what sets this case apart
         // from the alias of /opt/real below.
         s.directories.push_back("/etc/victim");
         s.links.push_back({"/opt/app", "/etc/victim"});
       },
       1, HeldLinkLog("/opt/app", 2), {},
       [](const boardsim::BoardRun& run) { EXPECT_FALSE(Changed(run, "A /etc/victim/a.txt")); }},
      {"an alias of a listed directory is followed, as a merged-/usr /lib is",
       [](FsDatabase& d) {
         // Both the link's path and its destination have rows, so writing through the alias stays
         // within what the database lists. The file must turn up under /opt/real.
         d.AddDirectory("/opt/real", 0755);
         d.AddDirectory("/opt/alias", 0755);
         d.AddFile("/opt/alias/f", 0644, "through the alias\n");
       },
       [](boardsim::BoardSpec& s) {
         s.directories.push_back("/opt/real");
         s.links.push_back({"/opt/alias", "real"});
         s.collect.push_back("/opt/real");
       },
       0, CompleteRunLog(), {"/opt/alias/f requires 18 bytes."},
       [](const boardsim::BoardRun& run) {
         EXPECT_EQ(HostFile(run.Collected("/opt/real/f")), "through the alias\n");
       }},
      {"new directories get exactly their modes, whatever the mask",
       [](FsDatabase& d) {
         // Under a umask of 022 a plain mkdir would leave the outer directory at 0755. The inner
         // one has a narrower mode, so one mode for both would fail as well.
         d.AddDirectory("/opt/open", 0777);
         d.AddDirectory("/opt/open/private", 0700);
       },
       [](boardsim::BoardSpec& s) { s.collect.push_back("/opt/open"); },
       0, CompleteRunLog(), {},
       [](const boardsim::BoardRun& run) {
         EXPECT_EQ(ModeOf(run.Collected("/opt/open")), 0777u);
         EXPECT_EQ(ModeOf(run.Collected("/opt/open/private")), 0700u);
       }},
      {"link targets are compared whole: the right long one stays, the wrong one is replaced",
       [](FsDatabase& d) {
         // The first row matches its link on the board. The second lists just the first 64 bytes
         // of a longer target there, so a comparison that stopped after 64 bytes would take the
         // wrong link as right.
         d.AddLink("/opt/long", kLongTarget);
         d.AddLink("/opt/longer", kLongTarget.substr(0, 64));
       },
       [](boardsim::BoardSpec& s) {
         s.links.push_back({"/opt/long", kLongTarget});
         s.links.push_back({"/opt/longer", kLongTarget.substr(0, 64) + "/../../../../etc/shadow"});
         s.collect.push_back("/opt/longer");
       },
       0, CompleteRunLog(), {},
       [](const boardsim::BoardRun& run) {
         EXPECT_FALSE(Changed(run, "M /opt/long")) << "a right link was recreated";
         EXPECT_EQ(LinkTargetOf(run.Collected("/opt/longer")), kLongTarget.substr(0, 64));
       }},
      {"rows whose path is not absolute: nothing is made relative to the working directory",
       [](FsDatabase& d) {
         // One row for each table, with the modes in decimal: 493 is 0755 and 420 is 0644. The
         // file's path is given as the number 5, which the check looks for as the name "5".
         d.Exec("INSERT INTO dirs VALUES ('advrel', 493);"
                "INSERT INTO files VALUES (5, 420, '', 0, X'');"
                "INSERT INTO links VALUES ('advrel-link', 'target');");
         d.AddFile("/opt/absolute", 0644, "written\n");
       },
       nullptr, 1,
       [] {
         std::vector<LogRecord> log = CompleteRunLog();
         // The three rows above are counted together in one record, and they alone make the status
         // 1, since /opt/absolute is still written.
         log.insert(log.begin() + 2, {3, "Ignored 3 database rows whose path is not absolute\n"});
         return log;
       }(),
       {"/opt/absolute requires 8 bytes."},
       [](const boardsim::BoardRun& run) {
         // A relative name would land in the working directory, so the names are looked for both
         // in "/" and in /tmp.
         for (const char* path : {"/advrel", "/5", "/advrel-link", "/tmp/advrel", "/tmp/5"}) {
           EXPECT_FALSE(Changed(run, std::string("A ") + path)) << path;
         }
         EXPECT_TRUE(Changed(run, "A /opt/absolute"));
       }},
      {"a listed file named like a temporary, before the file it would be the temporary of",
       [](FsDatabase& d) {
         // The listed .treecheck-foo is written before foo. If foo were staged under that name, it
         // would overwrite the listed file or rename it away.
         d.AddDirectory("/opt/a", 0755);
         d.AddFile("/opt/a/.treecheck-foo", 0644, "listed as .treecheck-foo\n");
         d.AddFile("/opt/a/foo", 0644, "foo\n");
         d.AddFile("/opt/a/bar", 0644, "new bar\n");
       },
       [](boardsim::BoardSpec& s) {
         // This file has no row, so it must survive the replacement of bar beside it. No output
         // line is expected for bar, whose old and new contents are both 8 bytes long.
         s.files.push_back({"/opt/a/.treecheck-bar", "a user's file\n"});
         s.files.push_back({"/opt/a/bar", "old bar\n"});
         s.collect.push_back("/opt/a");
       },
       0, CompleteRunLog(),
       {"/opt/a/.treecheck-foo requires 25 bytes.", "/opt/a/foo requires 4 bytes."},
       [](const boardsim::BoardRun& run) {
         EXPECT_EQ(HostFile(run.Collected("/opt/a/.treecheck-foo")), "listed as .treecheck-foo\n");
         EXPECT_EQ(HostFile(run.Collected("/opt/a/foo")), "foo\n");
         EXPECT_EQ(HostFile(run.Collected("/opt/a/bar")), "new bar\n");
         EXPECT_EQ(HostFile(run.Collected("/opt/a/.treecheck-bar")), "a user's file\n");
       }},
  };
  for (const HostileCase& c : cases) {
    SCOPED_TRACE(c.what);
    testutil::TempDir dir;
    {
      // The inner scope ends the database object before the file is handed to the board.
      FsDatabase database(dir / "fs.db");
      c.rows(database);
    }
    boardsim::BoardSpec spec = TreecheckSpec(dir / "fs.db", kKernel);
    if (c.board) c.board(spec);
    boardsim::BoardRun run = boardsim::RunOnBoard(spec);
    // A board that did not run ends the whole test, as the remaining checks would have nothing to
    // look at. The EXPECT lines below let the other cases go on.
    ASSERT_TRUE(run.ok) << run.error;
    EXPECT_EQ(run.exitStatus, c.status);
    EXPECT_EQ(TreecheckLog(run), c.log);
    EXPECT_EQ(OutputLines(run.stdoutText), c.output);
    // The kernel is flashed in every case, also in those that end with status 1.
    EXPECT_EQ(CallLines(run), FlashCallLines());
    c.check(run);
    // The only staging-like names that changed are the database's own.
    for (const std::string& change : StagingNameChanges(run)) {
      // That name has a row of its own in the last case; another staging name here would be a
      // leftover or a damaged file.
      EXPECT_EQ(change, "A /opt/a/.treecheck-foo");
    }
  }
}

// A listed file that is a sparse file of 8 TiB is taken as wrong unread:
// no row describes a file of 4 GiB or more. Hashing it would outlast the
// time bound by hours.
TEST(TreecheckHostileBoard, AFileOf4GiBOrMoreIsReplacedUnread) {
  E2E_REQUIRE_ROOT();
  testutil::TempDir dir;
  {
    FsDatabase database(dir / "fs.db");
    database.AddFile("/opt/big", 0644, "small now\n");
  }
  boardsim::BoardSpec spec = TreecheckSpec(dir / "fs.db", kKernel);
  // The file is made on the board, where truncate sets the size without writing data. 8 TiB is
  // 2048 times the 4 GiB bound. treecheck starts only if truncate succeeded.
  spec.command = {"/bin/sh", "-c",
                  "truncate -s 8T /opt/big && exec /tmp/treecheck /tmp/kernel_image /tmp/filesystem.db"};
  spec.timeoutSeconds = 60;
  spec.collect = {"/opt/big"};
  boardsim::BoardRun run = boardsim::RunOnBoard(spec);
  ASSERT_TRUE(run.ok) << run.error;
  // Asked before the exit status, so that a run cut off after 60 seconds is reported as such and
  // not as a wrong status.
  ASSERT_FALSE(run.timedOut) << "the sparse file was read";
  EXPECT_EQ(run.exitStatus, 0) << run.stderrText;
  EXPECT_EQ(TreecheckLog(run), CompleteRunLog());
  EXPECT_EQ(HostFile(run.Collected("/opt/big")), "small now\n");
}

}  // namespace
}  // namespace norv::treecheck_e2e
