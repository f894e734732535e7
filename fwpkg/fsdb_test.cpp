// fwpkg fsdb on trees on disk: the rows, the xz contents as the board
// decodes them, the order, the indexes, what is reported, the presets and
// what happens on failure.
#include <gtest/gtest.h>
#include <lzma.h>
#include <signal.h>
#include <sys/stat.h>
#include <grp.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "fwpkg/fsdb_test_support.h"
#include "fwpkg/sample_tree.h"

namespace norv::fwpkg {
namespace {

using testing::Database;
using testing::DecodeXz;
using testing::Exists;
using testing::FirstLine;
using testing::HiddenNames;
using testing::LastLine;
using testing::kBoardMemoryLimit;
using testing::Lines;
using testing::ReadDatabase;
using testing::ReadFile;
using testing::RunFwpkg;
using testing::RunResult;
using testing::SampleTree;
using testing::ScratchDirectory;
using testing::WriteFile;

// Runs the built fwpkg program on a sample tree on disk and checks its exit status, its messages
// and the database read back through SQLite. Each test gets its own fixture, with the tree and the
// output side by side in one scratch directory; SetUp fills the tree and keeps its description in
// tree_, the expected values for the rows. Tests that change the tree do so between SetUp and the
// run. tree_ does not follow such changes, so these tests adjust the expected counts by hand.
// Temporaries are looked for as hidden names in the scratch directory, next to the output.
class FsdbTest : public ::testing::Test {
 protected:
  void SetUp() override { tree_ = testing::MakeSampleTree(root_); }

  // The extra options come last, after the root operand and -o, so these runs also rely on options
  // being accepted behind the operand.
  RunResult Fsdb(std::vector<std::string> extra, const std::string& output) {
    std::vector<std::string> args = {"fsdb", root_, "-o", output};
    args.insert(args.end(), extra.begin(), extra.end());
    return RunFwpkg(args);
  }

  // Must stay ahead of root_ and db_: members are initialized in declaration order, and both paths
  // are built from it.
  ScratchDirectory scratch_;
  std::string root_ = scratch_.Path("root");
  std::string db_ = scratch_.Path("filesystem.db");
  SampleTree tree_;
};

TEST_F(FsdbTest, RowsHoldTheTreeInWalkOrder) {
  RunResult result = Fsdb({}, db_);
  ASSERT_EQ(result.exitStatus, 0) << result.err;
  Database db = ReadDatabase(db_);

  // The size is asserted, not just expected, because the loop indexes tree_ with the positions of
  // the rows; the same holds for links and files below.
  ASSERT_EQ(db.dirs.size(), tree_.dirs.size());
  // Rows are compared position by position in their stored order, so a right set of rows in the
  // wrong order fails too.
  for (size_t i = 0; i < db.dirs.size(); ++i) {
    EXPECT_EQ(db.dirs[i].path, tree_.dirs[i].path);
    EXPECT_EQ(db.dirs[i].perm, tree_.dirs[i].perm) << db.dirs[i].path;
  }
  ASSERT_EQ(db.links.size(), tree_.links.size());
  for (size_t i = 0; i < db.links.size(); ++i) {
    EXPECT_EQ(db.links[i].path, tree_.links[i].path);
    EXPECT_EQ(db.links[i].target, tree_.links[i].target) << db.links[i].path;
  }
  ASSERT_EQ(db.files.size(), tree_.files.size());
  for (size_t i = 0; i < db.files.size(); ++i) {
    const testing::FileRow& row = db.files[i];
    const testing::SampleFile& file = tree_.files[i];
    SCOPED_TRACE(file.path);
    EXPECT_EQ(row.path, file.path);
    EXPECT_EQ(row.perm, file.perm);
    EXPECT_EQ(row.size, static_cast<int64_t>(file.content.size()));
    EXPECT_EQ(row.sha1sum, testing::Sha1Hex(file.content));
    std::string decoded;
    int code = 0;
    EXPECT_TRUE(DecodeXz(row.content, kBoardMemoryLimit, &decoded, &code)) << "liblzma " << code;
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing whole binary contents, megabytes
    // for the largest file; the decoded length is shown instead.
    EXPECT_TRUE(decoded == file.content) << decoded.size() << " bytes decoded";
  }
}

TEST_F(FsdbTest, ReportsWhatItDoesNotStoreAndSumsUp) {
  RunResult result = Fsdb({}, db_);
  ASSERT_EQ(result.exitStatus, 0) << result.err;
  // The whole of standard error is compared, so an unexpected extra notice fails as well. The
  // summary goes to standard output.
  EXPECT_EQ(Lines(result.err), testing::NoticesFor(tree_, root_));
  Database db = ReadDatabase(db_);
  // Adds up the blob lengths as stored, which ties the compressed total in the summary to what the
  // database really holds.
  uint64_t compressed = 0;
  for (const auto& file : db.files) compressed += file.content.size();
  // The counts are those of the unchanged sample tree. Preset 6 is the default here, since no
  // preset option was passed.
  EXPECT_EQ(result.out, db_ + ": 7 directories, 10 files, 4 links; " +
                            std::to_string(tree_.ContentBytes()) + " bytes of content, " +
                            std::to_string(compressed) + " bytes compressed (xz preset 6)\n");
}

// Every entry's owner is stored as it is, links' own included, and set-id
// and sticky bits with the mode; none of it is reported.
TEST_F(FsdbTest, OwnersAndWholeModesAreStored) {
  // lchown changes the link itself, where chown would follow it to its target. Giving entries to
  // other ids needs privilege, so these assertions fail for an ordinary user.
  ASSERT_EQ(lchown((root_ + "/bin/relative").c_str(), 0, 5), 0);
  ASSERT_EQ(chown((root_ + "/etc/empty").c_str(), 1234, 5678), 0);
  ASSERT_EQ(chown((root_ + "/var/lib").c_str(), 7, 0), 0);
  // The modes are set after the owners because chown may clear set-id bits. 03770 is set-gid
  // (02000) and sticky (01000) on top of 0770.
  ASSERT_EQ(chmod((root_ + "/var/lib").c_str(), 03770), 0);
  ASSERT_EQ(chmod((root_ + "/etc/empty").c_str(), 02644), 0);
  RunResult result = Fsdb({}, db_);
  ASSERT_EQ(result.exitStatus, 0) << result.err;
  EXPECT_EQ(Lines(result.err), testing::NoticesFor(tree_, root_));
  Database db = ReadDatabase(db_);
  // An owner column without a value becomes -1, which matches none of the expected pairs, so a
  // missing owner shows up as a failure.
  auto owner = [](const validatortest::RowOwner& o) {
    return std::to_string(o.uid.value_or(-1)) + ":" + std::to_string(o.gid.value_or(-1));
  };
  // The test process made the tree, so every entry not changed above carries its effective ids.
  const std::string me = std::to_string(geteuid()) + ":" + std::to_string(getegid());
  for (const auto& row : db.dirs) {
    EXPECT_EQ(owner(row.owner), row.path == "/var/lib" ? "7:0" : me) << row.path;
    if (row.path == "/var/lib") {
      EXPECT_EQ(row.perm, 03770);
    }
  }
  for (const auto& row : db.files) {
    EXPECT_EQ(owner(row.owner), row.path == "/etc/empty" ? "1234:5678" : me) << row.path;
    if (row.path == "/etc/empty") {
      EXPECT_EQ(row.perm, 02644);
    }
  }
  for (const auto& row : db.links) {
    EXPECT_EQ(owner(row.owner), row.path == "/bin/relative" ? "0:5" : me) << row.path;
  }
}

// One line for each kind that cannot be stored, naming its first paths.
TEST_F(FsdbTest, SkippedEntriesAreSummedUpByKind) {
  testing::MakeDirectory(root_ + "/dev");
  // Only EPERM skips the test. Any other failure to make the node goes on and shows up in the
  // checks below.
  if (mknod((root_ + "/dev/null").c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0 && errno == EPERM) {
    GTEST_SKIP() << "no device nodes can be made here (in a user namespace, say)";
  }
  // Together with null this makes four character devices. They share one device number, which does
  // not matter as the notice goes by kind and path.
  for (const char* name : {"zero", "full", "tty"}) {
    ASSERT_EQ(mknod((root_ + "/dev/" + name).c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
  }
  ASSERT_EQ(mknod((root_ + "/dev/loop0").c_str(), S_IFBLK | 0660, makedev(7, 0)), 0);
  testing::MakeFifo(root_ + "/dev/initctl");
  RunResult result = Fsdb({"-0"}, db_);
  ASSERT_EQ(result.exitStatus, 0) << result.err;
  const std::string held = "): the database holds only directories, files and links";
  // A notice names at most three paths, in walk order and not in order of creation: full, null and
  // tty are named, and zero is the "1 more". The FIFO and the socket under /run come from the
  // sample tree.
  EXPECT_EQ(Lines(result.err),
            (std::vector<std::string>{
                "fwpkg fsdb: stored 2 hard-linked files as separate files (" + root_ +
                    "/etc/config, " + root_ + "/etc/hardlink)",
                "fwpkg fsdb: skipped 4 character devices (" + root_ + "/dev/full, " + root_ +
                    "/dev/null, " + root_ + "/dev/tty and 1 more" + held,
                "fwpkg fsdb: skipped 1 block device (" + root_ + "/dev/loop0" + held,
                "fwpkg fsdb: skipped 2 FIFOs (" + root_ + "/dev/initctl, " + root_ + "/run/fifo" + held,
                "fwpkg fsdb: skipped 1 socket (" + root_ + "/run/socket" + held,
            }));
  // The only directory added is /dev; the skipped entries leave no rows.
  EXPECT_EQ(ReadDatabase(db_).dirs.size(), tree_.dirs.size() + 1);
}

// A tree that the ordinary user who runs fwpkg owns (unpacked without
// root, say) records that user as the owner of everything: one line says
// so, with the first entries, and tells what to do.
TEST_F(FsdbTest, EntriesOwnedByTheUserWhoRunsItAreNamed) {
  if (geteuid() != 0) GTEST_SKIP() << "becoming another user needs root";
  constexpr uid_t kNobody = 65534;
  // The scratch directory itself must change hands too, or the other user could not create the
  // database in it.
  ASSERT_EQ(lchown(scratch_.Root().c_str(), kNobody, kNobody), 0);
  for (const auto& entry : std::filesystem::recursive_directory_iterator(scratch_.Root())) {
    // lchown matters for more than the stored owner: the sample tree has a link to the absolute
    // path /etc/config, and chown would follow it out of the tree to the system's own file.
    ASSERT_EQ(lchown(entry.path().c_str(), kNobody, kNobody), 0) << entry.path();
  }
  ASSERT_EQ(chmod(scratch_.Root().c_str(), 0755), 0);
  // The build tree may lie where that user cannot go (under /root, say).
  const std::string program = scratch_.Path("fwpkg");
  std::filesystem::copy_file(FWPKG_PATH, program);
  // The copy is made after the loop and stays root's, so the mode has to let the other user
  // execute it.
  ASSERT_EQ(chmod(program.c_str(), 0755), 0);
  int err = testing::AnonymousFile();
  // Groups and gid are given up before the uid, since setuid takes away the right to change them.
  // Status 125 tells a failed switch from a failure of fwpkg itself, and _exit ends the child
  // without running the exit handlers inherited from the test.
  testing::FwpkgProcess fwpkg({"fsdb", root_, "-o", db_, "-0"}, [&] {
    dup2(err, STDERR_FILENO);
    if (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(125);
  }, program);
  RunResult result = fwpkg.Wait();
  // Read only after Wait has reaped the child, so the file holds everything it wrote.
  result.err = testing::ReadAll(err);
  close(err);
  ASSERT_NE(result.exitStatus, 125) << "cannot become another user";
  ASSERT_EQ(result.exitStatus, 0) << result.err;
  const Database db = ReadDatabase(db_);
  // Only stored entries count, not the FIFO and the socket. The sample tree has 7 + 10 + 4 = 21,
  // so the line names three and says "18 more".
  const size_t entries = db.dirs.size() + db.files.size() + db.links.size();
  const std::string held = "): the database holds only directories, files and links";
  const std::string expected =
      "fwpkg fsdb: recorded " + std::to_string(entries) + " entries owned by uid 65534, who runs fwpkg (" +
      root_ + "/bin, " + root_ + "/bin/absolute, " + root_ + "/bin/relative and " + std::to_string(entries - 3) +
      " more): the board gives them to uid 65534; make the tree as root, or under fakeroot, so "
      "that it holds the owners the board is to have";
  EXPECT_EQ(Lines(result.err), (std::vector<std::string>{
                                   "fwpkg fsdb: stored 2 hard-linked files as separate files (" +
                                       root_ + "/etc/config, " + root_ + "/etc/hardlink)",
                                   expected,
                                   "fwpkg fsdb: skipped 1 FIFO (" + root_ + "/run/fifo" + held,
                                   "fwpkg fsdb: skipped 1 socket (" + root_ + "/run/socket" + held}))
      << result.err;
  // Root's own run over the same tree records the same owners, and says nothing of them.
  RunResult asRoot = Fsdb({"-0"}, scratch_.Path("as-root.db"));
  ASSERT_EQ(asRoot.exitStatus, 0) << asRoot.err;
  EXPECT_EQ(asRoot.err.find("who runs fwpkg"), std::string::npos) << asRoot.err;
}

TEST_F(FsdbTest, EveryDirectoryComesAfterItsParent) {
  // Names that sort differently as whole paths and as components.
  for (const char* dir : {"/n", "/n/a", "/n/a-b", "/n/a/z", "/n/a/z/deep", "/n/a.b", "/n/A"}) {
    testing::MakeDirectory(root_ + dir);
  }
  ASSERT_EQ(Fsdb({"-0"}, db_).exitStatus, 0);
  std::set<std::string> seen;
  for (const auto& dir : ReadDatabase(db_).dirs) {
    // The parent is the text before the last slash: /n/a/z for /n/a/z/deep, and empty for a
    // top-level directory, which needs no row before it. As '-' and '.' sort before '/', sorting
    // whole paths would put /n/a-b ahead of /n/a/z, inside the subtree of /n/a.
    std::string parent = dir.path.substr(0, dir.path.rfind('/'));
    if (!parent.empty()) {
      EXPECT_TRUE(seen.count(parent)) << dir.path << " before " << parent;
    }
    seen.insert(dir.path);
  }
  // The set counts distinct paths, so a row stored twice cannot make up for one of the seven new
  // directories missing.
  EXPECT_EQ(seen.size(), tree_.dirs.size() + 7);
}

TEST_F(FsdbTest, EachTableHasAnIndexOnPath) {
  ASSERT_EQ(Fsdb({"-0"}, db_).exitStatus, 0);
  Database db = ReadDatabase(db_);
  ASSERT_EQ(db.indexes.size(), 3u);
  EXPECT_EQ(db.indexes[0].table + "(" + db.indexes[0].column + ")", "dirs(path)");
  EXPECT_EQ(db.indexes[1].table + "(" + db.indexes[1].column + ")", "files(path)");
  EXPECT_EQ(db.indexes[2].table + "(" + db.indexes[2].column + ")", "links(path)");
  // Text paths in rowid tables: the repair pass can map its items by rowid.
  EXPECT_EQ(db.columnTypes,
            (std::vector<std::string>{"dirs.path TEXT", "dirs.perm INTEGER", "dirs.uid INTEGER",
                                      "dirs.gid INTEGER", "files.path TEXT", "files.perm INTEGER",
                                      "files.sha1sum TEXT", "files.size INTEGER",
                                      "files.uid INTEGER", "files.gid INTEGER", "files.file BLOB",
                                      "links.path TEXT", "links.target TEXT", "links.uid INTEGER",
                                      "links.gid INTEGER"}));
}

TEST_F(FsdbTest, PresetsWhoseDecoderExceedsTheBoardLimitAreRefused) {
  struct Case {
    std::vector<std::string> options;
    std::string preset;
    std::string needed;
  };
  // What liblzma says the decoder of a preset needs (a little less on 32-bit).
  auto needed = [](uint32_t preset) {
    lzma_options_lzma options;
    // lzma_lzma_preset returns true when it does not support the preset, so false means success.
    EXPECT_FALSE(lzma_lzma_preset(&options, preset));
    // liblzma reads the chain up to the LZMA_VLI_UNKNOWN entry, so the array must end with it.
    lzma_filter filters[] = {{LZMA_FILTER_LZMA2, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
    return std::to_string(lzma_raw_decoder_memusage(filters));
  };
  const Case cases[] = {
      {{"-7"}, "7", needed(7)},
      {{"-8"}, "8", needed(8)},
      {{"-9"}, "9", needed(9)},
      {{"-7", "-e"}, "7e", needed(7 | LZMA_PRESET_EXTREME)},
      {{"--extreme", "-9"}, "9e", needed(9 | LZMA_PRESET_EXTREME)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.preset);
    RunResult result = Fsdb(c.options, db_);
    // Status 2 stands for a refused command line, as in BadCommandLines; failures while reading
    // the tree give 1.
    EXPECT_EQ(result.exitStatus, 2);
    // The dictionary doubles with each preset from 7 on: the shift by 0, 1 or 2 gives 16, 32 or 64
    // MiB, and only the first character counts, so "7e" is taken as 7. Preset 7 is already refused
    // because its dictionary alone fills the limit and the decoder needs some memory besides.
    EXPECT_EQ(FirstLine(result.err),
              "fwpkg fsdb: xz preset " + c.preset + " needs " + c.needed +
                  " bytes of decoder memory (dictionary " +
                  std::to_string(16777216 << (c.preset[0] - '7') >> 20) +
                  " MiB), more than the board's decoder limit of 16777216 bytes (16 MiB); use "
                  "preset 6 or lower");
    // The refusal must leave neither a database nor a temporary behind.
    EXPECT_FALSE(Exists(db_));
    EXPECT_TRUE(HiddenNames(scratch_.Root()).empty());
  }
}

TEST_F(FsdbTest, PresetsThatFitDecodeWithinTheLimit) {
  // The first element names its type because a bare list of brace lists gives the loop nothing to
  // deduce from. "-1e" has the digit and the letter bundled in one argument.
  for (std::vector<std::string> options :
       {std::vector<std::string>{"-0"}, {"-3"}, {"-6"}, {"-6", "-e"}, {"-1e"}}) {
    SCOPED_TRACE(options[0]);
    // Each pass writes to the same path, so this also relies on a successful run replacing an
    // older database.
    ASSERT_EQ(Fsdb(options, db_).exitStatus, 0);
    const std::vector<testing::FileRow> files = ReadDatabase(db_).files;
    ASSERT_EQ(files.size(), tree_.files.size());
    for (const auto& row : files) {
      std::string decoded;
      int code = 0;
      EXPECT_TRUE(DecodeXz(row.content, kBoardMemoryLimit, &decoded, &code)) << row.path;
      // Checked against the row's own digest, which RowsHoldTheTreeInWalkOrder compares with the
      // source content.
      EXPECT_EQ(testing::Sha1Hex(decoded), row.sha1sum) << row.path;
    }
  }
}

// The database holds the same bytes whatever the number of threads.
TEST_F(FsdbTest, SameTreeGivesTheSameBytes) {
  const std::string reference = scratch_.Path("j1.db");
  ASSERT_EQ(Fsdb({"-0", "-j", "1"}, reference).exitStatus, 0);
  for (std::vector<std::string> options : {std::vector<std::string>{"-0", "-j", "4"},
                                           {"-0", "--jobs=3"}, {"-0", "-j", "1"}}) {
    SCOPED_TRACE(options.back());
    const std::string other = scratch_.Path("other.db");
    ASSERT_EQ(Fsdb(options, other).exitStatus, 0);
    // The last pass repeats the options of the reference, so it checks that two like runs agree,
    // with nothing such as the time of the run getting into the file.
    EXPECT_TRUE(ReadFile(other) == ReadFile(reference));
  }
}

// At -0 a block holds 1 MiB, so the 3 MiB file is three blocks of one stream.
TEST_F(FsdbTest, LargeFilesAreOneStreamOfSeveralBlocks) {
  ASSERT_EQ(Fsdb({"-0"}, db_).exitStatus, 0);
  const std::vector<testing::FileRow> files = ReadDatabase(db_).files;
  ASSERT_EQ(files.size(), tree_.files.size());
  for (const auto& row : files) {
    SCOPED_TRACE(row.path);
    testing::XzLayout layout;
    ASSERT_TRUE(testing::ReadXzLayout(row.content, &layout));
    // Decoding alone would not show this, because DecodeXz also accepts several streams one after
    // another.
    EXPECT_EQ(layout.streams, 1u);
    EXPECT_EQ(layout.check, LZMA_CHECK_CRC64);
    // Rounds up to whole MiB: 3 MiB gives (3145728 + 1048575) >> 20 = 3, and a single byte gives
    // 1. An empty file is a stream without blocks.
    size_t expectedBlocks = row.size == 0 ? 0 : (static_cast<size_t>(row.size) + (1 << 20) - 1) >> 20;
    EXPECT_EQ(layout.blocks, expectedBlocks);
  }
}

// Preset 6 has an 8 MiB dictionary; a small file needs only a small one.
TEST_F(FsdbTest, SmallFilesDecodeWithLittleMemory) {
  ASSERT_EQ(Fsdb({}, db_).exitStatus, 0);
  const std::vector<testing::FileRow> files = ReadDatabase(db_).files;
  ASSERT_EQ(files.size(), tree_.files.size());
  for (const auto& row : files) {
    // Larger files may rightly need a larger dictionary than the limit below allows.
    if (row.size > 65536) continue;
    std::string decoded;
    int code = 0;
    // The limit is 1 MiB, so a stream that declared the preset's full 8 MiB dictionary would fail
    // here, however short its content.
    EXPECT_TRUE(DecodeXz(row.content, 1 << 20, &decoded, &code)) << row.path << ": " << code;
  }
}

TEST_F(FsdbTest, PrefixGoesBeforeEveryStoredPath) {
  struct Case {
    const char* prefix;
    const char* config;
  };
  // Trailing slashes are dropped from the prefix, so "/" and the empty string both leave the paths
  // unchanged.
  for (const Case& c : {Case{"/mnt/new", "/mnt/new/etc/config"},
                        Case{"/mnt/new//", "/mnt/new/etc/config"}, Case{"/", "/etc/config"},
                        Case{"", "/etc/config"}}) {
    SCOPED_TRACE(c.prefix);
    ASSERT_EQ(Fsdb({"-0", "--prefix", c.prefix}, db_).exitStatus, 0);
    Database db = ReadDatabase(db_);
    ASSERT_EQ(db.files.size(), tree_.files.size());
    // The directories that make up the prefix, /mnt and /mnt/new, get no rows of their own.
    ASSERT_EQ(db.dirs.size(), tree_.dirs.size());
    ASSERT_EQ(db.links.size(), tree_.links.size());
    // Index 3 is the place of /etc/config among the files in walk order, which a prefix must not
    // change.
    EXPECT_EQ(db.files[3].path, c.config);
    // Cuts the 11 characters of "/etc/config" off the end, leaving "/mnt/new" or nothing: the
    // prefix in the form it should be stored.
    std::string prefix = std::string(c.config).substr(0, std::string(c.config).size() - 11);
    EXPECT_EQ(db.dirs[0].path, prefix + "/bin");
    EXPECT_EQ(db.links[0].path, prefix + "/bin/absolute");
    EXPECT_EQ(db.links[0].target, "/etc/config");  // targets stay as they are
  }
}

// A source that cannot be read ends the build without a database, and an
// older database under the same name stays as it was.
TEST_F(FsdbTest, FailureLeavesNoDatabase) {
  struct Case {
    const char* name;
    std::string path;
    std::string message;
  };
  const Case cases[] = {
      {"unreadable file", root_ + "/var/lib/data/medium",
       "fwpkg: " + root_ + "/var/lib/data/medium: cannot open: Permission denied"},
      {"unreadable directory", root_ + "/var/lib",
       "fwpkg: " + root_ + "/var/lib: cannot read directory: Permission denied"},
  };
  WriteFile(db_, "older database");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    struct stat st;
    // Keeps the mode so that it can be put back after the run.
    ASSERT_EQ(stat(c.path.c_str(), &st), 0);
    ASSERT_EQ(chmod(c.path.c_str(), 0), 0);
    RunResult result;
    ::testing::AssertionResult ran =
        testing::RunFwpkgWithoutFileAccess({"fsdb", root_, "-o", db_}, &result);
    // Restored before the assertion, which would leave the test at once: the next case needs a
    // readable tree, and so does the removal of the scratch directory. The mask drops the file
    // type bits from st_mode.
    chmod(c.path.c_str(), st.st_mode & 07777);
    ASSERT_TRUE(ran);
    EXPECT_EQ(result.exitStatus, 1);
    // Only the last line is compared, so notices printed before the error do not matter.
    EXPECT_EQ(LastLine(result.err), c.message);
    EXPECT_EQ(ReadFile(db_), "older database");
    EXPECT_TRUE(HiddenNames(scratch_.Root()).empty());
  }
}

TEST_F(FsdbTest, FilesOf4GiBAreRefused) {
  const std::string huge = root_ + "/var/huge";
  // One byte more than a 32-bit size can hold. The shift is done in off_t because shifting a plain
  // int by 32 is undefined; the file is sparse, so it takes no such space on disk.
  testing::MakeSparseFile(huge, off_t(1) << 32);
  RunResult result = Fsdb({}, db_);
  EXPECT_EQ(result.exitStatus, 1);
  EXPECT_EQ(LastLine(result.err),
            "fwpkg: " + huge +
                ": 4294967296 bytes is too large: the board reads file sizes as 32-bit numbers "
                "(at most 4294967295 bytes)");
  EXPECT_FALSE(Exists(db_));
}

TEST_F(FsdbTest, BadCommandLines) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string firstLine;
  };
  const std::string missing = scratch_.Path("missing");
  const std::string plain = root_ + "/etc/config";
  // Status 2 goes with mistakes in the command line itself, under the prefix "fwpkg fsdb:". Status
  // 1 goes with a well-formed command whose root cannot be used, under "fwpkg:".
  const Case cases[] = {
      {{"fsdb", root_}, 2, "fwpkg fsdb: no output given (-o FILE)"},
      {{"fsdb", "-o", db_}, 2, "fwpkg fsdb: no root filesystem given"},
      {{"fsdb", root_, root_, "-o", db_}, 2, "fwpkg fsdb: more than one root filesystem given"},
      {{"fsdb", root_, "-o", db_, "-j", "0"}, 2, "fwpkg fsdb: invalid number of jobs '0' (1 to 1024)"},
      {{"fsdb", root_, "-o", db_, "-j", "many"}, 2,
       "fwpkg fsdb: invalid number of jobs 'many' (1 to 1024)"},
      {{"fsdb", root_, "-o", db_, "--fast"}, 2,
       "fwpkg fsdb: unknown option or missing argument: '--fast'"},
      {{"fsdb", missing, "-o", db_}, 1, "fwpkg: " + missing + ": cannot open: No such file or directory"},
      {{"fsdb", plain, "-o", db_}, 1, "fwpkg: " + plain + ": not a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.firstLine);
    RunResult result = RunFwpkg(c.args);
    EXPECT_EQ(result.exitStatus, c.status);
    ASSERT_FALSE(result.err.empty());
    // Only the first line is fixed, so the program may print further help after it.
    EXPECT_EQ(FirstLine(result.err), c.firstLine);
    EXPECT_FALSE(Exists(db_));
  }
}

TEST_F(FsdbTest, InterruptedBuildLeavesNothingBehind) {
  // Long enough to be caught in the middle: 8 MiB of noise on one thread.
  testing::WriteFileMode(root_ + "/var/noise", testing::PseudoRandom(8 << 20, 9), 0644);
  testing::FwpkgProcess fwpkg({"fsdb", root_, "-o", db_, "-j", "1"});
  // The hidden name shows that the build has begun. If fwpkg ends before one is seen, this fails,
  // so the test cannot pass without having interrupted anything.
  ASSERT_TRUE(fwpkg.RunsUntil([&] { return !HiddenNames(scratch_.Root()).empty(); },
                              "a temporary database appeared"));
  ASSERT_TRUE(fwpkg.Signal(SIGTERM));
  RunResult result = fwpkg.Wait();
  // fwpkg must die of the signal itself, not exit with a status, so that whoever started it can
  // tell it was interrupted; the temporary has to be gone by then.
  EXPECT_EQ(result.signal, SIGTERM);
  EXPECT_FALSE(Exists(db_));
  EXPECT_TRUE(HiddenNames(scratch_.Root()).empty());
}

TEST_F(FsdbTest, ProgressOnATerminalIsClearedAtTheEnd) {
  std::string terminal;
  RunResult result = testing::RunFwpkgOnTerminal({"fsdb", root_, "-o", db_, "-0"}, &terminal);
  ASSERT_EQ(result.exitStatus, 0) << terminal;
  EXPECT_NE(terminal.find("\rfwpkg fsdb: "), std::string::npos) << terminal;
  EXPECT_NE(terminal.find(" files, "), std::string::npos) << terminal;
  // The total in the progress line is the sample tree's ten files.
  EXPECT_NE(terminal.find("/10 files, "), std::string::npos) << terminal;
  // A carriage return, then the terminal sequence that erases to the end of the line.
  const std::string clear = "\r\033[K";
  // Without this, a shorter output would make the unsigned subtraction below wrap around and
  // substr throw.
  ASSERT_GE(terminal.size(), clear.size());
  EXPECT_EQ(terminal.substr(terminal.size() - clear.size()), clear);
}

}  // namespace
}  // namespace norv::fwpkg
