// fwpkg plan: the board's validation pass on a tree taken as "/", read-only;
// the lists, the space verdict, what the database does not list, the two
// report forms and the inputs it takes.
#include <gtest/gtest.h>
#include <sched.h>
#include <sqlite3.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "fwpkg/fsdb_test_support.h"
#include "fwpkg/sample_tree.h"
#include "fwpkg/tree_walk.h"

namespace norv::fwpkg {
namespace {

using testing::Lines;
using testing::RunFwpkg;
using testing::RunResult;
using testing::ScratchDirectory;
using testing::WriteFile;

// The line of `text` that starts with `first` and the indented lines after it.
std::vector<std::string> Section(const std::string& text, const std::string& first) {
  // Collects a heading of the report with its list. A heading that never appears gives an empty
  // vector, so the comparison in the test fails and shows what was expected.
  std::vector<std::string> section;
  for (const std::string& line : Lines(text)) {
    // The test changes once the heading is found: until then lines that do not start with `first`
    // are skipped, and afterwards the first line without two leading spaces ends the section. Rows
    // indented by four spaces belong to it as well.
    if (section.empty() ? line.rfind(first, 0) != 0 : line.rfind("  ", 0) != 0) {
      if (!section.empty()) break;
      continue;
    }
    section.push_back(line);
  }
  return section;
}

// Every entry below `root`.
std::vector<std::string> AllPaths(const std::string& root) {
  // Walks with a list of directories still to visit instead of recursion. The root itself is not
  // in the result, and sorting at the end makes two walks comparable whatever order the
  // directories were visited in.
  std::vector<std::string> paths;
  std::vector<std::string> pending = {root};
  while (!pending.empty()) {
    std::string directory = pending.back();
    pending.pop_back();
    std::vector<std::string> names;
    std::string error;
    EXPECT_TRUE(SortedNames(directory, &names, &error)) << error;
    for (const std::string& name : names) {
      std::string path = directory + "/" + name;
      struct stat st;
      // lstat does not follow links, so a link to a directory is recorded as an entry and not
      // entered. That keeps the walk inside the tree even when a link is absolute.
      if (lstat(path.c_str(), &st) != 0) continue;
      paths.push_back(path);
      if (S_ISDIR(st.st_mode)) pending.push_back(path);
    }
  }
  std::sort(paths.begin(), paths.end());
  return paths;
}

// Type, mode, size and times of each path, without reading any of them.
std::map<std::string, std::string> Snapshot(const std::vector<std::string>& paths) {
  std::map<std::string, std::string> entries;
  for (const std::string& path : paths) {
    struct stat st;
    // A path that has vanished is left out of the map, so a later snapshot differs from the
    // earlier one if an entry was removed.
    if (lstat(path.c_str(), &st) != 0) continue;
    std::ostringstream text;
    // The values are only compared with each other as text and never parsed, so the nanoseconds
    // need no padding.
    text << st.st_mode << " " << st.st_size << " " << st.st_atim.tv_sec << "."
         << st.st_atim.tv_nsec << " " << st.st_mtim.tv_sec << "." << st.st_mtim.tv_nsec;
    entries[path] = text.str();
  }
  return entries;
}

// Access times older than the modification times, so that any read of a
// file or a directory on a writable mount sets them anew.
void AgeAccessTimes(const std::vector<std::string>& paths) {
  for (const std::string& path : paths) {
    // The first entry sets the access time to one second after the epoch; UTIME_OMIT leaves the
    // modification time as it is.
    const struct timespec times[2] = {{1, 0}, {0, UTIME_OMIT}};
    // Without AT_SYMLINK_NOFOLLOW the call would change the target of a link instead of the link,
    // and it would fail on one that leads nowhere.
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
  }
}

std::string MountTable() {
  // The kernel's list of the mounts this process sees. Comparing it before and after a run shows
  // whether a mount made by the command has leaked out.
  std::ifstream in("/proc/self/mountinfo");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Each test starts from two trees made by the same function: the database is built from `source_`,
// while `root_` is the tree to compare. Until a test alters one of them they agree, so the
// differences in a report are those the test made.
class PlanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tree_ = testing::MakeSampleTree(source_, 64 << 10);
    // The database is made before the body of the test runs. A test that adds something to
    // `source_` afterwards has to build a database of its own.
    RunResult result = RunFwpkg({"fsdb", source_, "-1", "-o", db_});
    ASSERT_EQ(result.exitStatus, 0) << result.err;
    testing::MakeSampleTree(root_, 64 << 10);
  }

  // `path` is written as the board sees it, with its leading slash, so the database's paths can be
  // used unchanged.
  std::string Live(const std::string& path) const { return root_ + path; }

  // This has to stay the first member: the initialisers below call its Path, and members are
  // initialised in the order of their declaration.
  ScratchDirectory scratch_;
  std::string source_ = scratch_.Path("source");
  std::string root_ = scratch_.Path("root");
  std::string db_ = scratch_.Path("filesystem.db");
  testing::SampleTree tree_;
};

TEST_F(PlanTest, TheTreeItWasBuiltFromNeedsNothing) {
  RunResult result = RunFwpkg({"plan", root_, db_});
  EXPECT_EQ(result.exitStatus, 0) << result.err;
  EXPECT_EQ(result.err, "");  // no progress line without a terminal
  std::vector<std::string> lines = Lines(result.out);
  // Guards the fixed indexes below, which go up to 9.
  ASSERT_GE(lines.size(), 10u) << result.out;
  EXPECT_EQ(lines[0], "What treecheck would do to " + root_ + ", as if it were \"/\",");
  EXPECT_EQ(lines[1], "with the filesystem database of " + db_ + ". Nothing was changed.");
  EXPECT_EQ(std::vector<std::string>(lines.begin() + 2, lines.begin() + 8),
            (std::vector<std::string>{"Directories to create: none", "Files to rewrite: none",
                                      "Modes to correct: none", "Owners to correct: none",
                                      "Links to replace: none", "Already right: 21 of 21 items."}));
  // How much space is free depends on the machine, so only the part of the line before the figure
  // is compared.
  EXPECT_EQ(lines[8].rfind("Space: 0 more bytes needed, ", 0), 0u) << lines[8];
  EXPECT_EQ(lines[9].rfind("  treecheck goes on while the need is at most 1.2 times the free "
                           "space, ", 0),
            0u)
      << lines[9];
  // The last nine characters are exactly ": enough.", which a verdict of "not enough, treecheck
  // would stop here" cannot end with.
  EXPECT_EQ(lines[9].substr(lines[9].size() - 9), ": enough.");
  // The FIFO and the socket are no rows.
  EXPECT_EQ(Section(result.out, "Not in the database"),
            (std::vector<std::string>{"Not in the database, left as they are: 2",
                                      "  /run/fifo (other)", "  /run/socket (other)"}));
  // Entries missing from the database do not count as changes, so the tree is still reported as
  // needing none.
  EXPECT_EQ(lines.back(), "treecheck would change nothing in the tree and write the kernel image "
                          "to /dev/mtd0.");
}

// Each kind of difference lands in its list, described as it is now and as
// the database wants it, and the tree is left exactly as it was.
TEST_F(PlanTest, ListsEachDifferenceAndChangesNothing) {
  // From 9193 bytes down to 100, so that the file has to grow by 9093 bytes again.
  ASSERT_EQ(truncate(Live("/var/lib/data/medium").c_str(), 100), 0);
  // The new content has the same length as the old, so only a comparison of the contents can tell
  // the two apart.
  WriteFile(Live("/bin/tool"), "y");
  ASSERT_EQ(unlink(Live("/etc/name with spaces").c_str()), 0);
  ASSERT_EQ(chmod(Live("/etc/empty").c_str(), 0600), 0);
  ASSERT_EQ(chmod(Live("/var/lib").c_str(), 0755), 0);
  // Drops the set-user-ID bit and nothing else, which checks that the bits above 0777 are compared
  // too.
  ASSERT_EQ(chmod(Live("/bin/su").c_str(), 0755), 0);
  ASSERT_EQ(chown(Live("/var/lib/data/large").c_str(), 0, 42), 0);
  // lchown changes the link itself; chown would follow it and alter the file it leads to.
  ASSERT_EQ(lchown(Live("/bin/absolute").c_str(), 5, 5), 0);
  ASSERT_EQ(unlink(Live("/bin/relative").c_str()), 0);
  testing::MakeLink("../etc/other", Live("/bin/relative"));
  // A link replaced by a directory is the one difference here that treecheck does not put right,
  // and it is what makes the expected exit status 1.
  ASSERT_EQ(unlink(Live("/dangling").c_str()), 0);
  testing::MakeDirectory(Live("/dangling"));
  // A name that is not valid UTF-8, to see it quoted in the text report.
  ASSERT_EQ(unlink(Live("/etc/raw\xff\xfe").c_str()), 0);
  // The link has to go first, because rmdir only removes an empty directory. Both are then
  // missing, the directory in one list and the link in another.
  ASSERT_EQ(unlink(Live("/lib/dirlink").c_str()), 0);
  ASSERT_EQ(rmdir(Live("/lib").c_str()), 0);
  testing::MakeDirectory(Live("/opt"));
  // A file inside an unlisted directory, which must not get a line of its own, unlike /etc/stray
  // in a listed one.
  WriteFile(Live("/opt/extra"), "not in the database");
  WriteFile(Live("/etc/stray"), "nor this");
  // The order matters: the walk reads directories and would renew their access times, so it comes
  // before they are aged, and the snapshot is taken last because lstat leaves them alone.
  const std::vector<std::string> paths = AllPaths(root_);
  AgeAccessTimes(paths);
  const std::map<std::string, std::string> before = Snapshot(paths);
  const std::string mounts = MountTable();

  RunResult result = RunFwpkg({"plan", root_, db_});
  // The directory where a link must stand is left there: treecheck ends
  // with status 1.
  EXPECT_EQ(result.exitStatus, 1) << result.err;
  EXPECT_EQ(Section(result.out, "Directories to create"),
            (std::vector<std::string>{"Directories to create: 1", "  /lib (mode 0755)"}));
  EXPECT_EQ(Section(result.out, "Files to rewrite"),
            (std::vector<std::string>{
                "Files to rewrite: 4", "  /bin/tool: 1 byte, now 1 byte of other content",
                "  /etc/name with spaces: 6 bytes, missing now",
                "  \"/etc/raw\\xff\\xfe\": 24 bytes, missing now",
                "  /var/lib/data/medium: 9193 bytes, now 100 bytes of other content"}));
  // The directory comes before the files, so the expected order is not that of the alphabet.
  EXPECT_EQ(Section(result.out, "Modes to correct"),
            (std::vector<std::string>{"Modes to correct: 3", "  /var/lib: 0750, now 0755",
                                      "  /bin/su: 4755, now 0755",
                                      "  /etc/empty: 0644, now 0600"}));
  // The trees were made by this process, so the database records its own ids as the owners to
  // restore.
  const std::string me = std::to_string(geteuid()) + ":" + std::to_string(getegid());
  EXPECT_EQ(Section(result.out, "Owners to correct"),
            (std::vector<std::string>{"Owners to correct: 2",
                                      "  /var/lib/data/large: " + me + ", now 0:42",
                                      "  /bin/absolute (the link itself): " + me + ", now 5:5"}));
  // A directory where a link must stand stays: treecheck names it and ends
  // with status 1.
  EXPECT_EQ(Section(result.out, "Links to replace"),
            (std::vector<std::string>{"Links to replace: 3",
                                      "  /bin/relative -> ../etc/config, now -> ../etc/other",
                                      "  /dangling -> does/not/exist, a directory now, which "
                                      "treecheck leaves there: the link stays missing",
                                      "  /lib/dirlink -> ../var/lib, missing now"}));
  // /opt/extra is absent because the line for /opt already speaks for everything in it.
  EXPECT_EQ(Section(result.out, "Not in the database"),
            (std::vector<std::string>{"Not in the database, left as they are: 4",
                                      "  /etc/stray (file)",
                                      "  /opt (directory, with everything in it)",
                                      "  /run/fifo (other)", "  /run/socket (other)"}));
  // One directory, four files, three modes, two owners and three links make 13 changes, and 21 -
  // 13 = 8.
  EXPECT_NE(result.out.find("\nAlready right: 8 of 21 items.\n"), std::string::npos)
      << result.out;
  // Missing files count whole, a file that grows by its growth.
  EXPECT_NE(result.out.find("\nSpace: 9123 more bytes needed, "), std::string::npos)
      << result.out;

  // The access times were made old beforehand, so an ordinary read of a file or directory would
  // show up here as a difference.
  EXPECT_EQ(Snapshot(paths), before);  // not even an access time
  EXPECT_EQ(AllPaths(root_), paths);
  EXPECT_EQ(MountTable(), mounts);
}

// Absolute links lead into the tree, as on the board: a link where the
// database lists a directory resolves there, and as it leads to a directory
// nobody listed, treecheck would leave it and what it holds alone.
TEST_F(PlanTest, TheTreeIsTakenAsTheRoot) {
  // The data directory is moved and a link put in its old place. The link is absolute, so followed
  // from the machine's own root it would lead to /srv/data outside the tree.
  testing::MakeDirectory(Live("/srv"));
  ASSERT_EQ(rename(Live("/var/lib/data").c_str(), Live("/srv/data").c_str()), 0);
  testing::MakeLink("/srv/data", Live("/var/lib/data"));
  RunResult result = RunFwpkg({"plan", root_, db_});
  EXPECT_EQ(result.exitStatus, 1) << result.err;
  // The files behind the link are not offered for rewriting; they appear only among the rows left
  // undone.
  EXPECT_NE(result.out.find("\nFiles to rewrite: none\n"), std::string::npos) << result.out;
  // The directory and its two files are all counted as rows left undone, since each of them is
  // reached through the link.
  EXPECT_EQ(Section(result.out, "Links where the database lists a directory"),
            (std::vector<std::string>{
                "Links where the database lists a directory, never followed: 1",
                "  /var/lib/data leads to a directory the database does not list (/srv/data); "
                "left undone with it: 3 rows",
                "    /var/lib/data", "    /var/lib/data/large", "    /var/lib/data/medium"}));
  EXPECT_NE(result.out.find("\n  /srv (directory, with everything in it)\n"), std::string::npos)
      << result.out;
  EXPECT_EQ(Lines(result.out).back(),
            "treecheck would write the kernel image to /dev/mtd0 and leave the tree unfinished: it "
            "would end with status 1.");
}

// Link targets are compared whole: a long one that is right is left alone,
// and one that differs only after its first 64 bytes is replaced.
TEST_F(PlanTest, LinkTargetsAreComparedWhole) {
  // 16 characters of path and 70 of "t" make 86, which is longer than 64.
  const std::string target = "../var/lib/data/" + std::string(70, 't');
  testing::MakeLink(target, source_ + "/etc/long");
  testing::MakeLink(target, Live("/etc/long"));
  // Starts with all 86 characters of the right target, so a comparison of the first 64 bytes would
  // find the two equal.
  const std::string wrong = target + "/../../../../etc/shadow";
  testing::MakeLink(target, source_ + "/etc/longer");
  testing::MakeLink(wrong, Live("/etc/longer"));
  // The database from SetUp does not know the two new links, so a second one is built from the
  // extended source tree.
  ASSERT_EQ(RunFwpkg({"fsdb", source_, "-0", "-o", db_ + ".long"}).exitStatus, 0);
  RunResult result = RunFwpkg({"plan", root_, db_ + ".long"});
  // A link with the wrong target can be replaced, so nothing stays undone and the status is 0.
  EXPECT_EQ(result.exitStatus, 0) << result.err;
  EXPECT_EQ(Section(result.out, "Links to replace"),
            (std::vector<std::string>{"Links to replace: 1",
                                      "  /etc/longer -> " + target + ", now -> " + wrong}));
}

// What treecheck would leave undone and end with status 1 for is said
// where it belongs: rows it ignores, contents that fail their digest or do
// not decode, directories mkdir cannot make, modes no check accepts; and
// the rows it never applies, which do not change its status.
TEST_F(PlanTest, ForeseesWhatTreecheckLeavesUndone) {
  // With both files gone, treecheck would have to write them from the database, which is where the
  // bad digest and the bad content matter. The data of /etc/config lives on under its other name,
  // /etc/hardlink.
  ASSERT_EQ(unlink(Live("/etc/config").c_str()), 0);
  ASSERT_EQ(unlink(Live("/etc/empty").c_str()), 0);
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(db_.c_str(), &db), SQLITE_OK);
  // One statement for each kind of failure. The digest is shifted by one character and keeps its
  // length; the content becomes bytes that liblzma refuses. The three directories are a relative
  // path, a path with no parent and a path where a file stands. The extra link repeats a path
  // already in its table, and the last mode carries file type bits.
  const char* changes =
      "UPDATE files SET sha1sum = substr(sha1sum, 2) || 'a' WHERE path = '/etc/config';"
      "UPDATE files SET file = X'00112233445566778899AABBCCDDEEFF0011' WHERE path = '/etc/empty';"
      "INSERT INTO dirs SELECT 'relative/dir', perm, uid, gid FROM dirs WHERE path = '/etc';"
      "INSERT INTO dirs SELECT '/nowhere/child', perm, uid, gid FROM dirs WHERE path = '/etc';"
      "INSERT INTO dirs SELECT '/etc/hardlink', perm, uid, gid FROM dirs WHERE path = '/etc';"
      "INSERT INTO links SELECT path, 'other', uid, gid FROM links WHERE path = '/bin/absolute';"
      "UPDATE files SET perm = 33188 WHERE path = '/bin/tool';";  // 0100644
  ASSERT_EQ(sqlite3_exec(db, changes, nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
  RunResult result = RunFwpkg({"plan", root_, db_});
  EXPECT_EQ(result.exitStatus, 1) << result.err;
  // The relative path is not in this list, as ignored rows are only counted. The two others fail
  // for different reasons, and the report has to tell them apart.
  EXPECT_EQ(Section(result.out, "Directories to create"),
            (std::vector<std::string>{
                "Directories to create: 2",
                "  /nowhere/child (mode 0755): mkdir cannot make it, its parent is missing",
                "  /etc/hardlink (mode 0755), a file now: mkdir cannot make it"}));
  EXPECT_EQ(Section(result.out, "Files to rewrite"),
            (std::vector<std::string>{
                "Files to rewrite: 2",
                "  /etc/config: 100 bytes, missing now; its content fails its SHA-1, so the old "
                "file stays",
                "  /etc/empty: 0 bytes, missing now; its content does not decode (liblzma error "
                "7), so the old file stays"}));
  // Setting the permission bits would not help: the row asks for 100644, while the present mode is
  // compared as 0700, so the two can never be equal.
  EXPECT_EQ(Section(result.out, "Modes to correct"),
            (std::vector<std::string>{
                "Modes to correct: 1",
                "  /bin/tool: 100644, now 0700; no file can have the mode 100644 as treecheck "
                "checks it, so it stays listed"}));
  EXPECT_NE(result.out.find("\nRows whose path is not absolute, which treecheck ignores: 1\n"),
            std::string::npos)
      << result.out;
  // The second row names another target, yet no link is listed for replacement on its account.
  EXPECT_EQ(Section(result.out, "Rows never applied"),
            (std::vector<std::string>{
                "Rows never applied, as treecheck takes the first row of a path: 1",
                "  /bin/absolute: row 2 of that path in links"}));
  EXPECT_EQ(Lines(result.out).back(),
            "treecheck would write the kernel image to /dev/mtd0 and leave the tree unfinished: it "
            "would end with status 1.");
  result = RunFwpkg({"plan", "--json", root_, db_});
  EXPECT_EQ(result.exitStatus, 1) << result.err;
  for (const char* line :
       {"  \"ignored_rows\": 1,", "  \"treecheck_status\": 1",
        "    {\"table\": \"links\", \"path\": \"/bin/absolute\", \"occurrence\": 2}",
        "    {\"path\": \"/etc/empty\", \"size\": 0, \"now\": \"missing\", \"content\": \"does "
        "not decode\", \"decode_error\": 7}"}) {
    // The line breaks on both sides make sure that a whole line matches and not just part of a
    // longer one.
    EXPECT_NE(result.out.find(std::string("\n") + line + "\n"), std::string::npos)
        << line << " in\n" << result.out;
  }
}

// A database that treecheck cannot validate with stops it before anything
// is changed.
TEST_F(PlanTest, AValidationPassThatCannotReadItsTableStopsTreecheck) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(db_.c_str(), &db), SQLITE_OK);
  // The table is removed and the file stays a proper database, so it is the validation pass that
  // fails and not the check of the input.
  ASSERT_EQ(sqlite3_exec(db, "DROP TABLE links;", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
  RunResult result = RunFwpkg({"plan", root_, db_});
  EXPECT_EQ(result.exitStatus, 1);
  // The words after "SQL error" are SQLite's own message, passed on unchanged.
  EXPECT_NE(result.out.find("\ntreecheck would stop before changing anything: it cannot validate "
                            "the\nfilesystem (\"Unable to validate filesystem for repair\", SQL "
                            "error: no such table: links).\n"),
            std::string::npos)
      << result.out;
  // Here the same message is a member of its own, next to "validated": false.
  result = RunFwpkg({"plan", "--json", root_, db_});
  EXPECT_NE(result.out.find("\n  \"validated\": false,\n  \"sql_error\": \"no such table: "
                            "links\",\n"),
            std::string::npos)
      << result.out;
}

TEST_F(PlanTest, JsonHoldsEveryPathByteForByte) {
  ASSERT_EQ(unlink(Live("/etc/raw\xff\xfe").c_str()), 0);
  ASSERT_EQ(unlink(Live("/etc/caf\xc3\xa9").c_str()), 0);
  WriteFile(Live("/etc/new\nline \"quoted\""), "");
  // 0600 is 384 and the wanted 0644 is 420, the decimal figures expected below.
  ASSERT_EQ(chmod(Live("/etc/empty").c_str(), 0600), 0);
  ASSERT_EQ(lchown(Live("/bin/absolute").c_str(), 5, 6), 0);
  ASSERT_EQ(unlink(Live("/bin/relative").c_str()), 0);
  testing::MakeLink("elsewhere", Live("/bin/relative"));
  RunResult result = RunFwpkg({"plan", "--json", root_, db_});
  EXPECT_EQ(result.exitStatus, 0) << result.err;
  // Five updates: two missing files, one mode, one owner and one link. The unlisted file is not
  // among them. The line for /etc/raw has no comma because it is the last of its array.
  const std::vector<std::string> expected = {
      "{",
      "  \"root\": \"" + root_ + "\",",
      "  \"as_root\": true,",
      "  \"validated\": true,",
      "  \"items_checked\": 21,",
      "  \"updates_required\": 5,",
      "  \"directories_to_create\": [],",
      "    {\"path\": \"/etc/caf\xc3\xa9\", \"size\": 14, \"now\": \"missing\", \"content\": "
      "\"verifies\"},",
      "    {\"path\": \"/etc/raw\\udcff\\udcfe\", \"size\": 24, \"now\": \"missing\", \"content\": "
      "\"verifies\"}",
      "    {\"path\": \"/etc/empty\", \"kind\": \"file\", \"perm\": 420, \"now\": 384}",
      "    {\"path\": \"/bin/absolute\", \"kind\": \"link\", \"uid\": 0, \"gid\": 0, "
      "\"now_uid\": 5, \"now_gid\": 6}",
      "    {\"path\": \"/bin/relative\", \"target\": \"../etc/config\", \"now\": \"link\", "
      "\"now_target\": \"elsewhere\", \"replaced\": true}",
      "    {\"path\": \"/etc/new\\u000aline \\\"quoted\\\"\", \"kind\": \"file\"},",
      "  \"ignored_rows\": 0,",
      "  \"links_left_alone\": [],",
      "  \"duplicate_rows\": [],",
      "  \"content_error\": null,",
      "  \"goes_through\": true,",
      "  \"treecheck_status\": 0",
      "}",
  };
  std::vector<std::string> lines = Lines(result.out);
  // Looks for complete lines in any order, which leaves out the line with the free space, as that
  // differs from machine to machine.
  for (const std::string& line : expected) {
    EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end())
        << "no line " << line << " in\n" << result.out;
  }
  // The two missing files need 14 and 24 bytes, together 38.
  EXPECT_NE(result.out.find("  \"space\": {\"required\": 38, \"free\": "), std::string::npos);
}

// The package's own database, once the installer's reader has verified it.
// A package of stand-in entries 0 to 6 with the database as entry 7.
std::string PackageOf(const ScratchDirectory& scratch, const std::string& database, const std::string& name) {
  std::vector<std::string> entries;
  // Seven small files fill the places before the database, since the installer unpacks the
  // database from entry 7, counted from 0.
  for (int i = 0; i < 7; ++i) {
    entries.push_back(scratch.Path("entry" + std::to_string(i)));
    WriteFile(entries.back(), "entry " + std::to_string(i));
  }
  entries.push_back(database);
  const std::string package = scratch.Path(name);
  // The first seven entries are mere text, so the package is made with --unchecked.
  std::vector<std::string> create = {"create", "--unchecked", "-o", package};
  create.insert(create.end(), entries.begin(), entries.end());
  // ASSERT_EQ returns from the function without a value and so cannot be used in one that returns
  // a string; a failure is recorded and the test goes on.
  EXPECT_EQ(RunFwpkg(create).exitStatus, 0);
  return package;
}

TEST_F(PlanTest, APackageIsVerifiedAndItsDatabaseCompared) {
  const std::string package = PackageOf(scratch_, db_, "ud-package");
  ASSERT_EQ(chmod(Live("/etc/empty").c_str(), 0600), 0);
  RunResult fromPackage = RunFwpkg({"plan", root_, package});
  RunResult fromDatabase = RunFwpkg({"plan", root_, db_});
  EXPECT_EQ(fromPackage.exitStatus, 0) << fromPackage.err;
  EXPECT_EQ(Section(fromPackage.out, "Modes to correct"),
            (std::vector<std::string>{"Modes to correct: 1", "  /etc/empty: 0644, now 0600"}));
  // The reports name different inputs in their second line, so the number of lines is compared and
  // not the text.
  EXPECT_EQ(Lines(fromPackage.out).size(), Lines(fromDatabase.out).size());
  EXPECT_TRUE(testing::HiddenNames(scratch_.Root()).empty());  // the unpacked copy is gone

  std::string damaged = testing::ReadFile(package);
  // One bit is flipped 100 bytes before the end. The message expected below places the damage in
  // entry 7, the last one.
  damaged[damaged.size() - 100] ^= 1;
  WriteFile(package, damaged);
  RunResult result = RunFwpkg({"plan", root_, package});
  EXPECT_EQ(result.exitStatus, 1);
  EXPECT_EQ(result.err, "fwpkg: " + package +
                            ": does not verify: entry 7: digest mismatch (fwinstall logs \"Unable "
                            "to parse file: Header MD5 check failed\")\n");

  const std::string shortPackage = scratch_.Path("ud-short");
  // A package that verifies but holds a single entry, so there is no entry 7 to take the database
  // from.
  ASSERT_EQ(RunFwpkg({"create", "-o", shortPackage, db_}).exitStatus, 0);
  result = RunFwpkg({"plan", root_, shortPackage});
  EXPECT_EQ(result.exitStatus, 1);
  EXPECT_EQ(result.err, "fwpkg: " + shortPackage +
                            ": no filesystem database: fwinstall unpacks it from entry 7, and the "
                            "package has 1 entry\n");
}

// What a board with a key that runs a given version decides: the signature
// under the key the package names, then its signed version.
TEST_F(PlanTest, TheBoardsDecisionOnTheSignedVersion) {
  const std::string unsignedPackage = PackageOf(scratch_, db_, "ud-unsigned");
  ASSERT_EQ(RunFwpkg({"keygen", scratch_.Path("release")}).exitStatus, 0);
  // Signs a copy under a new name and leaves the unsigned package as it is for the last case. The
  // options have to come before the package, which is the last argument.
  auto signedCopy = [&](const std::string& name, std::vector<std::string> options) {
    const std::string path = scratch_.Path(name);
    std::vector<std::string> sign = {"sign", "-k", scratch_.Path("release.key"), "-o", path};
    sign.insert(sign.end(), options.begin(), options.end());
    sign.push_back(unsignedPackage);
    RunResult result = RunFwpkg(sign);
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    return path;
  };
  const std::string five = signedCopy("ud-five", {"--version", "5"});
  const std::string three = signedCopy("ud-three", {"--version", "3", "--allow-downgrade"});
  // Signed without a version, which the board reads as version 0. A board at version 1 therefore
  // refuses it as older.
  const std::string none = signedCopy("ud-none", {});
  // The cases stand on both sides of the rule: newer and equal versions install, an older one is
  // refused unless the manifest allows a downgrade, and without a signature the version is not
  // looked at. "0x6" also shows that the option takes hexadecimal.
  const struct {
    std::string package;
    const char* installed;
    int status;
    std::string line;
    std::string json;
  } cases[] = {
      {five, "4", 0, "A board that runs version 4 and trusts the signer's key installs version 5.",
       R"({"installed_version": 4, "package_version": 5, "allow_downgrade": false, "verdict": "install", "reason": null})"},
      {five, "5", 0, "A board that runs version 5 and trusts the signer's key installs version 5.",
       R"({"installed_version": 5, "package_version": 5, "allow_downgrade": false, "verdict": "install", "reason": null})"},
      {five, "0x6", 1,
       "A board with a key that runs version 6 refuses the package (version 5 is older than the installed version 6).",
       R"({"installed_version": 6, "package_version": 5, "allow_downgrade": false, "verdict": "refuse", )"
       R"("reason": "version 5 is older than the installed version 6"})"},
      {three, "5", 0,
       "A board that runs version 5 and trusts the signer's key installs older firmware version 3 over it: "
       "the signed manifest allows a downgrade.",
       R"({"installed_version": 5, "package_version": 3, "allow_downgrade": true, "verdict": "downgrade", "reason": null})"},
      {none, "1", 1,
       "A board with a key that runs version 1 refuses the package (version 0 is older than the installed version 1).",
       R"({"installed_version": 1, "package_version": 0, "allow_downgrade": false, "verdict": "refuse", )"
       R"("reason": "version 0 is older than the installed version 1"})"},
      {unsignedPackage, "0", 1, "A board with a key refuses the package (signature: no signature entry).",
       R"({"installed_version": 0, "package_version": null, "allow_downgrade": null, "verdict": "refuse", )"
       R"("reason": "signature: no signature entry"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    RunResult text = RunFwpkg({"plan", "--installed-version", c.installed, root_, c.package});
    EXPECT_EQ(text.exitStatus, c.status) << text.err;
    // Guards the index 2 used next.
    ASSERT_GE(Lines(text.out).size(), 3u);
    // The third line, right after the two that name what was compared; run by root, the report
    // puts no other remark in between.
    EXPECT_EQ(Lines(text.out)[2], c.line);
    // The tree itself needs nothing, so the closing line depends on the board's decision alone.
    EXPECT_EQ(Lines(text.out).back(), c.status == 0 ? "treecheck would change nothing in the tree and write the "
                                                       "kernel image to /dev/mtd0."
                                                     : "The board would refuse the package: treecheck would not "
                                                       "run, and nothing would change.");
    RunResult json = RunFwpkg({"plan", "--json", "--installed-version", c.installed, root_, c.package});
    EXPECT_EQ(json.exitStatus, c.status) << json.err;
    EXPECT_NE(json.out.find("\n  \"board\": " + c.json + ",\n"), std::string::npos) << json.out;
  }
  // Without the option, nothing is said of a board's version.
  RunResult plain = RunFwpkg({"plan", root_, five});
  EXPECT_EQ(plain.exitStatus, 0) << plain.err;
  EXPECT_EQ(plain.out.find("A board"), std::string::npos) << plain.out;
  RunResult plainJson = RunFwpkg({"plan", "--json", root_, five});
  EXPECT_EQ(plainJson.out.find("\"board\""), std::string::npos) << plainJson.out;
}

TEST_F(PlanTest, BadInputs) {
  const std::string missing = scratch_.Path("missing");
  const std::string text = scratch_.Path("text");
  WriteFile(text, "neither");
  // Status 1 is for inputs that cannot be used and 2 for a wrong command line, which also points
  // to the help. In the last case the number is rejected before the missing package is noticed.
  const struct {
    std::vector<std::string> args;
    int status;
    std::string err;
  } cases[] = {
      {{"plan", missing, db_}, 1, "fwpkg: " + missing + ": cannot open: No such file or directory\n"},
      {{"plan", db_, db_}, 1, "fwpkg: " + db_ + ": not a directory\n"},
      {{"plan", root_, missing}, 1,
       "fwpkg: " + missing + ": cannot open: No such file or directory\n"},
      {{"plan", root_, text}, 1,
       "fwpkg: " + text + ": neither an upgrade package nor a filesystem database\n"},
      {{"plan", root_}, 2,
       "fwpkg plan: expected ROOT and PACKAGE or DATABASE\nTry 'fwpkg plan --help'.\n"},
      {{"plan", "--yaml", root_, db_}, 2,
       "fwpkg plan: unknown option or missing argument: '--yaml'\nTry 'fwpkg plan --help'.\n"},
      {{"plan", "--installed-version", "5", root_, db_}, 2,
       "fwpkg plan: --installed-version needs a PACKAGE, not a database\nTry 'fwpkg plan --help'.\n"},
      {{"plan", "--installed-version", "five", root_, db_}, 2,
       "fwpkg plan: invalid installed version 'five' (0 to 18446744073709551615)\nTry 'fwpkg plan --help'.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    RunResult result = RunFwpkg(c.args);
    EXPECT_EQ(result.exitStatus, c.status);
    EXPECT_EQ(result.err, c.err);
    // Nothing reaches standard output on an error, so a script that reads it does not get part of
    // a report.
    EXPECT_EQ(result.out, "");
  }
}

TEST_F(PlanTest, ProgressOnATerminalIsClearedAtTheEnd) {
  std::string terminal;
  RunResult result = testing::RunFwpkgOnTerminal({"plan", root_, db_}, &terminal);
  ASSERT_EQ(result.exitStatus, 0) << terminal;
  // The sample tree holds a little over 0.07 MiB, which is rounded to 0.1. The line starts with a
  // carriage return, so each update overwrites the one before.
  EXPECT_EQ(terminal.rfind("\rfwpkg plan: 0.0/0.1 MiB compared\033[K", 0), 0u) << terminal;
  // A carriage return and then the terminal sequence that erases to the end of the line; as the
  // last output it leaves no progress text behind.
  const std::string clear = "\r\033[K";
  // substr would throw if the output were shorter than the sequence, so this stops the test first.
  ASSERT_GE(terminal.size(), clear.size());
  EXPECT_EQ(terminal.substr(terminal.size() - clear.size()), clear);
  EXPECT_NE(result.out.find("Already right: 21 of 21 items."), std::string::npos);
}

// The free space is that of the tree's own filesystem, and the verdict is
// treecheck's: a requirement of up to 1.2 times the free space passes.
TEST_F(PlanTest, TheSpaceVerdictIsTreechecksOnTheTreesFilesystem) {
  // With nothing in the tree, the whole size of the file counts as needed, so the requirement is
  // known to the byte.
  const std::string empty = scratch_.Path("empty-root");
  testing::MakeDirectory(empty);
  for (uint64_t size : {1258291u, 1258292u}) {  // 1.2 x 1048576 = 1258291.2
    SCOPED_TRACE(size);
    const std::string tree = scratch_.Path("one-file-" + std::to_string(size));
    testing::MakeDirectory(tree);
    // A sparse file has the full size without taking up that much of the disk.
    testing::MakeSparseFile(tree + "/big", static_cast<off_t>(size));
    const std::string db = tree + ".db";
    ASSERT_EQ(RunFwpkg({"fsdb", tree, "-0", "-o", db}).exitStatus, 0);
    // fwpkg plan on a fresh 1 MiB tmpfs, mounted in a mount namespace of
    // the test's own.
    int out = testing::AnonymousFile();
    testing::FwpkgProcess fwpkg({"plan", "--json", empty, db}, [&] {
      // The report goes to an anonymous file that the test still holds, so it can be read after
      // the process has ended.
      dup2(out, STDOUT_FILENO);
      // The new namespace starts with copies of the existing mounts. They are made private first,
      // because otherwise the tmpfs could spread back to the namespace of the test.
      if (unshare(CLONE_NEWNS) != 0 ||
          mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          mount("tmpfs", empty.c_str(), "tmpfs", 0, "size=1m,mode=0755") != 0) {
        // A status that fwpkg plan is not expected to return, so a failed setup can be told from a
        // verdict.
        _exit(125);
      }
    });
    RunResult result = fwpkg.Wait();
    result.out = testing::ReadAll(out);
    close(out);
    ASSERT_NE(result.exitStatus, 125) << "no tmpfs in a mount namespace of its own";
    // 1258291 bytes is the last requirement below 1258291.2; one byte more has to be refused with
    // status 1.
    const bool enough = size == 1258291u;
    EXPECT_EQ(result.exitStatus, enough ? 0 : 1);
    EXPECT_NE(result.out.find("  \"space\": {\"required\": " + std::to_string(size) +
                              ", \"free\": 1048576, \"limit\": 1258291, \"enough\": " +
                              (enough ? "true" : "false") + "},"),
              std::string::npos)
        << result.out;
  }
}

// A user other than root compares in a user namespace of its own; what it
// cannot read is marked.
TEST_F(PlanTest, AnotherUserComparesInAUserNamespace) {
  // The other user must be able to reach the trees and read the database, so that only the entries
  // inside the tree are closed to it.
  ASSERT_EQ(chmod(scratch_.Root().c_str(), 0755), 0);
  ASSERT_EQ(chmod(db_.c_str(), 0644), 0);
  // Only the owner may read it now. /etc/hardlink is the same inode, so it becomes unreadable
  // along with it.
  ASSERT_EQ(chmod(Live("/etc/config").c_str(), 0600), 0);
  // The build tree may lie where that user cannot go (under /root, say).
  const std::string program = scratch_.Path("fwpkg");
  std::filesystem::copy_file(FWPKG_PATH, program);
  ASSERT_EQ(chmod(program.c_str(), 0755), 0);
  int out = testing::AnonymousFile();
  int err = testing::AnonymousFile();
  testing::FwpkgProcess fwpkg({"plan", root_, db_}, [&] {
    dup2(out, STDOUT_FILENO);
    dup2(err, STDERR_FILENO);
    // The order is needed: once setuid has given up root, the process may no longer change its
    // groups. Clearing the extra groups keeps them from granting access that the other user would
    // not have.
    if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(125);
  }, program);
  RunResult result = fwpkg.Wait();
  result.out = testing::ReadAll(out);
  result.err = testing::ReadAll(err);
  close(out);
  close(err);
  ASSERT_NE(result.exitStatus, 125) << "cannot become another user";
  // Some systems do not let ordinary users make such namespaces. That says nothing about the
  // comparison, so the test is skipped and not failed.
  if (result.err.find("cannot make a private user and mount namespace") != std::string::npos) {
    GTEST_SKIP() << "no user namespace for another user here: " << result.err;
  }
  // Files that cannot be read are reported as different, but treecheck could still rewrite them,
  // so the status is 0.
  EXPECT_EQ(result.exitStatus, 0) << result.err;
  std::vector<std::string> lines = Lines(result.out);
  ASSERT_GE(lines.size(), 4u) << result.out;
  EXPECT_EQ(lines[2], "Compared as a user other than root: what that user cannot read counts");
  EXPECT_EQ(lines[3], "as different, and what it cannot look at is marked.");
  // In its namespace the owners of the tree (root's) show as the overflow
  // id, so they are left out of the comparison.
  EXPECT_EQ(lines[4], "Owners are not compared: other users' owners cannot be seen there.");
  // Nothing is listed although the tree belongs to somebody else, because the comparison was left
  // out.
  EXPECT_EQ(Section(result.out, "Owners to correct"),
            std::vector<std::string>{"Owners to correct: none"});
  // /etc/hardlink is the same file as /etc/config; /var is open to its
  // owner only.
  EXPECT_EQ(Section(result.out, "Files to rewrite"),
            (std::vector<std::string>{
                "Files to rewrite: 7", "  /bin/tool: 1 byte, now 1 byte that cannot be read here",
                "  /etc/config: 100 bytes, now 100 bytes that cannot be read here",
                "  /etc/hardlink: 100 bytes, now 100 bytes that cannot be read here",
                "  /etc/name with spaces: 6 bytes, now 6 bytes that cannot be read here",
                "  \"/etc/raw\\xff\\xfe\": 24 bytes, now 24 bytes that cannot be read here",
                "  /var/lib/data/large: 65536 bytes, cannot be looked at here",
                "  /var/lib/data/medium: 9193 bytes, cannot be looked at here"}));
}

}  // namespace
}  // namespace norv::fwpkg
