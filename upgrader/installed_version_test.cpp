#include "upgrader/installed_version.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "utils/test_files.h"
#include "utils/test_temp_dir.h"

namespace norv::upgrader {
namespace {

using upgradeFile::InstalledVersion;

class InstalledVersionTest : public ::testing::Test {
 protected:
  // The names in the scratch directory, which the record shares with
  // nothing but what a test puts there.
  size_t EntriesBeside() const {
    size_t count = 0;
    if (DIR* listing = opendir(scratch_.path().c_str())) {
      while (dirent* entry = readdir(listing)) {
        const std::string name = entry->d_name;
        count += name != "." && name != "..";
      }
      closedir(listing);
    }
    return count;
  }

  testutil::TempDir scratch_;
  std::string record_ = scratch_ / "installed-version";
};

TEST_F(InstalledVersionTest, AMissingRecordMeansNoVersionIsInstalled) {
  for (const std::string& path : {record_, scratch_ / "no-directory/installed-version"}) {
    InstalledVersion installed{true, 9};
    std::string cause;
    ASSERT_TRUE(ReadInstalledVersion(path, &installed, &cause)) << cause;
    EXPECT_FALSE(installed.recorded) << path;
  }
}

TEST_F(InstalledVersionTest, ARecordHoldsOneDecimalNumberAndALineEnd) {
  const struct {
    const char* text;
    uint64_t version;
  } cases[] = {{"0\n", 0}, {"7\n", 7}, {"0042\n", 42}, {"18446744073709551615\n", UINT64_MAX}};
  for (const auto& c : cases) {
    ASSERT_TRUE(scratch_.WriteFile("installed-version", c.text));
    InstalledVersion installed;
    std::string cause;
    ASSERT_TRUE(ReadInstalledVersion(record_, &installed, &cause)) << cause;
    EXPECT_TRUE(installed.recorded) << c.text;
    EXPECT_EQ(installed.version, c.version) << c.text;
  }
}

// A board that cannot tell its version refuses every package: each record
// it cannot read gives a cause of its own.
TEST_F(InstalledVersionTest, EveryOtherRecordIsRefusedWithWhatItIs) {
  const std::string good = scratch_ / "good";
  ASSERT_TRUE(scratch_.WriteFile("good", "3\n"));
  const struct {
    const char* name;
    std::function<bool()> make;
    std::string what;
  } cases[] = {
      {"a link to a good record", [&] { return scratch_.MakeLink("installed-version", good); }, "is a symbolic link"},
      {"a dangling link", [&] { return scratch_.MakeLink("installed-version", "missing"); }, "is a symbolic link"},
      {"a directory", [&] { return scratch_.MakeDirectory("installed-version"); }, "is a directory"},
      {"a FIFO", [&] { return mkfifo(record_.c_str(), 0644) == 0; }, "is not a regular file"},
      {"empty", [&] { return scratch_.WriteFile("installed-version", ""); }, "is empty"},
      {"garbage", [&] { return scratch_.WriteFile("installed-version", "garbage\n"); },
       "does not hold one decimal number and a line end"},
      {"no line end", [&] { return scratch_.WriteFile("installed-version", "3"); },
       "does not hold one decimal number and a line end"},
      {"a line end only", [&] { return scratch_.WriteFile("installed-version", "\n"); },
       "does not hold one decimal number and a line end"},
      {"two lines", [&] { return scratch_.WriteFile("installed-version", "3\n4\n"); },
       "does not hold one decimal number and a line end"},
      {"a blank before", [&] { return scratch_.WriteFile("installed-version", " 3\n"); },
       "does not hold one decimal number and a line end"},
      {"a sign", [&] { return scratch_.WriteFile("installed-version", "-1\n"); },
       "does not hold one decimal number and a line end"},
      {"a carriage return", [&] { return scratch_.WriteFile("installed-version", "3\r\n"); },
       "does not hold one decimal number and a line end"},
      {"a NUL", [&] { return scratch_.WriteFile("installed-version", std::string("3\n\0", 3)); },
       "does not hold one decimal number and a line end"},
      {"beyond 64 bits", [&] { return scratch_.WriteFile("installed-version", "18446744073709551616\n"); },
       "holds a number larger than 64 bits"},
      {"one byte too long", [&] { return scratch_.WriteFile("installed-version", "018446744073709551615\n"); },
       "is 22 bytes long, longer than any version"},
      {"4 GiB", [&] { return scratch_.WriteFile("installed-version", "") && truncate(record_.c_str(), 4ll << 30) == 0; },
       "is 4294967296 bytes long, longer than any version"},
  };
  for (const auto& c : cases) {
    std::remove(record_.c_str());
    rmdir(record_.c_str());
    ASSERT_TRUE(c.make()) << c.name;
    InstalledVersion installed;
    std::string cause;
    EXPECT_FALSE(ReadInstalledVersion(record_, &installed, &cause)) << c.name;
    EXPECT_EQ(cause, "installed version " + record_ + " " + c.what) << c.name;
  }

  // A file where its directory belongs.
  std::string cause;
  InstalledVersion installed;
  EXPECT_FALSE(ReadInstalledVersion(good + "/installed-version", &installed, &cause));
  EXPECT_EQ(cause, "installed version " + good + "/installed-version cannot be read: Not a directory");
}

TEST_F(InstalledVersionTest, AWrittenRecordReadsBackAndNothingIsLeftBesideIt) {
  for (uint64_t version : {uint64_t{5}, uint64_t{0}, UINT64_MAX}) {
    std::string cause;
    ASSERT_TRUE(WriteInstalledVersion(record_, version, &cause)) << cause;
    EXPECT_EQ(testutil::ReadFile(record_), std::to_string(version) + "\n");
    InstalledVersion installed;
    ASSERT_TRUE(ReadInstalledVersion(record_, &installed, &cause)) << cause;
    EXPECT_EQ(installed.version, version);
    EXPECT_EQ(EntriesBeside(), 1u);
  }
  struct stat status;
  ASSERT_EQ(stat(record_.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0644u & ~[] {
    const mode_t mask = umask(0);
    umask(mask);
    return mask;
  }());
}

// A staged record left by an interrupted run is replaced; a link at the
// record's name is replaced, and what it pointed to is left alone.
TEST_F(InstalledVersionTest, WritingReplacesALeftoverAndNeverFollowsALink) {
  ASSERT_TRUE(scratch_.WriteFile(".installed-version.new", "99"));
  ASSERT_TRUE(scratch_.WriteFile("elsewhere", "1\n"));
  ASSERT_TRUE(scratch_.MakeLink("installed-version", scratch_ / "elsewhere"));
  std::string cause;
  ASSERT_TRUE(WriteInstalledVersion(record_, 6, &cause)) << cause;
  EXPECT_EQ(testutil::ReadFile(record_), "6\n");
  EXPECT_EQ(testutil::ReadFile(scratch_ / "elsewhere"), "1\n");
  struct stat status;
  ASSERT_EQ(lstat(record_.c_str(), &status), 0);
  EXPECT_TRUE(S_ISREG(status.st_mode));
  EXPECT_EQ(EntriesBeside(), 2u);
}

TEST_F(InstalledVersionTest, AFailedWriteLeavesTheOldRecord) {
  ASSERT_TRUE(scratch_.WriteFile("installed-version", "4\n"));
  // The staging name cannot be created: a directory, not empty, holds it.
  ASSERT_TRUE(scratch_.MakeDirectory(".installed-version.new"));
  ASSERT_TRUE(scratch_.WriteFile(".installed-version.new/x", ""));
  std::string cause;
  EXPECT_FALSE(WriteInstalledVersion(record_, 6, &cause));
  EXPECT_EQ(cause, "cannot create " + scratch_ / ".installed-version.new" + ": File exists");
  EXPECT_EQ(testutil::ReadFile(record_), "4\n");

  EXPECT_FALSE(WriteInstalledVersion(scratch_ / "missing/installed-version", 6, &cause));
  EXPECT_EQ(cause, "cannot create " + scratch_ / "missing/.installed-version.new" + ": No such file or directory");
}

}  // namespace
}  // namespace norv::upgrader
