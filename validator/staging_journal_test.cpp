#include "validator/staging_journal.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <regex>

#include <gtest/gtest.h>

#include "utils/test_sandbox.h"
#include "utils/test_temp_dir.h"
#include "validator/test_support.h"

namespace norv::upgrader::internal {
namespace {

using validatortest::CaptureStdout;
using validatortest::InterruptedSession;
using validatortest::IsLink;
using validatortest::JournalLeftovers;
using validatortest::Names;
using validatortest::ReadFile;
using Strings = std::vector<std::string>;

const std::regex kTemporary(R"(\.treecheck-([0-9a-f]{32})-[0-9]+)");

std::string LinkTarget(const std::string& path) {
  char buffer[4096];
  ssize_t length = readlink(path.c_str(), buffer, sizeof buffer);
  return length < 0 ? "" : std::string(buffer, static_cast<size_t>(length));
}

bool WriteAt(const std::string& path, const std::string& content) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool written = write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
  return close(fd) == 0 && written;
}

std::string NameOf(const std::string& path) {
  return path.substr(path.rfind('/') + 1);
}

// The id of a temporary's name; "" when the name is not one.
std::string IdOf(const std::string& path) {
  std::smatch match;
  std::string name = NameOf(path);
  return std::regex_match(name, match, kTemporary) ? match[1].str() : "";
}

TEST(StagingJournal, FreshNamesBesideTheTargetRecordedFirst) {
  testutil::TempDir dir;
  ASSERT_TRUE(dir.MakeDirectory("a"));
  std::string first, second, other;
  {
    StagingJournal journal;
    EXPECT_EQ(JournalLeftovers(), Strings{});  // nothing until it is needed
    first = journal.TemporaryFor(dir / "a/f");
    second = journal.TemporaryFor(dir / "a/f");
    other = journal.TemporaryFor(dir / "g");
    ASSERT_NE(IdOf(first), "") << first;
    EXPECT_EQ(first.substr(0, first.rfind('/')), dir / "a");
    EXPECT_EQ(other.substr(0, other.rfind('/')), dir.path());
    EXPECT_NE(first, second);
    EXPECT_EQ(IdOf(second), IdOf(first));
    // One record per directory: a link that names it.
    const std::string id = IdOf(first);
    Strings records = JournalLeftovers();
    EXPECT_EQ(records, (Strings{".treecheck-journal-" + id + "-0", ".treecheck-journal-" + id + "-1"}));
    EXPECT_EQ(LinkTarget(JournalDirectory() + "/" + records[0]), "treecheck staging:" + dir / "a");
    EXPECT_EQ(LinkTarget(JournalDirectory() + "/" + records[1]), "treecheck staging:" + dir.path());
    // The session only names temporaries; it creates none.
    EXPECT_EQ(Names(dir / "a"), Strings{});
  }
  EXPECT_EQ(JournalLeftovers(), Strings{});
  StagingJournal next;
  EXPECT_NE(IdOf(next.TemporaryFor(dir / "a/f")), IdOf(first));
}

TEST(StagingJournal, ExpectRecordsEveryDirectoryOnce) {
  testutil::TempDir dir;
  StagingJournal journal;
  ASSERT_TRUE(journal.Expect({dir / "x", dir / "y", dir / "x"}));
  EXPECT_EQ(JournalLeftovers().size(), 2u);
  journal.TemporaryFor(dir / "x/f");
  journal.TemporaryFor(dir / "y/f");
  EXPECT_EQ(JournalLeftovers().size(), 2u);
}

TEST(StagingJournal, NoJournalDirectoryNoTemporary) {
  testutil::TempDir dir;
  std::string previous = SetJournalDirectory(dir / "missing");
  {
    StagingJournal journal;
    errno = 0;
    EXPECT_EQ(journal.TemporaryFor(dir / "f"), "");
    EXPECT_EQ(errno, ENOENT);
  }
  SetJournalDirectory(previous);
}

// The next run removes exactly what the interrupted session left: its
// temporaries, files or links, and its records. Names that only look like
// temporaries stay, whoever made them.
TEST(RemoveStagingLeftovers, RemovesWhatTheJournalNamesAndNothingElse) {
  testutil::TempDir dir;
  ASSERT_TRUE(dir.MakeDirectory("a"));
  ASSERT_TRUE(dir.MakeDirectory("b"));
  Strings temporaries = InterruptedSession({dir / "a/f", dir / "a/g", dir / "b/h"});
  ASSERT_EQ(temporaries.size(), 3u);
  const std::string id = IdOf(temporaries[0]);
  ASSERT_NE(id, "");
  EXPECT_EQ(JournalLeftovers().size(), 2u);
  const std::string otherId(32, 'e');
  const Strings lookAlikes = {
      ".treecheck-f",                   // the name an older release used
      ".treecheck-" + otherId + "-1",   // another session's, never recorded
      ".treecheck-" + id,               // no number
      ".treecheck-" + id + "-1x",       // not a number
      ".treecheck-" + id + "-" + "99",  // the session's name, but a directory
  };
  for (const std::string& name : lookAlikes) {
    if (name.back() == '9') {
      ASSERT_TRUE(dir.MakeDirectory("a/" + name));
    } else {
      ASSERT_TRUE(dir.WriteFile("a/" + name, "a user's file"));
    }
  }
  // The session's name in a directory it never recorded.
  ASSERT_TRUE(dir.MakeDirectory("c"));
  ASSERT_TRUE(dir.WriteFile("c/" + NameOf(temporaries[1]), "not in a recorded directory"));
  ASSERT_TRUE(dir.WriteFile("a/f", "the old file"));

  EXPECT_EQ(CaptureStdout([] { RemoveStagingLeftovers(); }), "");
  Strings inA = lookAlikes;
  inA.push_back("f");
  std::sort(inA.begin(), inA.end());
  EXPECT_EQ(Names(dir / "a"), inA);
  EXPECT_EQ(Names(dir / "b"), Strings{});
  EXPECT_EQ(Names(dir / "c"), Strings{NameOf(temporaries[1])});
  EXPECT_EQ(ReadFile(dir / "a/f"), "the old file");
  EXPECT_EQ(JournalLeftovers(), Strings{});
  // Nothing more to do a second time.
  EXPECT_EQ(CaptureStdout([] { RemoveStagingLeftovers(); }), "");
  EXPECT_EQ(Names(dir / "a"), inA);
}

// Entries of the journal directory that only look like records are left
// alone: a regular file, a link to somewhere else, a name without an id.
TEST(RemoveStagingLeftovers, OnlyItsOwnRecordsCount) {
  testutil::TempDir dir;
  ASSERT_TRUE(dir.MakeDirectory("a"));
  const std::string id(32, 'a');
  const std::string temporary = ".treecheck-" + id + "-1";
  ASSERT_TRUE(dir.WriteFile("a/" + temporary, "kept"));
  const std::string journal = JournalDirectory();
  const std::string record = ".treecheck-journal-" + id + "-0";
  ASSERT_EQ(symlink((dir / "a").c_str(), (journal + "/" + record).c_str()), 0);  // not our target
  ASSERT_TRUE(WriteAt(journal + "/.treecheck-journal-" + id + "-1",
                                               "treecheck staging:" + dir / "a"));
  ASSERT_EQ(symlink(("treecheck staging:" + dir / "a").c_str(),
                    (journal + "/.treecheck-journal-" + id.substr(1) + "-2").c_str()),
            0);
  RemoveStagingLeftovers();
  EXPECT_EQ(Names(dir / "a"), Strings{temporary});
  EXPECT_EQ(JournalLeftovers().size(), 3u);
  for (const std::string& name : JournalLeftovers()) unlink((journal + "/" + name).c_str());
}

// A temporary that cannot be removed (a read-only filesystem) is named, and
// its record stays for a later run; the records of other directories go.
TEST(RemoveStagingLeftovers, ARecordStaysWhileItsTemporaryDoes) {
  sandbox::SandboxSetup setup;
  setup.directories = {"/ro", "/rw"};
  sandbox::SandboxResult result = sandbox::RunInSandbox(setup, [] {
    SetJournalDirectory("/");
    Strings temporaries = InterruptedSession({"/ro/f", "/rw/f"});
    if (mount("tmpfs", "/ro", "tmpfs", 0, "size=1m") != 0) return std::string("mount failed");
    // The temporary is made again on the new mount, which then turns read-only.
    WriteAt(temporaries[0], "");
    if (mount(nullptr, "/ro", nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
      return std::string("remount failed");
    }
    RemoveStagingLeftovers();
    std::string report = "ro: " + std::to_string(Names("/ro").size()) +
                         ", rw: " + std::to_string(Names("/rw").size()) +
                         ", records: " + std::to_string(JournalLeftovers().size());
    RemoveStagingLeftovers();  // a second try fails the same way
    return report + "|" + temporaries[0];
  });
  if (result.unsupported) GTEST_SKIP() << result.error;
  ASSERT_TRUE(result.ran) << result.error;
  std::string temporary = result.report.substr(result.report.find('|') + 1);
  EXPECT_EQ(result.report.substr(0, result.report.find('|')), "ro: 1, rw: 0, records: 1");
  std::string line = "Unable to remove \"" + temporary + "\": Error 30\n";
  EXPECT_EQ(result.stdoutText, line + line);
}

}  // namespace
}  // namespace norv::upgrader::internal
