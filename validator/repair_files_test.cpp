#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include <gtest/gtest.h>

#include "utils/test_sandbox.h"
#include "validator/staging_journal.h"
#include "validator/test_support.h"
#include "validator/validator.h"

namespace norv::upgrader {
namespace {

using validatortest::CaptureStdout;
using validatortest::IsLink;
using validatortest::IsRegularFile;
using validatortest::LogRecord;
using validatortest::ModeOf;
using validatortest::PseudoRandom;
using validatortest::ReadFile;
using validatortest::ScopedUmask;
using validatortest::Sha1Hex;
using validatortest::StagingLeftovers;
using validatortest::Xz;
using validatortest::XzWithDictionary;
using Paths = std::vector<std::string>;
using Records = std::vector<LogRecord>;

class RepairFilesTest : public validatortest::TreeTest {
 protected:
  // A row whose content is `blob` but whose digest is that of `content`.
  void AddRow(const std::string& name, int perm, const std::string& content,
              const std::string& blob) {
    db.AddFileRow(Path(name), perm, Sha1Hex(content), static_cast<int64_t>(content.size()), blob);
  }
};

struct TreeFile {
  std::string name;
  int perm;
  std::string content;
};

TEST_F(RepairFilesTest, WritesEveryFileFromEmpty) {
  ScopedUmask mask(077);  // the database's bits apply exactly
  ASSERT_TRUE(dir.MakeDirectory("root/bin"));
  const TreeFile files[] = {
      {"bin/tool", 0755, PseudoRandom(3u << 20, 1)},
      {"empty", 0644, ""},
      {"secret", 0600, "key\n"},
      {"readonly", 0444, PseudoRandom(8193, 2)},
  };
  for (const TreeFile& f : files) db.AddFile(Path(f.name), f.perm, f.content);
  Validator validator(db.Handle(), true);
  ValidateAll(validator);
  ASSERT_EQ(validator.FilesToReplace().size(), 4u);
  log.Clear();
  std::string output = CaptureStdout([&] { EXPECT_TRUE(validator.RepairFiles()); });
  std::string expectedOutput;
  Records expectedLog;
  for (const TreeFile& f : files) {
    SCOPED_TRACE(f.name);
    EXPECT_TRUE(ReadFile(Path(f.name)) == f.content);
    EXPECT_EQ(ModeOf(Path(f.name)), static_cast<mode_t>(f.perm));
    expectedOutput += "Replaced " + Path(f.name) + "\n";
    expectedLog.push_back({7, "Attempting to write " + Path(f.name) + " with fileLength " +
                                  std::to_string(Xz(f.content).size()) + "\n"});
  }
  EXPECT_EQ(output, expectedOutput);
  EXPECT_EQ(log.Records(), expectedLog);
  EXPECT_TRUE(validator.FilesToReplace().empty());
  EXPECT_TRUE(StagingLeftovers(Path("")).empty());
  EXPECT_TRUE(StagingLeftovers(Path("bin")).empty());
  EXPECT_TRUE(validatortest::JournalLeftovers().empty());
}

// Staging names never meet the database's paths or a user's files: a listed
// file named as a temporary once was, before the file it would have been
// the temporary of, and an unlisted file of that form beside a listed one.
TEST_F(RepairFilesTest, StagingNamesNeverMeetListedOrUserFiles) {
  ASSERT_TRUE(dir.WriteFile("root/.treecheck-bar", "a user's file"));
  ASSERT_TRUE(dir.WriteFile("root/bar", "old bar"));
  db.AddFile(Path(".treecheck-foo"), 0644, "listed under a staging-like name");
  db.AddFile(Path("foo"), 0644, "foo's own content");
  db.AddFile(Path("bar"), 0644, "new bar");
  Validator validator(db.Handle(), false);
  ValidateAll(validator);
  std::string output = CaptureStdout([&] { EXPECT_TRUE(validator.RepairFiles()); });
  EXPECT_EQ(output, "");
  EXPECT_EQ(ReadFile(Path(".treecheck-foo")), "listed under a staging-like name");
  EXPECT_EQ(ReadFile(Path("foo")), "foo's own content");
  EXPECT_EQ(ReadFile(Path("bar")), "new bar");
  EXPECT_EQ(ReadFile(Path(".treecheck-bar")), "a user's file");
  EXPECT_EQ(StagingLeftovers(Path("")), (Paths{".treecheck-bar", ".treecheck-foo"}));
  EXPECT_TRUE(validator.FilesToReplace().empty());
}

struct ContentFailureCase {
  const char* name;
  std::string blob;
  std::function<void(const std::string& path)> prepare;  // changes the live path
  std::string output;  // with P for the path
  Records log;         // with P for the path
  bool keepsOld;       // the old content is still there
};

std::string WithPath(std::string text, const std::string& path) {
  for (size_t at = text.find('P'); at != std::string::npos; at = text.find('P', at + path.size())) {
    text.replace(at, 1, path);
  }
  return text;
}

// Each failing item stays listed, the old file stays as it was, and the
// next item is processed.
TEST_F(RepairFilesTest, ContentFailures) {
  const std::string content = "new content\n";
  const std::string good = Xz(content);
  const std::string big = Xz(PseudoRandom(1u << 20, 3));
  std::string corrupt = good;
  corrupt[corrupt.size() / 2] = static_cast<char>(corrupt[corrupt.size() / 2] ^ 0x20);
  auto none = [](const std::string&) {};
  const ContentFailureCase cases[] = {
      {"not xz", "this is not compressed data", none, "Failed to write P\n",
       {{3, "ERROR Code: 7\n"}, {7, "Failed to write  P\n"}}, true},
      {"decoder memory beyond 16 MiB", XzWithDictionary(content, 64u << 20), none,
       "Failed to write P\n", {{3, "ERROR Code: 6\n"}, {7, "Failed to write  P\n"}}, true},
      {"interrupted stream", big.substr(0, big.size() / 2), none, "Failed to write P\n",
       {{3, "ERROR Code: 10\n"}, {7, "Failed to write  P\n"}}, true},
      {"corrupt", corrupt, none, "Failed to write P\n",
       {{3, "ERROR Code: 9\n"}, {7, "Failed to write  P\n"}}, true},
      {"a directory in the file's place", good,
       [](const std::string& path) {
         unlink(path.c_str());
         mkdir(path.c_str(), 0755);
       },
       "Unable to open \"P\": Error 21\nFailed to write P\n", {{7, "Failed to write  P\n"}}, false},
      {"digest differs", Xz("other content\n"), none, "Failed to verify P\n", {}, true},
  };
  for (const ContentFailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(db.Exec("DELETE FROM files;"));
    std::filesystem::remove_all(Path("f"));
    ASSERT_TRUE(dir.WriteFile("root/f", "old content\n", 0600));
    AddRow("f", 0644, content, c.blob);
    db.AddFile(Path("next"), 0644, "next\n");
    Validator validator(db.Handle(), false);
    ValidateAll(validator);
    c.prepare(Path("f"));
    log.Clear();
    std::string output = CaptureStdout([&] { EXPECT_TRUE(validator.RepairFiles()); });
    EXPECT_EQ(output, WithPath(c.output, Path("f")));
    Records expectedLog;
    for (const LogRecord& r : c.log) expectedLog.push_back({r.priority, WithPath(r.text, Path("f"))});
    EXPECT_EQ(log.Records(), expectedLog);
    EXPECT_EQ(validator.FilesToReplace(), Paths{Path("f")});
    if (c.keepsOld) {
      EXPECT_EQ(ReadFile(Path("f")), "old content\n");
      EXPECT_EQ(ModeOf(Path("f")), 0600u);
    }
    EXPECT_EQ(ReadFile(Path("next")), "next\n");
    EXPECT_TRUE(StagingLeftovers(Path("")).empty());
    unlink(Path("next").c_str());
  }
}

// A decoded content is verified before it replaces anything: one whose
// digest differs is discarded and the old file stays; the next file is
// written all the same.
TEST_F(RepairFilesTest, DigestMismatchKeepsTheOldFile) {
  ASSERT_TRUE(dir.WriteFile("root/f", "old\n", 0600));
  AddRow("f", 0644, "expected\n", Xz("actual\n"));
  db.AddFile(Path("g"), 0644, "g\n");
  Validator validator(db.Handle(), true);
  ValidateAll(validator);
  std::string output = CaptureStdout([&] { EXPECT_TRUE(validator.RepairFiles()); });
  EXPECT_EQ(output, "Hash mismatch for " + Path("f") + "\n  Expected: " + Sha1Hex("expected\n") +
                        "\n  Local: " + Sha1Hex("actual\n") + "\nFailed to verify " + Path("f") +
                        "\nReplaced " + Path("g") + "\n");
  EXPECT_EQ(ReadFile(Path("f")), "old\n");
  EXPECT_EQ(ModeOf(Path("f")), 0600u);
  EXPECT_EQ(ReadFile(Path("g")), "g\n");
  EXPECT_EQ(validator.FilesToReplace(), Paths{Path("f")});
  EXPECT_TRUE(StagingLeftovers(Path("")).empty());
}

TEST_F(RepairFilesTest, ConcatenatedStreamsMakeOneContent) {
  AddRow("f", 0644, "first part\nsecond part\n", Xz("first part\n") + Xz("second part\n"));
  Validator validator(db.Handle(), false);
  ValidateAll(validator);
  EXPECT_TRUE(validator.RepairFiles());
  EXPECT_EQ(ReadFile(Path("f")), "first part\nsecond part\n");
  EXPECT_TRUE(validator.FilesToReplace().empty());
}

// An existing file that is rewritten gets the database's bits, as a new
// file does.
TEST_F(RepairFilesTest, RewrittenFileGetsTheDatabaseBits) {
  ScopedUmask mask(022);
  ASSERT_TRUE(dir.WriteFile("root/f", "old\n", 0600));
  db.AddFile(Path("f"), 0775, "new\n");
  Validator validator(db.Handle(), false);
  ValidateAll(validator);
  EXPECT_TRUE(validator.RepairFiles());
  EXPECT_EQ(ModeOf(Path("f")), 0775u);
  Validator again(db.Handle(), false);
  ValidateAll(again);
  EXPECT_EQ(again.UpdatesRequired(), 0u);
}

// A file written with bits no mode holds has its content but not its mode:
// it goes on to the permission loop and stays listed there, so the run
// cannot end as if the file were right.
TEST_F(RepairFilesTest, ARewrittenFileWithoutItsModeStaysListed) {
  db.AddFile(Path("typed"), 0100644, "typed\n");  // no mode holds the type bits
  db.AddFile(Path("plain"), 0640, "plain\n");
  Validator validator(db.Handle(), false);
  ValidateAll(validator);
  std::string output = CaptureStdout([&] { EXPECT_TRUE(validator.RepairFiles()); });
  EXPECT_EQ(output, "Failed to repair permissions on " + Path("typed") + "\n");
  EXPECT_TRUE(validator.FilesToReplace().empty());
  EXPECT_EQ(validator.FilePermissions(), std::vector<std::string>{Path("typed")});
  EXPECT_EQ(validatortest::ReadFile(Path("typed")), "typed\n");
  EXPECT_EQ(ModeOf(Path("plain")), 0640u);
}

// A file listed at a link's path, and one whose directory is reached through
// that link (by the path's text, or through a second link): the file
// replaces the link before anything is staged through it, so no temporary
// is left where the link led (the other file then cannot be written, as
// below a file).
TEST_F(RepairFilesTest, NothingIsStagedThroughALinkTheBatchReplaces) {
  const struct {
    const char* what;
    const char* through;  // the file reached through the link
  } cases[] = {{"below it by the text", "l/inner"}, {"through a second link", "second/inner"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(dir / "root");
    std::filesystem::remove_all(dir / "elsewhere");
    ASSERT_TRUE(dir.MakeDirectory("root"));
    ASSERT_TRUE(dir.MakeDirectory("elsewhere"));
    ASSERT_TRUE(dir.MakeLink("root/l", dir / "elsewhere"));
    ASSERT_TRUE(dir.MakeLink("root/second", "l"));
    ASSERT_TRUE(db.Exec("DELETE FROM files;"));
    db.AddFile(Path("l"), 0644, "a file now\n");
    db.AddFile(Path(c.through), 0644, "inner\n");
    Validator validator(db.Handle(), false);
    ValidateAll(validator);
    CaptureStdout([&] { EXPECT_TRUE(validator.RepairFiles()); });
    EXPECT_EQ(validatortest::ReadFile(Path("l")), "a file now\n");
    EXPECT_EQ(validator.FilesToReplace(), std::vector<std::string>{Path(c.through)});
    EXPECT_EQ(validatortest::Names(dir / "elsewhere"), std::vector<std::string>{});
    EXPECT_TRUE(validatortest::JournalLeftovers().empty());
  }
}

// A link at a file's own path is replaced by the file; what the link pointed
// to is never written.
TEST_F(RepairFilesTest, LinkInAFilesPlaceIsReplaced) {
  ASSERT_TRUE(dir.WriteFile("precious", "must survive\n"));
  ASSERT_TRUE(dir.MakeLink("root/f", dir / "precious"));
  ASSERT_TRUE(dir.MakeLink("root/dangling", dir / "nothing-here"));
  db.AddFile(Path("f"), 0644, "the file itself\n");
  db.AddFile(Path("dangling"), 0644, "another\n");
  Validator validator(db.Handle(), false);
  ValidateAll(validator);
  ASSERT_EQ(validator.FilesToReplace(), (Paths{Path("f"), Path("dangling")}));
  EXPECT_TRUE(validator.RepairFiles());
  EXPECT_TRUE(IsRegularFile(Path("f")));
  EXPECT_EQ(ReadFile(Path("f")), "the file itself\n");
  EXPECT_EQ(ReadFile(dir / "precious"), "must survive\n");
  EXPECT_TRUE(IsRegularFile(Path("dangling")));
  EXPECT_FALSE(IsRegularFile(dir / "nothing-here"));
  EXPECT_TRUE(validator.FilesToReplace().empty());
}

// A link that leads to a directory where the database lists directories
// stands for them (a merged-/usr board's /lib -> usr/lib, with /lib/modules
// listed): a file row at its path is not written, and everything below the
// link stays reachable. A link to a directory that no row needs is replaced
// as any other link is.
TEST_F(RepairFilesTest, ALinkThatStandsForListedDirectoriesStays) {
  ASSERT_TRUE(dir.MakeDirectory("root/usr"));
  ASSERT_TRUE(dir.MakeDirectory("root/usr/lib"));
  ASSERT_TRUE(dir.MakeDirectory("root/usr/lib/modules"));
  ASSERT_TRUE(dir.WriteFile("root/usr/lib/libc.so.6", "libc\n"));
  ASSERT_TRUE(dir.MakeLink("root/lib", "usr/lib"));
  ASSERT_TRUE(dir.MakeLink("root/unneeded", "usr/lib"));
  ASSERT_TRUE(dir.MakeLink("root/usr/lib/extra", "modules"));  // listed as /lib/extra
  for (const char* listed : {"usr", "usr/lib", "lib/modules", "lib/extra/deep"}) {
    db.AddDirectory(Path(listed), 0755);
  }
  db.AddFile(Path("lib"), 0644, "a file where the link stands\n");
  db.AddFile(Path("unneeded"), 0644, "a file in place of a link\n");
  db.AddFile(Path("usr/lib/extra"), 0644, "a file where the link stands, by its real path\n");
  Validator validator(db.Handle(), false);
  ValidateAll(validator);
  const Paths kept = {Path("lib"), Path("usr/lib/extra")};
  ASSERT_EQ(validator.FilesToReplace(), (Paths{Path("lib"), Path("unneeded"), Path("usr/lib/extra")}));
  log.Clear();
  std::string output = CaptureStdout([&] { EXPECT_TRUE(validator.RepairFiles()); });
  Records expected;
  std::string lines;
  for (const std::string& path : kept) {
    expected.push_back({3, "Unable to write " + path + ": a link to listed directories stands there\n"});
    expected.push_back({7, "Failed to write  " + path + "\n"});
    lines += "Failed to write " + path + "\n";
  }
  EXPECT_EQ(output, lines);
  EXPECT_EQ(log.Records(), expected);
  EXPECT_EQ(validator.FilesToReplace(), kept);
  EXPECT_TRUE(validatortest::IsLink(Path("lib")));
  EXPECT_TRUE(validatortest::IsLink(Path("usr/lib/extra")));
  EXPECT_EQ(ReadFile(Path("lib/libc.so.6")), "libc\n");
  EXPECT_EQ(ReadFile(Path("unneeded")), "a file in place of a link\n");
  EXPECT_TRUE(StagingLeftovers(Path("")).empty());
}

// A program that is running cannot be opened for writing (ETXTBSY); the new
// file is renamed over it instead, and the program keeps running.
TEST_F(RepairFilesTest, BusyProgramIsReplaced) {
  const std::string program = Path("sleep");
  std::filesystem::copy_file("/bin/sleep", program);
  ASSERT_EQ(chmod(program.c_str(), 0755), 0);
  // The pipe closes on exec; probing for write access before that would
  // make the exec itself fail with ETXTBSY.
  int execed[2];
  ASSERT_EQ(pipe2(execed, O_CLOEXEC), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(execed[0]);
    execl(program.c_str(), "sleep", "30", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(execed[1]);
  char ignored;
  while (read(execed[0], &ignored, 1) > 0) {
  }
  close(execed[0]);
  int fd = open(program.c_str(), O_WRONLY);
  bool busy = fd < 0 && errno == ETXTBSY;
  if (fd >= 0) close(fd);
  if (!busy) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    FAIL() << "the copy of sleep never became busy";
  }
  db.AddFile(program, 0755, "#!/bin/sh\necho new\n");
  Validator validator(db.Handle(), true);
  ValidateAll(validator);
  std::string output = CaptureStdout([&] { EXPECT_TRUE(validator.RepairFiles()); });
  EXPECT_EQ(output, "Replaced " + program + "\n");
  EXPECT_EQ(ReadFile(program), "#!/bin/sh\necho new\n");
  EXPECT_EQ(ModeOf(program), 0755u);
  // Still running: not yet waitable. Once reaped, the id is no longer ours to kill.
  int status = 0;
  pid_t ended = waitpid(pid, &status, WNOHANG);
  EXPECT_EQ(ended, 0) << "the running program was disturbed";
  if (ended == 0) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
}

struct PrefixCase {
  const char* name;
  std::string prefix;
  Paths rewritten;  // names under root
};

// The repair prefix is a plain byte prefix: case-sensitive, no wildcards.
TEST_F(RepairFilesTest, PrefixSelectsByExactBytes) {
  const char* names[] = {"lib/modules/a.ko", "etc/c", "lib/modulesX/b.ko", "LIB/modules/d.ko",
                         "l_b/modules/e.ko"};
  const PrefixCase cases[] = {
      {"modules", "lib/modules/", {"lib/modules/a.ko"}},
      {"no wildcards", "l_b/", {"l_b/modules/e.ko"}},
      {"upper case", "LIB/", {"LIB/modules/d.ko"}},
      {"no match", "usr/", {}},
  };
  for (const PrefixCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir / "root");
    ASSERT_TRUE(db.Exec("DELETE FROM files;"));
    for (const char* name : names) {
      std::filesystem::create_directories(std::filesystem::path(Path(name)).parent_path());
      db.AddFile(Path(name), 0644, name);
    }
    Validator validator(db.Handle(), false);
    ValidateAll(validator);
    EXPECT_TRUE(validator.RepairFiles(Path(c.prefix)));
    Paths left;
    for (const char* name : names) {
      bool rewritten = std::find(c.rewritten.begin(), c.rewritten.end(), name) != c.rewritten.end();
      EXPECT_EQ(IsRegularFile(Path(name)), rewritten) << name;
      if (!rewritten) left.push_back(Path(name));
    }
    EXPECT_EQ(validator.FilesToReplace(), left);
    // The call without a prefix does the rest.
    EXPECT_TRUE(validator.RepairFiles());
    EXPECT_TRUE(validator.FilesToReplace().empty());
  }
}

TEST_F(RepairFilesTest, CorrectsPermissions) {
  ASSERT_TRUE(dir.WriteFile("root/a", "a", 0600));
  ASSERT_TRUE(dir.WriteFile("root/b", "b", 0777));
  ASSERT_TRUE(dir.WriteFile("root/vanishes", "v", 0600));
  db.AddFile(Path("a"), 0644, "a");
  db.AddFile(Path("b"), 0750, "b");
  db.AddFile(Path("vanishes"), 0644, "v");
  Validator validator(db.Handle(), true);
  ValidateAll(validator);
  ASSERT_EQ(validator.FilePermissions().size(), 3u);
  ASSERT_EQ(unlink(Path("vanishes").c_str()), 0);
  std::string output = CaptureStdout([&] { EXPECT_TRUE(validator.RepairFiles()); });
  EXPECT_EQ(output, "Repaired permissions on " + Path("a") + "\nRepaired permissions on " +
                        Path("b") + "\nUnable to repair permissions on " + Path("vanishes") +
                        "\nUnable to stat " + Path("vanishes") + "\nFailed to repair permissions on " +
                        Path("vanishes") + "\n");
  EXPECT_EQ(ModeOf(Path("a")), 0644u);
  EXPECT_EQ(ModeOf(Path("b")), 0750u);
  EXPECT_EQ(validator.FilePermissions(), Paths{Path("vanishes")});
}

// A link at a file's path is not the file, even to the same content: the
// file replaces the link, and what the link pointed to keeps its bits.
TEST_F(RepairFilesTest, ALinkAtAFilesPathIsReplacedByTheFile) {
  ASSERT_TRUE(dir.WriteFile("elsewhere", "content", 0600));
  ASSERT_TRUE(dir.MakeLink("root/f", dir / "elsewhere"));
  db.AddFile(Path("f"), 0644, "content");
  Validator validator(db.Handle(), true);
  std::string validation = ValidateAll(validator);
  EXPECT_EQ(validation, Path("f") + " must be replaced\n");
  ASSERT_EQ(validator.FilesToReplace(), Paths{Path("f")});
  EXPECT_TRUE(validator.FilePermissions().empty());
  std::string output = CaptureStdout([&] { EXPECT_TRUE(validator.RepairFiles()); });
  EXPECT_EQ(output, "Replaced " + Path("f") + "\n");
  EXPECT_TRUE(IsRegularFile(Path("f")));
  EXPECT_EQ(ReadFile(Path("f")), "content");
  EXPECT_EQ(ModeOf(Path("f")), 0644u);
  EXPECT_EQ(ModeOf(dir / "elsewhere"), 0600u);
  EXPECT_EQ(ReadFile(dir / "elsewhere"), "content");
  EXPECT_TRUE(validator.FilesToReplace().empty());
}

struct OwnedFile {
  const char* name;
  std::string liveContent;
  mode_t liveMode;
  uid_t liveUid;
  gid_t liveGid;
  std::string content;  // the row's
  int perm;
  std::optional<int64_t> uid, gid;
  uid_t endUid;  // what the file must end with: the row's owner, or the old
  gid_t endGid;  // file's where the row records none
};

// Owners recorded: a rewritten file gets the row's owner and exact mode,
// set-id bits included, on its staged copy; a file of the right content
// gets its owner before its mode, since a change of owner clears set-id
// bits. A second validation finds nothing to do.
TEST(RepairFileOwners, OwnerThenModeOnRewrittenAndCorrectedFiles) {
  testutil::TempDir dir;
  ASSERT_TRUE(dir.MakeDirectory("root"));
  validatortest::FsDatabase db(dir / "fs.db", validatortest::OwnedSchema());
  const OwnedFile files[] = {
      {"rewritten", "old", 0755, 0, 0, "new", 02755, 0, 42, 0, 42},
      {"corrected", "same", 0755, 0, 0, "same", 02755, 0, 42, 0, 42},
      {"setuid", "s", 04755, 5, 5, "s", 04755, 0, 0, 0, 0},
      {"owner only", "o", 0644, 0, 0, "o", 0644, 9, 9, 9, 9},
      {"no owner recorded", "u", 0600, 7, 8, "u", 0644, std::nullopt, std::nullopt, 7, 8},
      {"rewritten, no owner", "old", 0600, 7, 8, "new", 0640, std::nullopt, 3, 7, 3},
  };
  for (const OwnedFile& f : files) {
    const std::string path = dir / (std::string("root/") + f.name);
    ASSERT_TRUE(dir.WriteFile(std::string("root/") + f.name, f.liveContent, 0600));
    ASSERT_EQ(chown(path.c_str(), f.liveUid, f.liveGid), 0);
    ASSERT_EQ(chmod(path.c_str(), f.liveMode), 0);
    db.AddFile(path, f.perm, f.content);
    db.SetOwner(upgrader::fsdb::kFiles, path, f.uid, f.gid);
  }
  Validator validator(db.Handle(), false);
  CaptureStdout([&] { ASSERT_TRUE(validator.ValidateFiles()); });
  ASSERT_EQ(validator.FilesToReplace().size() + validator.FilePermissions().size(), 6u);
  CaptureStdout([&] { EXPECT_TRUE(validator.RepairFiles()); });
  for (const OwnedFile& f : files) {
    SCOPED_TRACE(f.name);
    const std::string path = dir / (std::string("root/") + f.name);
    struct stat st;
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_EQ(ReadFile(path), f.content);
    EXPECT_EQ(st.st_mode & 07777, static_cast<mode_t>(f.perm));
    EXPECT_EQ(st.st_uid, f.endUid);
    EXPECT_EQ(st.st_gid, f.endGid);
  }
  Validator again(db.Handle(), false);
  CaptureStdout([&] { ASSERT_TRUE(again.ValidateFiles()); });
  EXPECT_EQ(again.UpdatesRequired(), 0u);
}

// Validating twice lists every file twice; the second item of a file is
// handled after the first has been committed, and both leave the list.
TEST_F(RepairFilesTest, DuplicateItems) {
  db.AddFile(Path("a"), 0644, "a");
  db.AddFile(Path("b"), 0644, "b");
  Validator validator(db.Handle(), true);
  ValidateAll(validator);
  CaptureStdout([&] { EXPECT_TRUE(validator.ValidateFiles()); });
  ASSERT_EQ(validator.FilesToReplace().size(), 4u);
  std::string output = CaptureStdout([&] { EXPECT_TRUE(validator.RepairFiles()); });
  EXPECT_EQ(output, "Replaced " + Path("a") + "\nReplaced " + Path("b") + "\nReplaced " +
                        Path("a") + "\nReplaced " + Path("b") + "\n");
  EXPECT_TRUE(validator.FilesToReplace().empty());
  EXPECT_EQ(ReadFile(Path("a")), "a");
}

// More files than one batch holds.
TEST_F(RepairFilesTest, ManyBatches) {
  ASSERT_TRUE(dir.MakeDirectory("root/many"));
  const int count = 1200;
  ASSERT_TRUE(db.Exec("BEGIN;"));
  for (int i = 0; i < count; ++i) {
    db.AddFile(Path("many/f" + std::to_string(i)), 0644, "content " + std::to_string(i));
  }
  ASSERT_TRUE(db.Exec("COMMIT;"));
  Validator validator(db.Handle(), false);
  ValidateAll(validator);
  ASSERT_EQ(validator.FilesToReplace().size(), static_cast<size_t>(count));
  std::string output = CaptureStdout([&] { EXPECT_TRUE(validator.RepairFiles()); });
  EXPECT_EQ(output, "");
  EXPECT_TRUE(validator.FilesToReplace().empty());
  EXPECT_EQ(ReadFile(Path("many/f0")), "content 0");
  EXPECT_EQ(ReadFile(Path("many/f1199")), "content 1199");
  EXPECT_TRUE(StagingLeftovers(Path("many")).empty());
}

struct LookupFailureCase {
  const char* name;
  std::string change;
  std::string error;
};

TEST_F(RepairFilesTest, LookupsThatCannotBePrepared) {
  const LookupFailureCase cases[] = {
      {"no files table", "DROP TABLE files;", "no such table: files"},
      {"no content column",
       "ALTER TABLE files RENAME TO old; CREATE TABLE files (path, perm, sha1sum, size);"
       "INSERT INTO files SELECT path, perm, sha1sum, size FROM old; DROP TABLE old;",
       "no such column: file"},
  };
  for (const LookupFailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    validatortest::FsDatabase fresh(dir / (std::string(c.name) + ".db"));
    fresh.AddFile(Path("a"), 0644, "a");
    fresh.AddFile(Path("b"), 0644, "b");
    Validator validator(fresh.Handle(), false);
    CaptureStdout([&] { EXPECT_TRUE(validator.ValidateFiles()); });
    ASSERT_TRUE(fresh.Exec(c.change));
    EXPECT_FALSE(validator.RepairFiles());
    EXPECT_EQ(sqlite3_errmsg(fresh.Handle()), c.error);
    EXPECT_EQ(validator.FilesToReplace(), (Paths{Path("a"), Path("b")}));
    EXPECT_FALSE(IsRegularFile(Path("a")));
    // No selected item: nothing is prepared, nothing can fail.
    EXPECT_TRUE(validator.RepairFiles(Path("elsewhere/")));
  }
}

// A file whose row left the table stays listed.
TEST_F(RepairFilesTest, RowGoneStaysListed) {
  db.AddFile(Path("gone"), 0644, "g");
  db.AddFile(Path("kept"), 0644, "k");
  Validator validator(db.Handle(), false);
  ValidateAll(validator);
  ASSERT_TRUE(db.Exec("DELETE FROM files WHERE path LIKE '%gone';"));
  EXPECT_TRUE(validator.RepairFiles());
  EXPECT_EQ(validator.FilesToReplace(), Paths{Path("gone")});
  EXPECT_EQ(ReadFile(Path("kept")), "k");
}

TEST_F(RepairFilesTest, ReportAfterTheRepair) {
  db.AddFile(Path("ok"), 0644, "ok");
  AddRow("bad", 0644, "bad", "not xz data at all, just text");
  Validator validator(db.Handle(), false);
  ValidateAll(validator);
  CaptureStdout([&] { EXPECT_TRUE(validator.RepairFiles()); });
  log.Clear();
  validator.Report();
  EXPECT_EQ(log.Records(),
            (Records{{7, "Checked 2 files, 2 required updates. Extra space required was 5\n"},
                     {3, "1 files were not updated\n"}}));
}

// Staged files take room beside the old ones until their batch is committed.
// On a nearly full root the next file may not fit then, although it would
// once the staged ones have replaced theirs.
TEST(RepairFilesOnAFullRoot, ABatchIsCommittedWhenTheNextFileFindsNoRoom) {
  const std::string oldContent = PseudoRandom(700u << 10, 1);
  sandbox::SandboxSetup setup;
  setup.rootBytes = 2u << 20;
  setup.files = {{"/data/a", oldContent}, {"/data/b", oldContent}};
  sandbox::SandboxResult result = sandbox::RunInSandbox(setup, [] {
    internal::SetJournalDirectory("/");
    const std::string a = PseudoRandom(600u << 10, 2), b = PseudoRandom(600u << 10, 3);
    validatortest::FsDatabase db(":memory:");
    db.AddDirectory("/data", 0755);
    db.AddFile("/data/a", 0644, a);
    db.AddFile("/data/b", 0644, b);
    Validator validator(db.Handle(), false);
    if (!validator.ValidateFiles() || !validator.RepairFiles()) return std::string("failed");
    return std::to_string(validator.FilesToReplace().size()) + " left, a " +
           (ReadFile("/data/a") == a ? "new" : "old") + ", b " + (ReadFile("/data/b") == b ? "new" : "old");
  });
  if (result.unsupported) GTEST_SKIP() << result.error;
  ASSERT_TRUE(result.ran) << result.error;
  EXPECT_EQ(result.report, "0 left, a new, b new");
  // Both files shrink: the validation pass prints nothing for them, and no
  // write fails.
  EXPECT_EQ(result.stdoutText, "");
}

}  // namespace
}  // namespace norv::upgrader
