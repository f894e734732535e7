#include "upgrader/remove_tree.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "utils/test_files.h"
#include "utils/test_temp_dir.h"

namespace norv::upgrader {
namespace {

using namespace testutil;

class ReplaceLinkWithDirectoryTest : public ::testing::Test {
 protected:
  TempDir root;
  // Initialised from root, so it must be declared after it.
  std::string log = root / "log";
};

TEST_F(ReplaceLinkWithDirectoryTest, LinkToADirectoryBecomesAnEmptyDirectory) {
  ASSERT_TRUE(MakeDirectory(root / "volatile"));
  WriteFile(root / "volatile/messages", "old");
  // The target is relative and resolves against the directory that holds the link, so it means
  // root's "volatile".
  ASSERT_TRUE(MakeLink("volatile", log));

  EXPECT_TRUE(ReplaceLinkWithDirectory(log));

  EXPECT_TRUE(IsRealDirectory(log));
  EXPECT_FALSE(Exists(log + "/messages"));
  EXPECT_EQ(ReadFile(root / "volatile/messages"), "old");
}

TEST_F(ReplaceLinkWithDirectoryTest, DanglingLinkBecomesADirectoryWithTheMaskApplied) {
  ASSERT_TRUE(MakeLink(root / "missing", log));
  // The mask turns mode 0777 into 0777 & ~027 = 0750. It belongs to the whole process, so it is
  // put back before the checks that could end the test early.
  mode_t previous = umask(027);

  EXPECT_TRUE(ReplaceLinkWithDirectory(log));
  umask(previous);

  struct stat status;
  ASSERT_EQ(lstat(log.c_str(), &status), 0);
  EXPECT_TRUE(S_ISDIR(status.st_mode));
  EXPECT_EQ(status.st_mode & 07777, 0750u);
  // A directory made through the link instead of in its place would have appeared here.
  EXPECT_FALSE(Exists(root / "missing"));
}

TEST_F(ReplaceLinkWithDirectoryTest, AnythingElseIsLeftAlone) {
  EXPECT_FALSE(ReplaceLinkWithDirectory(log));  // missing
  EXPECT_FALSE(Exists(log));

  ASSERT_TRUE(MakeDirectory(log));
  WriteFile(log + "/messages", "kept");
  EXPECT_FALSE(ReplaceLinkWithDirectory(log));
  EXPECT_EQ(ReadFile(log + "/messages"), "kept");

  WriteFile(root / "file", "kept");
  EXPECT_FALSE(ReplaceLinkWithDirectory(root / "file"));
  EXPECT_EQ(ReadFile(root / "file"), "kept");
}

}  // namespace
}  // namespace norv::upgrader
