// treecheck on the board: the command line, the two input paths and the
// database as a whole. Every run that stops before the update leaves the
// kernel partition untouched and runs no tool.
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>

#include "boardsim/nand_image.h"
#include "e2e/treecheck/treecheck_board.h"
#include "utils/test_temp_dir.h"

namespace norv::treecheck_e2e {
namespace {

using validatortest::FsDatabase;
using validatortest::SchemaCut;
using validatortest::SchemaWithout;
using upgrader::fsdb::kDirs;
using upgrader::fsdb::kFiles;
using upgrader::fsdb::kLinks;

// Records are compared with their line ends: these four finish with a newline, while "Error
// opening packageDB" and the SQL errors met during the repair further down do not.
const LogRecord kStarted{6, "FSUpg: V0.0.1: FS Upgrader started\n"};
const LogRecord kNoDatabase{3, "/tmp/treecheck: No filesystem db specified\n"};
const LogRecord kNotFound{3, "Unable to find kernel\n"};
const LogRecord kNotValidated{3, "Unable to validate filesystem for repair\n"};
const std::string kKernel(5000, 'K');

// Appends to a copy of the records that validation logs at its start, so a case lists just what
// has to follow them.
std::vector<LogRecord> Validated(std::initializer_list<LogRecord> more) {
  std::vector<LogRecord> records = ValidationStartLog();
  records.insert(records.end(), more);
  return records;
}

// The command replaces the whole command of the board's spec, program name included, and the log
// is the complete one expected, not an excerpt.
struct StopCase {
  const char* what;
  std::vector<std::string> command;
  std::vector<LogRecord> log;
};

// Every case builds its board from the same database and kernel image, so the stop comes from the
// command line alone. A missing database is logged with the same "Unable to find kernel" record as
// a missing kernel image, so the log does not tell the two apart.
TEST(TreecheckCommandLine, StopsBeforeOpeningAnything) {
  E2E_REQUIRE_ROOT();
  testutil::TempDir dir;
  { FsDatabase database(dir / "fs.db"); }
  const StopCase cases[] = {
      {"no argument", {kBoardTreecheck}, {kStarted, kNoDatabase}},
      {"only the kernel image", {kBoardTreecheck, kBoardKernel}, {kStarted, kNoDatabase}},
      {"kernel image path is a directory", {kBoardTreecheck, "/tmp", kBoardDatabase},
       {kStarted, kNotFound}},
      {"kernel image missing", {kBoardTreecheck, "/tmp/no-kernel", kBoardDatabase},
       {kStarted, kNotFound}},
      {"database missing", {kBoardTreecheck, kBoardKernel, "/tmp/no.db"}, {kStarted, kNotFound}},
      {"database path is a directory", {kBoardTreecheck, kBoardKernel, "/tmp/ramdisk"},
       {kStarted, kNotFound}},
  };
  for (const StopCase& c : cases) {
    SCOPED_TRACE(c.what);
    boardsim::BoardSpec spec = TreecheckSpec(dir / "fs.db", kKernel);
    spec.command = c.command;
    boardsim::BoardRun run = boardsim::RunOnBoard(spec);
    ASSERT_TRUE(run.ok) << run.error;
    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_EQ(TreecheckLog(run), c.log);
    EXPECT_EQ(run.stdoutText, "");
    EXPECT_EQ(CallLines(run), std::vector<std::string>());
    // Nothing was opened, so SQLite created no database file.
    EXPECT_EQ(run.changes, std::vector<std::string>());
    // EXPECT_TRUE around == reports a mismatch without printing both images, which EXPECT_EQ would
    // do.
    EXPECT_TRUE(HostFile(run.Mtd0Image()) == boardsim::OldFirmwareBytes(0, spec.mtd0Size));
  }
}

TEST(TreecheckCommandLine, FurtherArgumentsAreIgnored) {
  E2E_REQUIRE_ROOT();
  testutil::TempDir dir;
  { FsDatabase database(dir / "fs.db"); }
  boardsim::BoardSpec spec = TreecheckSpec(dir / "fs.db", kKernel);
  // Added behind the spec's own arguments; the complete log and the usual flash calls then show
  // that it changes nothing.
  spec.command.push_back("/tmp/unused");
  boardsim::BoardRun run = boardsim::RunOnBoard(spec);
  ASSERT_TRUE(run.ok) << run.error;
  EXPECT_EQ(run.exitStatus, 0);
  EXPECT_EQ(TreecheckLog(run), CompleteRunLog());
  EXPECT_EQ(CallLines(run), FlashCallLines());
}

// With no descriptor left for it (the system log's socket takes the last
// one), SQLite cannot open the database: the run stops before validating.
TEST(TreecheckDatabase, ThatCannotBeOpenedStopsTheRun) {
  E2E_REQUIRE_ROOT();
  testutil::TempDir dir;
  { FsDatabase database(dir / "fs.db"); }
  boardsim::BoardSpec spec = TreecheckSpec(dir / "fs.db", kKernel);
  // A limit of 4 allows descriptors 0 to 3: the standard streams hold 0 to 2 and the log's socket
  // takes 3, so none is left for the database. The word sh after the script becomes $0, which
  // leaves "$@" as the program and its two paths. Through exec treecheck takes the shell's place
  // and keeps its limit, so the exit status checked below is treecheck's own.
  spec.command = {"/bin/sh", "-c", "ulimit -n 4 && exec \"$@\"", "sh", kBoardTreecheck, kBoardKernel,
                  kBoardDatabase};
  boardsim::BoardRun run = boardsim::RunOnBoard(spec);
  ASSERT_TRUE(run.ok) << run.error;
  EXPECT_EQ(run.exitStatus, 1);
  EXPECT_EQ(TreecheckLog(run), (std::vector<LogRecord>{kStarted, {3, "Error opening packageDB"}}));
  // The shell that set the limit, and no flash tool.
  ASSERT_EQ(CallLines(run).size(), 1u);
  // Searching backwards from position 0 can match only at the start, so a result of 0 means that
  // the line begins with this text. The size asserted above makes index 0 valid.
  EXPECT_EQ(CallLines(run)[0].rfind("sh -c ulimit", 0), 0u);
  EXPECT_TRUE(HostFile(run.Mtd0Image()) == boardsim::OldFirmwareBytes(0, spec.mtd0Size));
}

// One database and what a run with it must leave. The make function writes the file at the path it
// is given, output holds the expected lines of standard output, and kernelWritten chooses between
// the new flash image with its tool calls and the old bytes with no calls.
struct DatabaseCase {
  const char* what;
  std::function<void(const std::string& path)> make;
  std::vector<LogRecord> log;
  std::vector<std::string> output;
  bool kernelWritten;
};

// The database object lives only inside this function, so rows have to be added through fill;
// without it the tables stay empty.
void WithSchema(const std::string& path, const std::string& schema,
                const std::function<void(FsDatabase&)>& fill = nullptr) {
  FsDatabase database(path, schema.c_str());
  if (fill) fill(database);
}

// Tables as treecheck reads them, one thing missing each time.
const std::string kNoDirs = SchemaWithout(kDirs);
const std::string kNoFiles = SchemaWithout(kFiles);
const std::string kNoLinks = SchemaWithout(kLinks);
// The number counts the leading columns that stay. For the files table, 3 drops size and file, so
// the error names size, while 4 drops file alone.
const std::string kShortDirs = SchemaCut(kDirs, 1);       // path
const std::string kShortFiles = SchemaCut(kFiles, 3);     // path, perm, sha1sum
const std::string kShortLinks = SchemaCut(kLinks, 1);     // path
// Validation reads no content, so only the repair finds the column missing.
const std::string kNoContent = SchemaCut(kFiles, 4);      // all but file

void AddFileWithoutContent(FsDatabase& database, const std::string& path) {
  // The insert names no columns, so its four values must match path, perm, sha1sum and size in
  // number and order. 420 is mode 0644 in decimal, and 3 is the length of "new", which returns in
  // the "requires 3 bytes" line.
  database.Exec("INSERT INTO files VALUES ('" + path + "', 420, '" +
                validatortest::Sha1Hex("new") + "', 3);");
}

// The first seven cases fail in validation: no estimate is printed, and the record of the failed
// validation comes before the SQL error. The last two pass validation, print their estimate and
// fail in the repair, where the path of the file decides whether the kernel has been written by
// then.
TEST(TreecheckDatabase, TableFaultsStopTheRunWithTheSqlError) {
  E2E_REQUIRE_ROOT();
  const DatabaseCase cases[] = {
      {"no dirs table", [](const std::string& p) { WithSchema(p, kNoDirs); },
       Validated({kNotValidated, {7, "SQL Error: no such table: dirs\n"}}), {}, false},
      {"no files table", [](const std::string& p) { WithSchema(p, kNoFiles); },
       Validated({kNotValidated, {7, "SQL Error: no such table: files\n"}}), {}, false},
      {"no links table", [](const std::string& p) { WithSchema(p, kNoLinks); },
       Validated({kNotValidated, {7, "SQL Error: no such table: links\n"}}), {}, false},
      {"dirs without perm", [](const std::string& p) { WithSchema(p, kShortDirs); },
       Validated({kNotValidated, {7, "SQL Error: no such column: perm\n"}}), {}, false},
      {"files without size", [](const std::string& p) { WithSchema(p, kShortFiles); },
       Validated({kNotValidated, {7, "SQL Error: no such column: size\n"}}), {}, false},
      {"links without target", [](const std::string& p) { WithSchema(p, kShortLinks); },
       Validated({kNotValidated, {7, "SQL Error: no such column: target\n"}}), {}, false},
      {"not a database",
       [](const std::string& p) { ASSERT_TRUE(WriteHostFile(p, std::string(4096, 'x'))); },
       Validated({kNotValidated, {7, "SQL Error: file is not a database\n"}}), {}, false},
      {"no content column, a kernel module to write",
       [](const std::string& p) {
         // Files under /lib/modules are written before the kernel, so this failure ends the run
         // with the old flash contents and without the "Updated new kernel modules" record.
         WithSchema(p, kNoContent,
                    [](FsDatabase& d) { AddFileWithoutContent(d, "/lib/modules/9.9-e2e/a.ko"); });
       },
       Validated({{6, "Beginning filesystem update\n"},
                  {6, "Updated directory structure\n"},
                  {7, "SQL Error: no such column: file"}}),
       {"/lib/modules/9.9-e2e/a.ko requires 3 bytes."}, false},
      {"no content column, another file to write",
       [](const std::string& p) {
         // This path's turn comes after the modules and the kernel, so the new kernel is already
         // in flash when the run ends with status 1.
         WithSchema(p, kNoContent, [](FsDatabase& d) { AddFileWithoutContent(d, "/etc/e2e-new"); });
       },
       Validated({{6, "Beginning filesystem update\n"},
                  {6, "Updated directory structure\n"},
                  {6, "Updated new kernel modules\n"},
                  {6, "Updated kernel\n"},
                  {7, "SQL Error: no such column: file"}}),
       {"/etc/e2e-new requires 3 bytes."}, true},
  };
  for (const DatabaseCase& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets a directory of its own, because all of them write a different database under
    // the same name.
    testutil::TempDir dir;
    c.make(dir / "fs.db");
    boardsim::BoardSpec spec = TreecheckSpec(dir / "fs.db", kKernel);
    boardsim::BoardRun run = boardsim::RunOnBoard(spec);
    ASSERT_TRUE(run.ok) << run.error;
    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_EQ(TreecheckLog(run), c.log);
    EXPECT_EQ(OutputLines(run.stdoutText), c.output);
    std::string flash = HostFile(run.Mtd0Image());
    if (c.kernelWritten) {
      EXPECT_EQ(CallLines(run), FlashCallLines());
      EXPECT_TRUE(flash == FlashedImage(kKernel, spec.mtd0Size));
    } else {
      EXPECT_EQ(CallLines(run), std::vector<std::string>());
      EXPECT_TRUE(flash == boardsim::OldFirmwareBytes(0, spec.mtd0Size));
    }
    // The database is only read.
    EXPECT_EQ(run.changes, std::vector<std::string>());
  }
}

}  // namespace
}  // namespace norv::treecheck_e2e
