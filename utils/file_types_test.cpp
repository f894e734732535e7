/*
 * Tests the path queries against real entries: a file, a directory, links to both, a dangling
 * link, a fifo and a missing name. The shared fixture creates them afresh for each test, and
 * tables then state what each query must answer. The case beyond 2038 does not use the fixture and
 * runs in the sandbox, because it depends on what the filesystem can store.
 */
#include "utils/file_types.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "utils/test_sandbox.h"
#include "utils/test_temp_dir.h"

namespace norv::upgrader::utils {
namespace {

using testutil::TempDir;

class FileTypesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The length and modes set here are relied on later: five bytes in the size test, and 0644 and
    // 0755 inside the decimal modes of the verbose test.
    ASSERT_TRUE(dir.WriteFile("file", "12345", 0644));
    ASSERT_TRUE(dir.MakeDirectory("dir", 0755));
    // The targets are relative, so they resolve inside the temporary directory that holds the
    // links.
    ASSERT_TRUE(dir.MakeLink("link-to-file", "file"));
    ASSERT_TRUE(dir.MakeLink("link-to-dir", "dir"));
    ASSERT_TRUE(dir.MakeLink("dangling", "no-such-target"));
    // A fifo is neither a regular file nor a directory, so it shows that the type tests do not
    // take "exists" for "is a file". The queries use stat and never open it, so nothing blocks
    // waiting for a writer.
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0644), 0);
  }
  TempDir dir;
};

// The flags are independent: a link to a file is expected to be both a file and a link, while a
// dangling link is a link alone.
struct TypeCase {
  const char* name;
  bool isDirectory;
  bool isFile;
  bool isLink;
};

TEST_F(FileTypesTest, TypeTestsFollowLinksExceptLinkExists) {
  const TypeCase cases[] = {
      {"file", false, true, false},
      {"dir", true, false, false},
      {"link-to-file", false, true, true},
      {"link-to-dir", true, false, true},
      {"dangling", false, false, true},
      {"fifo", false, false, false},
      {"missing", false, false, false},
  };
  for (const TypeCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir / c.name;
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(DirectoryExists(path), c.isDirectory);
    EXPECT_EQ(FileExists(path), c.isFile);
    EXPECT_EQ(LinkExists(path, false), c.isLink);
    // Without verbose LinkExists must print nothing, even for a missing path; the capture covers
    // the other two calls as well.
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  }
}

// In decimal, S_IFREG is 32768 and 0644 is 420, which gives 33188; S_IFDIR is 16384 and 0755 is
// 493, which gives 16877. A real link prints nothing, even a dangling one, as lstat does not need
// the target.
TEST_F(FileTypesTest, LinkExistsVerboseExplainsWhatItFound) {
  // The whole st_mode is printed in decimal: 33188 is S_IFREG | 0644 and
  // 16877 is S_IFDIR | 0755.
  const struct {
    const char* name;
    bool result;
    std::string output;
  } cases[] = {
      {"link-to-file", true, ""},
      {"dangling", true, ""},
      {"file", false, "Link " + dir / "file" + " has mode 33188\n"},
      {"dir", false, "Link " + dir / "dir" + " has mode 16877\n"},
      {"missing", false, "Unable to lstat " + dir / "missing" + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(LinkExists(dir / c.name, true), c.result);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.output);
  }
}

TEST_F(FileTypesTest, FileSizeOfRegularFilesOnly) {
  // 777 is a marker that no file here has as its size, so a value left unwritten can be told from
  // a real result.
  unsigned int size = 777;
  EXPECT_TRUE(FileSize(dir / "file", size));
  EXPECT_EQ(size, 5u);

  size = 777;
  EXPECT_TRUE(FileSize(dir / "link-to-file", size));
  EXPECT_EQ(size, 5u);

  // Zero is a valid size reported with success, so callers must go by the return value and not by
  // the number.
  ASSERT_TRUE(dir.WriteFile("empty", ""));
  EXPECT_TRUE(FileSize(dir / "empty", size));
  EXPECT_EQ(size, 0u);

  // A directory has a size in its stat record too, but the type check refuses it. The marker is
  // set again for each name to show that failure leaves the variable alone.
  for (const char* name : {"dir", "link-to-dir", "dangling", "fifo", "missing"}) {
    SCOPED_TRACE(name);
    size = 777;
    EXPECT_FALSE(FileSize(dir / name, size));
    EXPECT_EQ(size, 777u);
  }
}

// 4294967294 is the largest size that is still distinct from the saturated value. Cut to 32 bits,
// 4 GiB would read as 0 and 5 GiB as 1073741824, so large files would look small or empty.
TEST_F(FileTypesTest, FileSizeSaturatesAtFourGiB) {
  const struct {
    uint64_t length;
    unsigned int reported;
  } cases[] = {
      {4294967294ull, 4294967294u},
      {4294967295ull, 4294967295u},
      {4294967296ull, 4294967295u},
      {4294967296ull + 7, 4294967295u},  // would wrap to 7
      {5ull << 30, 4294967295u},
  };
  std::string path = dir / "sparse";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    // The same file serves all the cases: ftruncate sets its exact length without writing data, so
    // it stays sparse however large it looks.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, static_cast<off_t>(c.length)), 0);
    close(fd);
    unsigned int size = 0;
    EXPECT_TRUE(FileSize(path, size));
    EXPECT_EQ(size, c.reported);
  }
}

bool SetTimes(const std::string& path, time_t seconds, int flags = 0) {
  // The first entry is the access time and the second the modification time; both get the same
  // value.
  struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
  return utimensat(AT_FDCWD, path.c_str(), times, flags) == 0;
}

TEST_F(FileTypesTest, ModificationTimeOfAnyTypeFollowingLinks) {
  ASSERT_TRUE(SetTimes(dir / "file", 1234567890));
  ASSERT_TRUE(SetTimes(dir / "dir", 1000000000));
  // With AT_SYMLINK_NOFOLLOW the link itself gets a time of its own. If the query looked at the
  // link, it would answer 1500000000 instead of the file's 1234567890.
  ASSERT_TRUE(SetTimes(dir / "link-to-file", 1500000000, AT_SYMLINK_NOFOLLOW));
  EXPECT_EQ(FileModificationTime(dir / "file"), 1234567890);
  EXPECT_EQ(FileModificationTime(dir / "dir"), 1000000000);
  EXPECT_EQ(FileModificationTime(dir / "link-to-file"), 1234567890);
  EXPECT_EQ(FileModificationTime(dir / "missing"), 0);
  EXPECT_EQ(FileModificationTime(dir / "dangling"), 0);
}

// Not every filesystem stores such a time (ext4 with 128-byte inodes clamps
// it at 2038), so the file lives on the sandbox's tmpfs, which does.
TEST(FileModificationTimeTest, AfterTheYear2038) {
  // Larger than 2147483647, the most that a signed 32-bit time can hold.
  const time_t year2100 = static_cast<time_t>(4102444800ll);
  sandbox::SandboxSetup setup;
  setup.files = {{"/file", "12345"}};
  sandbox::SandboxResult result = sandbox::RunInSandbox(setup, [&] {
    // The callback can only hand back text, so a failure to set the time is reported as a message,
    // which then fails the comparison below.
    if (!SetTimes("/file", year2100)) return std::string("could not set the time");
    return std::to_string(FileModificationTime("/file"));
  });
  // A sandbox that is not supported skips the test, while one that is supported but did not run
  // fails it.
  if (result.unsupported) GTEST_SKIP() << result.error;
  ASSERT_TRUE(result.ran) << result.error;
  EXPECT_EQ(result.report, std::to_string(year2100));
}

}  // namespace
}  // namespace norv::upgrader::utils
