#include "validator/treecheck_run.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "utils/file_types.h"
#include "utils/links.h"
#include "utils/test_sandbox.h"
#include "validator/staging_journal.h"
#include "validator/test_support.h"

namespace norv::upgrader::treecheck {
namespace {

using validatortest::CaptureStdout;
using validatortest::FsDatabase;
using validatortest::LogCapture;
using validatortest::LogRecord;
using validatortest::ReadFile;
using Records = std::vector<LogRecord>;
using Strings = std::vector<std::string>;

// The number is the syslog priority: 6 is LOG_INFO, and further down 3 is LOG_ERR and 7 is
// LOG_DEBUG. The texts must match Run()'s messages to the last byte, final newline included.
const LogRecord kStarted{6, "FSUpg: V0.0.1: FS Upgrader started\n"};
const LogRecord kValidation{6, "Beginning filesystem validation\n"};
const LogRecord kUpdate{6, "Beginning filesystem update\n"};
const LogRecord kDirectories{6, "Updated directory structure\n"};
const LogRecord kModules{6, "Updated new kernel modules\n"};
const LogRecord kKernel{6, "Updated kernel\n"};
const LogRecord kFilesystem{6, "Updated filesystem\n"};
const LogRecord kLinks{6, "Updated links within filesystem\n"};
const LogRecord kSystem{6, "Updated system\n"};

// A board whose flash tools and free space are stand-ins that record how
// they were used.
struct FakeBoard {
  bool freeSpaceKnown = true;
  unsigned int freeBytes = 1u << 30;
  int eraseStatus = 0;
  int writeStatus = 0;
  uint64_t partitionSize = 8u << 20;  // 0: it cannot be read
  bool readsBack = true;
  std::function<void()> atErase = [] {};
  Strings calls;

  Platform Make() {
    Platform platform;
    platform.freeSpace = [this](unsigned int& bytes) {
      calls.push_back("free space");
      if (freeSpaceKnown) bytes = freeBytes;
      return freeSpaceKnown;
    };
    platform.shell = [this](const std::string& command) {
      calls.push_back("sh -c " + command);
      atErase();
      return eraseStatus;
    };
    platform.runProgram = [this](const Strings& argv) {
      std::string call = "run";
      for (const std::string& argument : argv) call += " [" + argument + "]";
      calls.push_back(call);
      return writeStatus;
    };
    platform.sync = [this] { calls.push_back("sync"); };
    platform.flash = utils::BoardFlashAccess();  // the image is a file of the test
    platform.flash.partitionSize = [this](const std::string& device, uint64_t* size, std::string* err) {
      calls.push_back("size " + device);
      if (partitionSize == 0) *err = "no size";
      if (partitionSize != 0) *size = partitionSize;
      return partitionSize != 0;
    };
    platform.flash.readBack = [this](const std::string& device, const std::string&,
                                       std::string* err) {
      calls.push_back("read back " + device);
      if (!readsBack) *err = "it differs";
      return readsBack;
    };
    return platform;
  }
};

// Calls Run() as main() would and returns its status. The argv pointers point into `arguments`,
// which must stay unchanged until Run() returns.
int RunWith(const Strings& arguments, FakeBoard& board, std::string* output = nullptr) {
  std::vector<const char*> argv;
  for (const std::string& argument : arguments) argv.push_back(argument.c_str());
  // The closing null pointer follows the C convention for argv and is not counted in argc, which
  // is taken from `arguments`.
  argv.push_back(nullptr);
  // Run() returns 0 or 1, so -1 can remain only if the body never assigned a status.
  int status = -1;
  std::string out = CaptureStdout([&] {
    status = Run(static_cast<int>(arguments.size()), argv.data(), board.Make());
  });
  if (output != nullptr) *output = out;
  return status;
}

class TreecheckRunTest : public validatortest::TreeTest {
 protected:
  void SetUp() override {
    TreeTest::SetUp();
    ASSERT_TRUE(dir.WriteFile("kernel image", "KERNEL"));
  }
  Strings Arguments() const { return {"treecheck", dir / "kernel image", dir / "fs.db"}; }
  std::string NandwriteCall() const {
    return "run [nandwrite] [-p] [-m] [/dev/mtd0] [" + dir / "kernel image" + "]";
  }
  // Every call of a run that flashed the kernel, up to the read-back.
  Strings FlashCalls() const {
    return {"free space", "size /dev/mtd0", "sh -c flash_eraseall /dev/mtd0", NandwriteCall(),
            "read back /dev/mtd0"};
  }
  Strings FlashCallsAndSync() const {
    Strings calls = FlashCalls();
    calls.push_back("sync");
    return calls;
  }
  // A small tree: a directory, a file in it and a link.
  void AddTree() {
    db.AddDirectory(Path("etc"), 0755);
    db.AddFile(Path("etc/config"), 0644, "setting=1\n");
    db.AddLink(Path("etc/link"), "config");
  }
  FakeBoard board;
};

TEST_F(TreecheckRunTest, TooFewArguments) {
  // Run() needs argc of at least 3, so one and two arguments both stop it. The program name in the
  // message comes from argv[0].
  const Strings cases[] = {{"/tmp/treecheck"}, {"/tmp/treecheck", "kernel"}};
  for (const Strings& arguments : cases) {
    SCOPED_TRACE(arguments.size());
    log.Clear();
    EXPECT_EQ(RunWith(arguments, board), 1);
    EXPECT_EQ(log.Records(), (Records{kStarted, {3, "/tmp/treecheck: No filesystem db specified\n"}}));
  }
  // Checked once after the loop, since the calls of both runs gather in the same board.
  EXPECT_TRUE(board.calls.empty());
}

TEST_F(TreecheckRunTest, ArgumentsThatAreNotRegularFiles) {
  ASSERT_TRUE(dir.MakeDirectory("a directory"));
  // A wrong kernel and a wrong database end in the same message, because Run() tests both paths in
  // one condition before it opens anything.
  const Strings cases[] = {
      {"treecheck", dir / "a directory", dir / "fs.db"},
      {"treecheck", dir / "no kernel", dir / "fs.db"},
      {"treecheck", dir / "kernel image", dir / "no database"},
      {"treecheck", dir / "kernel image", dir / "a directory"},
  };
  for (const Strings& arguments : cases) {
    SCOPED_TRACE(arguments[1] + " " + arguments[2]);
    log.Clear();
    EXPECT_EQ(RunWith(arguments, board), 1);
    EXPECT_EQ(log.Records(), (Records{kStarted, {3, "Unable to find kernel\n"}}));
  }
  // sqlite3_open() creates a file that does not exist, so a run that opened the database before
  // checking the path would leave an empty one here.
  EXPECT_FALSE(utils::FileExists(dir / "no database"));  // nothing was opened
  EXPECT_TRUE(board.calls.empty());
}

// With no descriptor left for it, the database cannot be opened.
TEST_F(TreecheckRunTest, DatabaseThatCannotBeOpened) {
  AddTree();
  int status = -1;
  CaptureStdout([&] {
    rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    int lowestFree = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(lowestFree, 0);
    close(lowestFree);
    rlimit limited = saved;
    limited.rlim_cur = static_cast<rlim_t>(lowestFree);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limited), 0);
    const std::string kernel = dir / "kernel image", database = dir / "fs.db";
    const char* argv[] = {"treecheck", kernel.c_str(), database.c_str(), nullptr};
    status = treecheck::Run(3, argv, board.Make());
    setrlimit(RLIMIT_NOFILE, &saved);
  });
  EXPECT_EQ(status, 1);
  EXPECT_EQ(log.Records(), (Records{kStarted, {3, "Error opening packageDB"}}));
  EXPECT_TRUE(board.calls.empty());
}

TEST_F(TreecheckRunTest, NotADatabase) {
  // SQLite does not read the header when it opens a file, so the open succeeds and the error
  // surfaces at the first query, after "Beginning filesystem validation".
  ASSERT_TRUE(dir.WriteFile("garbage.db", std::string(4096, 'g')));
  EXPECT_EQ(RunWith({"treecheck", dir / "kernel image", dir / "garbage.db"}, board), 1);
  EXPECT_EQ(log.Records(), (Records{kStarted, kValidation,
                                    {3, "Unable to validate filesystem for repair\n"},
                                    {7, "SQL Error: file is not a database\n"}}));
  EXPECT_TRUE(board.calls.empty());
}

TEST_F(TreecheckRunTest, MissingTableStopsTheValidation) {
  // Links are validated last, so the directory and file passes succeed first. The free-space
  // callback is still not reached, because it is asked only after all three passes.
  ASSERT_TRUE(db.Exec("DROP TABLE links;"));
  EXPECT_EQ(RunWith(Arguments(), board), 1);
  EXPECT_EQ(log.Records(), (Records{kStarted, kValidation,
                                    {3, "Unable to validate filesystem for repair\n"},
                                    {7, "SQL Error: no such table: links\n"}}));
  EXPECT_TRUE(board.calls.empty());
}

TEST_F(TreecheckRunTest, CompleteRun) {
  AddTree();
  std::string output;
  EXPECT_EQ(RunWith(Arguments(), board, &output), 0);
  EXPECT_EQ(log.Records(), (Records{kStarted, kValidation, kUpdate, kDirectories, kModules,
                                    kKernel, kFilesystem, kLinks, kSystem}));
  // The kernel image path, spaces and all, is one argument of nandwrite.
  EXPECT_EQ(board.calls, FlashCallsAndSync());
  EXPECT_EQ(output, Path("etc/config") + " requires 10 bytes.\n");
  EXPECT_EQ(ReadFile(Path("etc/config")), "setting=1\n");
  EXPECT_TRUE(utils::VerifyLink(Path("etc/link"), "config", false));
  EXPECT_EQ(validatortest::ModeOf(Path("etc")), 0755u);
}

struct SpaceCase {
  const char* name;
  bool known;
  unsigned int freeBytes;
  // 64 bits wide because one case needs 3900000000, which does not fit a 32-bit int.
  int64_t required;
  bool passes;
  // The records expected after "Beginning filesystem validation" when the gate stops the run;
  // empty for the cases that pass.
  Records failure;
};

// The gate scales the free space by 1.2: a requirement of up to 120 % of it
// passes.
TEST_F(TreecheckRunTest, FreeSpaceGate) {
  const Records noRoom = {{3, "Not enough free space to update file system\n"}};
  const SpaceCase cases[] = {
      {"600 of 500", true, 500, 600, true, {}},
      {"601 of 500", true, 500, 601, false,
       {noRoom[0], {3, "Space Free: 500\n Space Required: 601\n"}}},
      {"0 of 0", true, 0, 0, true, {}},
      {"1 of 0", true, 0, 1, false, {noRoom[0], {3, "Space Free: 0\n Space Required: 1\n"}}},
      {"numbers above 2^31 go to %d as they are", true, 3000000000u, 3900000000, false,
       {noRoom[0], {3, "Space Free: -1294967296\n Space Required: -394967296\n"}}},
      {"unknown free space", false, 0, 0, false, {{3, "Unable to calculate free space\n"}}},
  };
  for (const SpaceCase& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(db.Exec("DELETE FROM files;"));
    unlink(Path("big").c_str());
    db.AddFileRow(Path("big"), 0644, validatortest::Sha1Hex(""), c.required, validatortest::Xz(""));
    board = FakeBoard();
    board.freeSpaceKnown = c.known;
    board.freeBytes = c.freeBytes;
    log.Clear();
    int status = RunWith(Arguments(), board);
    if (c.passes) {
      EXPECT_EQ(board.calls, FlashCallsAndSync());
      EXPECT_EQ(status, 0);
      EXPECT_EQ(log.Records().back(), kSystem);
      EXPECT_TRUE(utils::FileExists(Path("big")));
    } else {
      EXPECT_EQ(status, 1);
      Records expected = {kStarted, kValidation};
      expected.insert(expected.end(), c.failure.begin(), c.failure.end());
      EXPECT_EQ(log.Records(), expected);
      EXPECT_EQ(board.calls, Strings{"free space"});
      EXPECT_FALSE(utils::FileExists(Path("big")));
    }
  }
}

struct LeftOverCase {
  const char* name;
  std::function<void()> make;  // the rows and the live tree
  Records afterKernel;         // the records between "Updated kernel" and "Updated system"
};

// Whatever the repair could not do is summarised after the links, and the run
// ends with status 1; "Updated system" is still logged.
TEST_F(TreecheckRunTest, ItemsLeftListedEndWithStatus1) {
  auto summary = [](int checked, int space) {
    return LogRecord{7, "Checked " + std::to_string(checked) + " files, " +
                            std::to_string(checked) + " required updates. Extra space required was " +
                            std::to_string(space) + "\n"};
  };
  const LeftOverCase cases[] = {
      {"a directory whose parent is missing",
       [this] { db.AddDirectory(Path("none/dir"), 0755); },
       {kFilesystem, kLinks, summary(1, 0), {3, "1 directories were not updated\n"}}},
      {"the bits of a directory that is an alias of another",
       [this] {
         ASSERT_TRUE(dir.MakeDirectory("root/real", 0755));
         ASSERT_TRUE(dir.MakeLink("root/alias", "real"));
         db.AddDirectory(Path("real"), 0755);
         db.AddDirectory(Path("alias"), 0700);
       },
       {kFilesystem, kLinks,
        {7, "Checked 2 files, 1 required updates. Extra space required was 0\n"},
        {3, "1 directory permissions were not updated\n"}}},
      {"a content that does not decode",
       [this] { db.AddFileRow(Path("f"), 0644, "", 7, "plainly not xz data"); },
       {{3, "ERROR Code: 7\n"}, {7, "Failed to write  " + Path("f") + "\n"}, kFilesystem, kLinks,
        summary(1, 7), {3, "1 files were not updated\n"}}},
      {"a directory where a link belongs",
       [this] {
         ASSERT_TRUE(dir.MakeDirectory("root/l"));
         db.AddLink(Path("l"), "target");
       },
       {kFilesystem, {3, "Unable to create link " + Path("l") + ": a directory stands there\n"},
        kLinks, summary(1, 0), {3, "1 links were not updated\n"}}},
  };
  for (const LeftOverCase& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(db.Exec("DELETE FROM dirs; DELETE FROM files; DELETE FROM links;"));
    for (const char* name : {"root", "shared", "elsewhere"}) std::filesystem::remove_all(dir / name);
    ASSERT_TRUE(dir.MakeDirectory("root"));
    c.make();
    board = FakeBoard();
    log.Clear();
    EXPECT_EQ(RunWith(Arguments(), board), 1);
    Records expected = {kStarted, kValidation, kUpdate, kDirectories, kModules, kKernel};
    expected.insert(expected.end(), c.afterKernel.begin(), c.afterKernel.end());
    expected.push_back(kSystem);
    EXPECT_EQ(log.Records(), expected);
    EXPECT_EQ(board.calls.back(), "sync");
  }
}

// Rows whose path is not absolute are passed over, logged once after the
// validation, and make the status 1; the rest of the run is as ever.
TEST_F(TreecheckRunTest, PathsThatAreNotAbsoluteAreLoggedOnce) {
  AddTree();
  // One row for each table, with a number, a relative path and NULL as the path, so the count of 3
  // shows that all three passes add to it. The modes are decimal: 493 is 0755 and 420 is 0644.
  ASSERT_TRUE(db.Exec("INSERT INTO dirs VALUES (5, 493);"
                      "INSERT INTO files VALUES ('advrel', 420, '', 0, X'');"
                      "INSERT INTO links VALUES (NULL, 'target');"));
  // The tree is fully repaired and the kernel written; the ignored rows alone turn the status into
  // 1.
  EXPECT_EQ(RunWith(Arguments(), board), 1);
  EXPECT_EQ(log.Records(),
            (Records{kStarted, kValidation,
                     {3, "Ignored 3 database rows whose path is not absolute\n"}, kUpdate,
                     kDirectories, kModules, kKernel, kFilesystem, kLinks, kSystem}));
  EXPECT_EQ(ReadFile(Path("etc/config")), "setting=1\n");
}

// A link where the database lists a directory, and that is no alias of a
// listed one, is named once after the validation; nothing at it or below it
// is touched, and the status is 1.
TEST_F(TreecheckRunTest, HeldLinksAreNamedOnceEach) {
  AddTree();
  ASSERT_TRUE(dir.MakeDirectory("elsewhere", 0700));
  ASSERT_TRUE(dir.MakeLink("root/opt", dir / "elsewhere"));
  ASSERT_TRUE(dir.MakeLink("root/srv", "no/such/directory"));
  for (const char* path : {"opt", "opt/app", "srv"}) db.AddDirectory(Path(path), 0755);
  db.AddFile(Path("opt/app/a.txt"), 0644, "a\n");
  EXPECT_EQ(RunWith(Arguments(), board), 1);
  EXPECT_EQ(log.Records(),
            (Records{kStarted, kValidation,
                     {3, "Not following link " + Path("opt") + " where the database lists a directory\n"},
                     {3, "Not following link " + Path("srv") + " where the database lists a directory\n"},
                     kUpdate, kDirectories, kModules, kKernel, kFilesystem, kLinks,
                     {7, "Checked 7 files, 7 required updates. Extra space required was 10\n"},
                     kSystem}));
  EXPECT_EQ(validatortest::Names(dir / "elsewhere"), Strings{});
  EXPECT_EQ(validatortest::ModeOf(dir / "elsewhere"), 0700u);
  EXPECT_EQ(ReadFile(Path("etc/config")), "setting=1\n");
}

// What an interrupted run left staged goes before anything else is looked
// at; a user's file that only looks like a temporary stays.
TEST_F(TreecheckRunTest, LeftoversOfAnInterruptedRunGoFirst) {
  AddTree();
  ASSERT_TRUE(dir.MakeDirectory("root/etc"));
  ASSERT_TRUE(dir.WriteFile("root/etc/.treecheck-config", "a user's file"));
  // The two targets give one temporary each, a link and a half-written file. With the user's file
  // that makes the 3 prefixed names asserted next.
  Strings leftovers = validatortest::InterruptedSession({Path("etc/config"), Path("etc/link")});
  ASSERT_EQ(validatortest::StagingLeftovers(Path("etc")).size(), 3u);
  EXPECT_EQ(RunWith(Arguments(), board), 0);
  // The user's file has the same prefix but no journal record, so the name alone must not be
  // enough for removal.
  EXPECT_EQ(validatortest::StagingLeftovers(Path("etc")), Strings{".treecheck-config"});
  EXPECT_TRUE(validatortest::JournalLeftovers().empty());
  EXPECT_EQ(log.Records(), (Records{kStarted, kValidation, kUpdate, kDirectories, kModules,
                                    kKernel, kFilesystem, kLinks, kSystem}));
}

struct FlashCase {
  const char* name;
  std::function<void(FakeBoard&)> board;
  Records errors;
  size_t calls;  // of the flash calls, up to the failing one
};

// The first failing step of the flash is logged instead of "Updated kernel"
// and no later step runs: nothing is erased for an image that does not fit,
// nothing written after a failed erase. The repair goes on and the run ends
// with status 1.
TEST_F(TreecheckRunTest, KernelFlashFailures) {
  AddTree();
  const std::string image = dir / "kernel image";
  const FlashCase cases[] = {
      {"the image does not fit", [](FakeBoard& b) { b.partitionSize = 5; },
       {{3, "Unable to update kernel: " + image + " is 6 bytes, more than the 5 bytes of /dev/mtd0\n"}},
       2},
      {"the partition's size cannot be read", [](FakeBoard& b) { b.partitionSize = 0; },
       {{3, "Unable to update kernel: no size\n"}}, 2},
      {"erase fails", [](FakeBoard& b) { b.eraseStatus = 1 << 8; },
       {{3, "Unable to update kernel: flash_eraseall failed with status 1\n"}}, 3},
      {"no shell", [](FakeBoard& b) { b.eraseStatus = -1; },
       {{3, "Unable to update kernel: flash_eraseall could not be started\n"}}, 3},
      {"erase tool missing", [](FakeBoard& b) { b.eraseStatus = 127 << 8; },
       {{3, "Unable to update kernel: flash_eraseall failed with status 127\n"}}, 3},
      {"erase killed", [](FakeBoard& b) { b.eraseStatus = SIGKILL; },
       {{3, "Unable to update kernel: flash_eraseall was killed by signal 9\n"}}, 3},
      {"write fails", [](FakeBoard& b) { b.writeStatus = 2 << 8; },
       {{3, "Unable to update kernel: nandwrite failed with status 2\n"}}, 4},
      {"nandwrite cannot be started", [](FakeBoard& b) { b.writeStatus = -1; },
       {{3, "Unable to update kernel: nandwrite could not be started\n"}}, 4},
      {"the partition does not read back", [](FakeBoard& b) { b.readsBack = false; },
       {{3, "Unable to update kernel: it differs\n"}}, 5},
  };
  for (const FlashCase& c : cases) {
    SCOPED_TRACE(c.name);
    board = FakeBoard();
    c.board(board);
    log.Clear();
    EXPECT_EQ(RunWith(Arguments(), board), 1);
    Records expected = {kStarted, kValidation, kUpdate, kDirectories, kModules};
    expected.insert(expected.end(), c.errors.begin(), c.errors.end());
    expected.insert(expected.end(), {kFilesystem, kLinks, kSystem});
    EXPECT_EQ(log.Records(), expected);
    Strings calls = FlashCalls();
    calls.resize(c.calls);
    calls.push_back("sync");
    EXPECT_EQ(board.calls, calls);
    EXPECT_EQ(ReadFile(Path("etc/config")), "setting=1\n");
  }
}

// A failure after the kernel was written still ends the run with status 1.
TEST_F(TreecheckRunTest, FileRepairFailsAfterTheKernel) {
  FsDatabase broken(dir / "broken.db",
                    "CREATE TABLE dirs (path, perm); CREATE TABLE files (path, perm, sha1sum, size);"
                    "CREATE TABLE links (path, target);");
  ASSERT_TRUE(broken.Exec("INSERT INTO files VALUES ('" + Path("f") + "', 420, '', 3);"));
  EXPECT_EQ(RunWith({"treecheck", dir / "kernel image", dir / "broken.db"}, board), 1);
  EXPECT_EQ(log.Records(), (Records{kStarted, kValidation, kUpdate, kDirectories, kModules,
                                    kKernel, {7, "SQL Error: no such column: file"}}));
  EXPECT_EQ(board.calls, FlashCalls());
}

// The kernel modules live under the fixed "/lib/modules/", so these runs
// happen in a private mount namespace with a tmpfs root.
std::string Describe(int status, const Records& records, const Strings& calls) {
  // Turns one run into text, for both the expected and the actual side, because the sandbox body
  // hands back a string. The "|" after a record shows whether its text ended with a newline.
  std::string text = "status " + std::to_string(status) + "\n";
  for (const LogRecord& r : records) text += std::to_string(r.priority) + " " + r.text + "|\n";
  for (const std::string& call : calls) text += "call " + call + "\n";
  return text;
}

// The body run inside the sandbox. `withContent` chooses between rows with xz content and a lone
// module row for a schema without the `file` column.
std::string ModulesRun(const char* schema, bool withContent) {
  // Must come before Run(), which looks for the records of interrupted sessions before it
  // validates.
  internal::SetJournalDirectory("/");
  LogCapture log;
  FakeBoard board;
  std::string atErase;
  // Looks at the tree between the two file passes. If the erase is never reached, the string stays
  // empty.
  board.atErase = [&] {
    atErase = std::string("module ") + (utils::FileExists("/lib/modules/6.1/a.ko") ? "yes" : "no") +
              ", config " + (utils::FileExists("/etc/config") ? "yes" : "no");
  };
  {
    // The inner block closes this connection before Run() opens the same file.
    FsDatabase db("/fs.db", schema);
    db.AddDirectory("/lib", 0755);
    db.AddDirectory("/lib/modules", 0755);
    db.AddDirectory("/lib/modules/6.1", 0755);
    if (withContent) {
      db.AddFile("/lib/modules/6.1/a.ko", 0644, "module");
      db.AddFile("/etc/config", 0644, "config");
    } else {
      // Names no content, because this table has four columns and AddFile() would supply a fifth.
      db.Exec("INSERT INTO files VALUES ('/lib/modules/6.1/a.ko', 420, '', 6);");
    }
  }
  int status = RunWith({"/tmp/treecheck", "/kernel", "/fs.db"}, board);
  return Describe(status, log.Records(), board.calls) + "at erase: " + atErase + "\n";
}

TEST(TreecheckModules, RepairedBeforeTheKernelIsWritten) {
  sandbox::SandboxSetup setup;
  setup.files = {{"/kernel", "KERNEL"}};
  setup.directories = {"/etc", "/tmp"};
  sandbox::SandboxResult result = sandbox::RunInSandbox(
      setup, [] { return ModulesRun(validatortest::StandardSchema(), true); });
  if (result.unsupported) GTEST_SKIP() << result.error;
  ASSERT_TRUE(result.ran) << result.error;
  Records expected = {kStarted, kValidation, kUpdate, kDirectories, kModules,
                      kKernel,  kFilesystem, kLinks,  kSystem};
  Strings calls = {"free space", "size /dev/mtd0", "sh -c flash_eraseall /dev/mtd0",
                   "run [nandwrite] [-p] [-m] [/dev/mtd0] [/kernel]", "read back /dev/mtd0", "sync"};
  EXPECT_EQ(result.report, Describe(0, expected, calls) + "at erase: module yes, config no\n");
}

TEST(TreecheckModules, FailedModuleRepairLeavesTheKernelAlone) {
  sandbox::SandboxSetup setup;
  setup.files = {{"/kernel", "KERNEL"}};
  setup.directories = {"/tmp"};
  sandbox::SandboxResult result = sandbox::RunInSandbox(setup, [] {
    return ModulesRun(
        "CREATE TABLE dirs (path, perm); CREATE TABLE files (path, perm, sha1sum, size);"
        "CREATE TABLE links (path, target);",
        false);
  });
  if (result.unsupported) GTEST_SKIP() << result.error;
  ASSERT_TRUE(result.ran) << result.error;
  // There is no "Updated new kernel modules" record: the row lies under "/lib/modules/", so the
  // first file pass already needs the absent column and Run() returns before the flash.
  Records expected = {kStarted, kValidation, kUpdate, kDirectories,
                      {7, "SQL Error: no such column: file"}};
  // Free space is the only call and nothing follows "at erase: ", so neither flash tool was
  // started and the old kernel stays beside the old modules.
  EXPECT_EQ(result.report, Describe(1, expected, {"free space"}) + "at erase: \n");
}

}  // namespace
}  // namespace norv::upgrader::treecheck
