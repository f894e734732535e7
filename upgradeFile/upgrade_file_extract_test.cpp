/*
 * Builds small packages, parses them, and checks what ExtractFile leaves on disk for its three
 * ways of writing a target. The fixture holds one parsed UpgradeFile, and many tests then alter
 * the package, the target path or a process limit before extracting. This works because the parse
 * keeps offsets and digests in memory, while an extraction opens the package again by its path.
 * Checks cover the result, the error text, the printed line and the files left behind.
 * Process-wide state such as the umask, captured output and the file size limit has to be put back
 * before the next step relies on it.
 */
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "fwpkg/package_builder.h"
#include "upgradeFile/upgrade_file.h"
#include "utils/test_files.h"
#include "utils/test_sandbox.h"
#include "utils/test_temp_dir.h"

namespace norv::upgradeFile {
namespace {

using norv::fwpkg::PackageBuilder;
using testutil::ModeOf;
using testutil::ReadFile;
using testutil::TempDir;
using testutil::WriteFile;

// 3000 bytes of the repeating alphabet, longer than the 1024-byte unit of the parse but within one
// 64 KiB read of the extraction. A partial copy can be compared with a prefix of it.
const std::string kBig = [] {
  std::string data;
  for (int i = 0; i < 3000; ++i) data += static_cast<char>('a' + i % 26);
  return data;
}();

// Parses a package of four entries with 5, 3000, 0 and 4 data bytes. With 128-byte headers and no
// padding, the data of entry 0 starts at 128 + 128 = 256 and that of entry 1 at 256 + 5 + 128 =
// 389.
class UpgradeFileExtractTest : public ::testing::Test {
 protected:
  void SetUp() override {
    package_ = scratch_ / "ud-package";
    PackageBuilder builder;
    builder.AddEntry("first").AddEntry(kBig).AddEntry("").AddEntry("last");
    WriteFile(package_, builder.Bytes());
    file_ = UpgradeFile(package_);
    ::testing::internal::CaptureStdout();
    // The result is held until the capture has ended, so that a failing assertion cannot return
    // with standard output still redirected.
    bool parsed = file_.ParseFile();
    ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(parsed) << file_.ErrorMessage();
    ASSERT_EQ(file_.InnerFiles().size(), 4u);
  }

  // Runs ExtractFile and returns its standard output.
  std::string Extract(unsigned int index, const std::string& target, bool* ok) {
    ::testing::internal::CaptureStdout();
    *ok = file_.ExtractFile(index, target);
    return ::testing::internal::GetCapturedStdout();
  }

  // Flips one byte of the package file in place.
  void FlipPackageByte(uint32_t offset) {
    // Flipping the same offset twice restores the package, since XOR with 1 undoes itself. The
    // length stays the same, so only a digest can reveal the change.
    std::string bytes = ReadFile(package_);
    bytes[offset] = static_cast<char>(bytes[offset] ^ 0x01);
    WriteFile(package_, bytes);
  }

  TempDir scratch_;
  std::string package_;
  // Opens package_ anew for an extraction, so a test can change, cut or remove the file after the
  // parse.
  UpgradeFile file_;
};

// Spells out the staging name rather than calling ReplacementStagingPath, so a change of the
// prefix shows up here: "/d/library" gives "/d/.upgrade-library". Without a slash, rfind gives
// npos, npos + 1 wraps to 0, and the prefix goes before the whole name.
std::string StagingPathOf(const std::string& target) {
  return target.substr(0, target.rfind('/') + 1) + ".upgrade-" + target.substr(target.rfind('/') + 1);
}

TEST_F(UpgradeFileExtractTest, WritesEachEntryInAnyOrder) {
  const struct {
    unsigned int index;
    // Entry 1 comes twice, so its second extraction has to empty and rewrite the file made by the
    // first. Entry 2 has no data, which leaves the copy loop unused and its digest covering header
    // bytes only.
    std::string data;
  } cases[] = {{3, "last"}, {1, kBig}, {0, "first"}, {2, ""}, {1, kBig}};
  for (const auto& c : cases) {
    const std::string target = scratch_ / ("out" + std::to_string(c.index));
    bool ok = false;
    std::string output = Extract(c.index, target, &ok);
    ASSERT_TRUE(ok) << file_.ErrorMessage();
    EXPECT_EQ(output, "Bytes to extract " + std::to_string(c.data.size()) + "\n");
    EXPECT_EQ(ReadFile(target), c.data);
  }
  // A successful extraction does not clear an earlier message, so an empty one here shows that
  // none of the five set it.
  EXPECT_EQ(file_.ErrorMessage(), "");
}

TEST_F(UpgradeFileExtractTest, IndexPastTheEntriesOpensNothing) {
  const std::string target = scratch_ / "never";
  bool ok = true;
  // Valid indexes are 0 to 3, so 4 is the first one refused. The size line is printed only once a
  // target is open, hence the empty output.
  EXPECT_EQ(Extract(4, target, &ok), "");
  EXPECT_FALSE(ok);
  EXPECT_EQ(file_.ErrorMessage(), "Invalid offset");
  EXPECT_NE(access(target.c_str(), F_OK), 0);

  // Without a parse there are no offsets, so even index 0 is refused although the package itself
  // exists.
  UpgradeFile unparsed(package_);
  EXPECT_FALSE(unparsed.ExtractFile(0, target));
  EXPECT_EQ(unparsed.ErrorMessage(), "Invalid offset");
}

TEST_F(UpgradeFileExtractTest, EntryCountBelowWhatTheCallerNeedsIsAnInvalidOffset) {
  EXPECT_TRUE(file_.CheckEntryCount(4));
  EXPECT_EQ(file_.ErrorMessage(), "");
  // The count is a minimum: 4 accepted entries satisfy a need for 4 but not for 5.
  EXPECT_FALSE(file_.CheckEntryCount(5));
  EXPECT_EQ(file_.ErrorMessage(), "Invalid offset");
}

TEST_F(UpgradeFileExtractTest, NewTargetGetsMode0755LessTheMask) {
  const struct {
    mode_t mask;
    // The file is requested with 0755, so an empty mask still gives 0755 and not 0777, while 077
    // strips group and others to leave 0700.
    unsigned int mode;
  } cases[] = {{022, 0755}, {077, 0700}, {0, 0755}};
  for (const auto& c : cases) {
    // A name for each mask (18, 63 and 0 in decimal) makes each target a new file; the mode passed
    // to open has no effect on an existing one.
    const std::string target = scratch_ / ("new" + std::to_string(c.mask));
    mode_t previous = umask(c.mask);
    bool ok = false;
    Extract(0, target, &ok);
    // The umask belongs to the whole process, so it is restored before an assertion can leave the
    // test.
    umask(previous);
    ASSERT_TRUE(ok) << file_.ErrorMessage();
    EXPECT_EQ(ModeOf(target), c.mode) << "mask " << c.mask;
  }
}

TEST_F(UpgradeFileExtractTest, ExistingTargetIsEmptiedAndKeepsItsMode) {
  const std::string target = scratch_ / "existing";
  // Entry 2 writes no bytes, so only the truncation at open can remove the old 10000. The old
  // content is longer than "first" too, so a leftover tail would show.
  for (unsigned int index : {0u, 2u}) {
    WriteFile(target, std::string(10000, 'z'));
    ASSERT_EQ(chmod(target.c_str(), 0640), 0);
    bool ok = false;
    Extract(index, target, &ok);
    ASSERT_TRUE(ok) << file_.ErrorMessage();
    EXPECT_EQ(ReadFile(target), index == 0 ? "first" : "");
    EXPECT_EQ(ModeOf(target), 0640u);
  }
}

TEST_F(UpgradeFileExtractTest, TargetFailures) {
  const std::string missingDir = scratch_ / "no/such/dir/target";
  const std::string link = scratch_ / "planted-link";
  const std::string victim = scratch_ / "victim";
  WriteFile(victim, "precious");
  ASSERT_EQ(symlink(victim.c_str(), link.c_str()), 0);
  const std::string dangling = scratch_ / "dangling-link";
  ASSERT_EQ(symlink((scratch_ / "would-be-created").c_str(), dangling.c_str()), 0);
  // Nobody reads this FIFO: waiting for a reader would block the upgrade.
  const std::string fifo = scratch_ / "planted-fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0666), 0);

  const struct {
    std::string target;
    // The open flags decide these texts: O_NOFOLLOW turns a link into ELOOP, and O_NONBLOCK turns
    // a FIFO without a reader into ENXIO instead of a wait. A directory cannot be opened for
    // writing.
    const char* systemText;
  } cases[] = {
      {missingDir, "No such file or directory"},
      // A link at the target is never followed, dangling or not.
      {link, "Too many levels of symbolic links"},
      {dangling, "Too many levels of symbolic links"},
      {scratch_.path(), "Is a directory"},
      {fifo, "No such device or address"},
  };
  for (const auto& c : cases) {
    bool ok = true;
    EXPECT_EQ(Extract(1, c.target, &ok), "") << c.target;
    EXPECT_FALSE(ok);
    EXPECT_EQ(file_.ErrorMessage(), "Couldn't open extraction file " + c.target +
                                        ": error: " + c.systemText);
  }
  EXPECT_EQ(ReadFile(victim), "precious");
  EXPECT_NE(access((scratch_ / "would-be-created").c_str(), F_OK), 0);
}

// A fresh target is a new file whatever stood at its path: the old entry
// is removed without following a link, and a descriptor someone kept open on
// an old file no longer leads to the target.
TEST_F(UpgradeFileExtractTest, FreshTargetIsANewFileWhateverStoodThere) {
  const std::string victim = scratch_ / "victim";
  WriteFile(victim, "precious");
  ASSERT_TRUE(testutil::MakeDirectory(scratch_ / "victim-dir"));
  WriteFile(scratch_ / "victim-dir/kept", "precious");
  const std::string target = scratch_ / "target";
  const struct {
    const char* name;
    // Puts the old entry at the target path, which must be free beforehand: mkfifo, for one, fails
    // on an existing name.
    std::function<void()> plant;
  } cases[] = {
      {"nothing", [] {}},
      {"a file of mode 0666", [&] {
         WriteFile(target, std::string(10000, 'z'));
         ASSERT_EQ(chmod(target.c_str(), 0666), 0);
       }},
      {"a link to a file", [&] { ASSERT_TRUE(testutil::MakeLink(victim, target)); }},
      {"a dangling link", [&] { ASSERT_TRUE(testutil::MakeLink(scratch_ / "would-be-created", target)); }},
      {"a FIFO", [&] { ASSERT_EQ(mkfifo(target.c_str(), 0666), 0); }},
      {"a link to a directory", [&] { ASSERT_TRUE(testutil::MakeLink(scratch_ / "victim-dir", target)); }},
      {"a directory with contents", [&] {
         // The two links inside lead outside the directory, so clearing it must remove the links
         // themselves; the victims are read again after the extraction.
         ASSERT_TRUE(testutil::MakeDirectory(target));
         ASSERT_TRUE(testutil::MakeDirectory(target + "/sub"));
         WriteFile(target + "/sub/file", "x");
         ASSERT_EQ(mkfifo((target + "/fifo").c_str(), 0666), 0);
         ASSERT_TRUE(testutil::MakeLink(victim, target + "/file-link"));
         ASSERT_TRUE(testutil::MakeLink(scratch_ / "victim-dir", target + "/dir-link"));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.plant();
    // Succeeds for the file, the FIFO and the directory; O_NONBLOCK keeps the FIFO from waiting
    // for a writer. With nothing there or a link, kept is -1. Holding the descriptor keeps the old
    // inode in use, so the new file cannot be given the same number and the comparison below means
    // something.
    int kept = open(target.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    struct stat before {};
    if (kept >= 0) {
      ASSERT_EQ(fstat(kept, &before), 0);
    }
    mode_t previous = umask(022);
    ::testing::internal::CaptureStdout();
    bool ok = file_.ExtractFile(1, target, TargetWrite::kFresh);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Bytes to extract 3000\n");
    umask(previous);
    ASSERT_TRUE(ok) << file_.ErrorMessage();
    struct stat after;
    ASSERT_EQ(lstat(target.c_str(), &after), 0);
    EXPECT_TRUE(S_ISREG(after.st_mode));
    EXPECT_EQ(after.st_mode & 07777, 0755u);
    EXPECT_EQ(after.st_nlink, 1u);
    if (kept >= 0) {
      EXPECT_NE(after.st_ino, before.st_ino) << "the old file was written";
      close(kept);
    }
    EXPECT_EQ(ReadFile(target), kBig);
    EXPECT_EQ(ReadFile(victim), "precious");
    EXPECT_EQ(ReadFile(scratch_ / "victim-dir/kept"), "precious");
    EXPECT_NE(access((scratch_ / "would-be-created").c_str(), F_OK), 0);
    // Frees the path for the next case to plant its own entry.
    ASSERT_EQ(unlink(target.c_str()), 0);
  }
}

// A fresh target whose path cannot be cleared is not written, and the
// message tells why; so is one whose entry changed after the parse.
TEST_F(UpgradeFileExtractTest, FreshTargetFailures) {
  const std::string missingDir = scratch_ / "no/such/dir/target";
  bool ok = true;
  ::testing::internal::CaptureStdout();
  // The parent directory is opened before anything is cleared, so a missing one is reported as a
  // failed open and not as a failed clearing.
  ok = file_.ExtractFile(1, missingDir, TargetWrite::kFresh);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_FALSE(ok);
  EXPECT_EQ(file_.ErrorMessage(),
            "Couldn't open extraction file " + missingDir + ": error: No such file or directory");

  // Changes data byte 100 of entry 1, which the parse has already accepted.
  FlipPackageByte(file_.Offsets()[1] + 100);
  const std::string changed = scratch_ / "changed";
  // The old file is removed before the copy starts, so after a digest mismatch neither its content
  // nor the new bytes remain. Only kReplace would keep "old".
  WriteFile(changed, "old");
  ::testing::internal::CaptureStdout();
  EXPECT_FALSE(file_.ExtractFile(1, changed, TargetWrite::kFresh));
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(file_.ErrorMessage(), "Internal file changed after verification");
  EXPECT_NE(access(changed.c_str(), F_OK), 0) << "the changed entry was left";
}

// A filesystem mounted at the target's path cannot be cleared.
TEST(UpgradeFileFreshTarget, AMountPointAtTheTargetStopsTheExtraction) {
  PackageBuilder builder;
  builder.AddEntry("data");
  sandbox::SandboxSetup setup;
  setup.files = {{"/package", builder.Bytes()}};
  setup.directories = {"/tmp/target"};
  sandbox::SandboxResult result = sandbox::RunInSandbox(setup, [] {
    // Mounting takes privileges, hence the sandbox. A mount point cannot be removed and gives
    // EBUSY; since only ENOENT is tolerated when clearing, the extraction stops before creating a
    // file.
    if (mount("tmpfs", "/tmp/target", "tmpfs", 0, nullptr) != 0) return std::string("cannot mount");
    UpgradeFile file("/package");
    bool extracted = file.ParseFile() && file.ExtractFile(0, "/tmp/target", TargetWrite::kFresh);
    return std::string(extracted ? "extracted" : file.ErrorMessage());
  });
  if (result.unsupported) GTEST_SKIP() << result.error;
  ASSERT_TRUE(result.ran) << result.error;
  EXPECT_EQ(result.report, "Couldn't clear extraction file /tmp/target: error: Device or resource busy");
}

// Files of this process may grow to `bytes` while it lives. The signal for
// going past is ignored, so the write fails with EFBIG instead.
class FileSizeLimit {
 public:
  // The signal is ignored before the limit is lowered, because the default action of SIGXFSZ ends
  // the process.
  explicit FileSizeLimit(rlim_t bytes) : previousHandler_(signal(SIGXFSZ, SIG_IGN)) {
    getrlimit(RLIMIT_FSIZE, &saved_);
    rlimit limited = saved_;
    // Only the soft limit is lowered. The hard limit stays, so the destructor can raise the soft
    // one again without privileges.
    limited.rlim_cur = bytes;
    active_ = previousHandler_ != SIG_ERR && setrlimit(RLIMIT_FSIZE, &limited) == 0;
  }
  ~FileSizeLimit() {
    // The limit goes back before the handler does; the other order would leave a moment in which a
    // write past the limit ends the process.
    setrlimit(RLIMIT_FSIZE, &saved_);
    if (previousHandler_ != SIG_ERR) signal(SIGXFSZ, previousHandler_);
  }
  // A copy would restore the limit and the handler a second time.
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;
  bool Active() const { return active_; }

 private:
  sighandler_t previousHandler_;
  rlimit saved_{};
  bool active_ = false;
};

TEST_F(UpgradeFileExtractTest, FailedWriteNamesTheTarget) {
  const std::string target = scratch_ / "limited";
  bool ok = true;
  std::string output;
  {
    // Entry 1 has 3000 bytes, so the write stops after 1000 and the next attempt fails with EFBIG.
    // The block ends the limit before the results are checked.
    FileSizeLimit limit(1000);
    ASSERT_TRUE(limit.Active());
    output = Extract(1, target, &ok);
  }
  EXPECT_FALSE(ok);
  EXPECT_EQ(output, "Bytes to extract 3000\n");
  EXPECT_EQ(file_.ErrorMessage(),
            "Couldn't write extraction file " + target + ": error: File too large");
  // An in-place target is unlinked only on a digest mismatch; after a failed write the bytes
  // already written stay.
  EXPECT_EQ(ReadFile(target), kBig.substr(0, 1000));
}

TEST_F(UpgradeFileExtractTest, UpgradeFileGoneAfterTheParse) {
  ASSERT_EQ(unlink(package_.c_str()), 0);
  bool ok = true;
  // The offsets in memory still accept index 0, so the failure comes from opening the package
  // again, before the target is touched.
  EXPECT_EQ(Extract(0, scratch_ / "t", &ok), "");
  EXPECT_FALSE(ok);
  EXPECT_EQ(file_.ErrorMessage(), "Couldn't open upgrade file " + package_ +
                                      ": error: No such file or directory");
}

TEST_F(UpgradeFileExtractTest, UpgradeFileCutAfterTheParseKeepsWhatWasWritten) {
  // Cut 1500 bytes into entry 1's data.
  ASSERT_EQ(truncate(package_.c_str(), file_.Offsets()[1] + 1500), 0);
  const std::string target = scratch_ / "partial";
  bool ok = true;
  // The first read returns the 1500 bytes left and they are written; the next returns 0, which
  // counts as a failed read and not as a changed entry, so the target is kept.
  std::string output = Extract(1, target, &ok);
  EXPECT_FALSE(ok);
  EXPECT_EQ(output, "Bytes to extract 3000\n");
  EXPECT_EQ(file_.ErrorMessage(), "Error reading internal file to extract");
  EXPECT_EQ(ReadFile(target), kBig.substr(0, 1500));
}

// An entry copied through several reads: whole when the file is whole; cut
// anywhere, the target keeps exactly the bytes before the cut and a changed
// byte anywhere keeps the entry from being installed.
TEST_F(UpgradeFileExtractTest, EntryLongerThanOneRead) {
  // 200000 bytes are three full reads of 65536 and one of 3392.
  std::string big(200000, '\0');
  // i * 131 alone repeats every 256 bytes, which would make the 64 KiB blocks identical and hide a
  // repeated or swapped one. The i / 977 term shifts them: byte 0 is 0, while byte 65536 is 67.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 131 + i / 977);
  PackageBuilder builder;
  builder.AddEntry("first").AddEntry(big);
  const std::string bytes = builder.Bytes();
  const std::string package = scratch_ / "ud-large";
  const std::string target = scratch_ / "large";
  WriteFile(package, bytes);
  {
    UpgradeFile file(package);
    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(file.ParseFile());
    EXPECT_TRUE(file.ExtractFile(1, target)) << file.ErrorMessage();
    ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(ReadFile(target) == big);
  }

  const uint32_t data = builder.EntryDataOffset(1);
  // The cuts lie at and around the ends of reads. At 0 the header is whole but no data follows, so
  // the target is left empty; at 65537 the second read brings a single byte.
  for (uint32_t cut : {0u, 1u, 65535u, 65536u, 65537u, 131072u, 150000u, 199999u}) {
    SCOPED_TRACE("cut " + std::to_string(cut));
    UpgradeFile file(package);
    // Restores the package that the previous round truncated, so that the parse succeeds again.
    // The target left by that round is emptied when it is opened.
    WriteFile(package, bytes);
    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(file.ParseFile());
    ::testing::internal::GetCapturedStdout();
    ASSERT_EQ(truncate(package.c_str(), data + cut), 0);
    ::testing::internal::CaptureStdout();
    EXPECT_FALSE(file.ExtractFile(1, target));
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Bytes to extract 200000\n");
    EXPECT_EQ(file.ErrorMessage(), "Error reading internal file to extract");
    EXPECT_TRUE(ReadFile(target) == big.substr(0, cut)) << ReadFile(target).size();
  }
  // The first and last bytes of the data, and the two on either side of the boundary between the
  // first and second reads.
  for (uint32_t at : {0u, 65535u, 65536u, 199999u}) {
    SCOPED_TRACE("changed byte " + std::to_string(at));
    UpgradeFile file(package);
    WriteFile(package, bytes);
    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(file.ParseFile());
    std::string changed = bytes;
    changed[data + at] = static_cast<char>(changed[data + at] ^ 0x10);
    // The length is unchanged, so the copy runs to its end and only the final digest check can
    // refuse it.
    WriteFile(package, changed);
    EXPECT_FALSE(file.ExtractFile(1, target));
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(file.ErrorMessage(), "Internal file changed after verification");
    EXPECT_NE(access(target.c_str(), F_OK), 0);
  }
}

// The digest is checked again while the entry is copied, over its header
// bytes 0 to 111 and its data: a byte changed in either after the parse
// keeps the entry from being installed.
TEST_F(UpgradeFileExtractTest, EntryChangedAfterTheParseIsNotInstalled) {
  // The data of entry 1 starts at 389, so its header starts at 261. The two offsets are 281,
  // inside the digested part of the header, and 261 + 128 + 2999 = 3388, the last data byte.
  const uint32_t header = file_.Offsets()[1] - 128;
  for (uint32_t at : {header + 20, header + 128 + 2999}) {
    FlipPackageByte(at);
    const std::string fresh = scratch_ / "fresh";
    bool ok = true;
    EXPECT_EQ(Extract(1, fresh, &ok), "Bytes to extract 3000\n");
    EXPECT_FALSE(ok);
    EXPECT_EQ(file_.ErrorMessage(), "Internal file changed after verification");
    EXPECT_NE(access(fresh.c_str(), F_OK), 0) << "in place: the target is removed";

    const std::string old = scratch_ / "old";
    WriteFile(old, "old content");
    ::testing::internal::CaptureStdout();
    EXPECT_FALSE(file_.ExtractFile(1, old, TargetWrite::kReplace));
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(file_.ErrorMessage(), "Internal file changed after verification");
    EXPECT_EQ(ReadFile(old), "old content") << "replaced: the old file stays";
    EXPECT_NE(access(StagingPathOf(old).c_str(), F_OK), 0);
    // Undoes the flip, so that the next round tests its own byte alone.
    FlipPackageByte(at);
  }
}

// The new content is renamed over the old file: it takes the old file's
// mode, and a staged file an interrupted run left is replaced.
TEST_F(UpgradeFileExtractTest, ReplacementKeepsTheOldModeAndLeavesNothingBeside) {
  const std::string target = scratch_ / "library";
  WriteFile(target, "old library");
  ASSERT_EQ(chmod(target.c_str(), 0640), 0);
  // The staging file is created with O_EXCL, so this leftover would make the open fail if it were
  // not unlinked first.
  WriteFile(StagingPathOf(target), "left by an interrupted run");
  struct stat before;
  ASSERT_EQ(stat(target.c_str(), &before), 0);

  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(file_.ExtractFile(1, target, TargetWrite::kReplace)) << file_.ErrorMessage();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Bytes to extract 3000\n");
  EXPECT_EQ(ReadFile(target), kBig);
  // Set with fchmod, which the umask does not affect; a mode taken from creation could not be
  // 0640.
  EXPECT_EQ(ModeOf(target), 0640u);
  struct stat after;
  ASSERT_EQ(stat(target.c_str(), &after), 0);
  // The staged file exists beside the old one until the rename, so the two have different inode
  // numbers.
  EXPECT_NE(after.st_ino, before.st_ino) << "written in place";
  EXPECT_NE(access(StagingPathOf(target).c_str(), F_OK), 0);

  const std::string fresh = scratch_ / "new-library";
  mode_t previous = umask(027);
  ::testing::internal::CaptureStdout();
  EXPECT_TRUE(file_.ExtractFile(3, fresh, TargetWrite::kReplace)) << file_.ErrorMessage();
  ::testing::internal::GetCapturedStdout();
  umask(previous);
  EXPECT_EQ(ReadFile(fresh), "last");
  // With no old file to take a mode from, the one from creation stays: 0755 less 027 is 0750.
  EXPECT_EQ(ModeOf(fresh), 0750u);
}

TEST_F(UpgradeFileExtractTest, FailedReplacementLeavesTheOldFile) {
  const std::string target = scratch_ / "library";
  WriteFile(target, "old library");
  bool ok = true;
  {
    FileSizeLimit limit(1000);
    ASSERT_TRUE(limit.Active());
    ::testing::internal::CaptureStdout();
    ok = file_.ExtractFile(1, target, TargetWrite::kReplace);
    ::testing::internal::GetCapturedStdout();
  }
  EXPECT_FALSE(ok);
  // The message names the staging file, since that is where the write failed. It is then unlinked
  // with its 1000 bytes, and the target was not opened for writing.
  EXPECT_EQ(file_.ErrorMessage(),
            "Couldn't write extraction file " + StagingPathOf(target) + ": error: File too large");
  EXPECT_EQ(ReadFile(target), "old library");
  EXPECT_NE(access(StagingPathOf(target).c_str(), F_OK), 0);

  const std::string inMissingDir = scratch_ / "none/library";
  EXPECT_FALSE(file_.ExtractFile(1, inMissingDir, TargetWrite::kReplace));
  EXPECT_EQ(file_.ErrorMessage(), "Couldn't open extraction file " + StagingPathOf(inMissingDir) +
                                      ": error: No such file or directory");
  // A directory at the target's place cannot be replaced by a file.
  ASSERT_EQ(mkdir((scratch_ / "directory").c_str(), 0755), 0);
  ::testing::internal::CaptureStdout();
  // The copy and its digest check succeed here and only the rename fails. A directory is not a
  // regular file, so its mode is not taken over before that.
  EXPECT_FALSE(file_.ExtractFile(0, scratch_ / "directory", TargetWrite::kReplace));
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(file_.ErrorMessage(), "Couldn't rename extraction file " + StagingPathOf(scratch_ / "directory") +
                                      " to " + (scratch_ / "directory") + ": error: Is a directory");
  // A failed rename also removes the staged file, so a complete copy is not left beside the
  // target.
  EXPECT_NE(access(StagingPathOf(scratch_ / "directory").c_str(), F_OK), 0);
}

}  // namespace
}  // namespace norv::upgradeFile
