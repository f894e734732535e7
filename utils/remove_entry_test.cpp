#include "utils/remove_entry.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "utils/test_files.h"
#include "utils/test_sandbox.h"
#include "utils/test_temp_dir.h"

namespace norv::upgrader::utils {
namespace {

using namespace testutil;

class RemoveEntryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fd = open(root.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
  }
  void TearDown() override {
    if (fd >= 0) close(fd);
  }

  TempDir root;
  int fd = -1;
};

TEST_F(RemoveEntryTest, ListsNamesWithoutDotsAndKeepsTheDescriptorUsable) {
  WriteFile(root / "a", "x");
  ASSERT_TRUE(MakeDirectory(root / "b"));
  ASSERT_TRUE(MakeLink("a", root / "c"));

  std::vector<std::string> names = ListEntryNames(fd);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "c"}));
  // A second listing through the same descriptor sees the same entries.
  EXPECT_EQ(ListEntryNames(fd).size(), 3u);
  EXPECT_TRUE(RemoveEntryAt(fd, "a"));
}

TEST_F(RemoveEntryTest, RemovesEachTypeOfEntry) {
  WriteFile(root / "file", "x");
  ASSERT_TRUE(MakeDirectory(root / "empty"));
  ASSERT_TRUE(MakeLink("/nonexistent", root / "dangling"));
  ASSERT_EQ(mkfifo((root / "fifo").c_str(), 0600), 0);
  ASSERT_TRUE(MakeDirectory(root / "tree"));
  ASSERT_TRUE(MakeDirectory(root / "tree/sub"));
  ASSERT_TRUE(MakeDirectory(root / "tree/sub/subsub"));
  WriteFile(root / "tree/sub/subsub/leaf", "x");
  WriteFile(root / "tree/.hidden", "x");

  for (const char* name : {"file", "empty", "dangling", "fifo", "tree"}) {
    EXPECT_TRUE(RemoveEntryAt(fd, name)) << name;
    EXPECT_FALSE(Exists(root / name)) << name;
  }
}

TEST_F(RemoveEntryTest, NeverFollowsALink) {
  TempDir elsewhere;
  ASSERT_TRUE(MakeDirectory(elsewhere / "dir"));
  WriteFile(elsewhere / "dir/precious", "keep");
  ASSERT_TRUE(MakeLink(elsewhere / "dir", root / "top-link"));
  ASSERT_TRUE(MakeDirectory(root / "tree"));
  ASSERT_TRUE(MakeLink(elsewhere / "dir", root / "tree/inner-link"));
  ASSERT_TRUE(MakeLink(elsewhere / "dir/precious", root / "tree/file-link"));

  EXPECT_TRUE(RemoveEntryAt(fd, "top-link"));
  EXPECT_TRUE(RemoveEntryAt(fd, "tree"));

  EXPECT_FALSE(Exists(root / "top-link"));
  EXPECT_FALSE(Exists(root / "tree"));
  EXPECT_TRUE(IsRealDirectory(elsewhere / "dir"));
  EXPECT_EQ(ReadFile(elsewhere / "dir/precious"), "keep");
}

TEST_F(RemoveEntryTest, MissingEntryIsAFailure) {
  errno = 0;
  EXPECT_FALSE(RemoveEntryAt(fd, "missing"));
  EXPECT_EQ(errno, ENOENT);
  EXPECT_FALSE(RemoveEntryAt(-1, "missing"));
}

// A filesystem mounted at the entry or below it stays, and errno tells why
// the entry did: the mount point is busy, the directory holding it not empty.
TEST(RemoveEntryMountTest, AMountPointStaysAndErrnoTellsWhy) {
  sandbox::SandboxSetup setup;
  setup.directories = {"/mounted", "/outer/inner"};
  setup.files = {{"/outer/file", "x"}};
  sandbox::SandboxResult result = sandbox::RunInSandbox(setup, [] {
    std::string report;
    for (const char* point : {"/mounted", "/outer/inner"}) {
      if (mount("tmpfs", point, "tmpfs", 0, nullptr) != 0) return std::string("cannot mount");
      WriteFile(std::string(point) + "/kept", "x");
    }
    int root = open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (const char* name : {"mounted", "outer"}) {
      errno = 0;
      bool removed = RemoveEntryAt(root, name);
      report += std::string(name) + (removed ? " removed " : " stayed ") + std::strerror(errno) + ";";
    }
    close(root);
    for (const char* path : {"/mounted/kept", "/outer/inner/kept", "/outer/file"}) {
      report += std::string(" ") + path + (Exists(path) ? " there" : " gone");
    }
    return report;
  });
  if (result.unsupported) GTEST_SKIP() << result.error;
  ASSERT_TRUE(result.ran) << result.error;
  EXPECT_EQ(result.report,
            "mounted stayed Device or resource busy;outer stayed Directory not empty;"
            " /mounted/kept there /outer/inner/kept there /outer/file gone");
}

}  // namespace
}  // namespace norv::upgrader::utils
