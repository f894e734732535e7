/*
 * Checks which package names count as stale, and that the removal deletes those entries and
 * nothing else. The time stamp and prefix functions are tested on plain values; one table of names
 * then serves both the name rule and a run on real entries. The remaining tests work in a
 * temporary root with a "tmp" directory to clean and an "outside" directory that links lead to.
 * They cover nested contents, links, subdirectories, directories that cannot be opened, and
 * removals that fail halfway.
 */
#include "upgrader/stale_packages.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <map>
#include <vector>

#include "utils/test_files.h"
#include "utils/test_temp_dir.h"

namespace norv::upgrader {
namespace {

using namespace testutil;

struct NameCase {
  const char* name;
  uint32_t timeStamp;
  bool stale;
};

// Within one time stamp each name may appear only once, because the directory test creates an
// entry for every non-empty name.
const NameCase kNameCases[] = {
    {"ud170", 170, false},
    {"ud170123", 170, false},
    {"ud169x", 170, false},
    {"ud171", 170, false},
    {"ud171.pkg", 170, false},
    {"ud", 170, true},
    {"udx", 170, true},
    {"ud168", 170, true},
    {"ud17", 170, true},       // a prefix of T is not T
    {"ud172", 170, true},
    {"ud0170", 170, true},     // no leading zeros
    {"Ud168", 170, false},     // not a package name at all
    {"uD168", 170, false},
    {"u", 170, false},
    {"xud168", 170, false},
    {"", 170, false},
    {"ud0", 0, false},
    {"ud1", 0, false},
    {"ud4294967295", 0, false},  // T-1 wraps to the largest value
    {"ud2", 0, true},
    {"ud4294967294", 0, true},
    {"ud4294967", 4294967, false},
    {"ud4294966", 4294967, false},
    {"ud4294968", 4294967, false},
    {"ud4294965", 4294967, true},
    {"ud4294967295", 4294967, false},  // begins with T
    {"ud0", 4294967295u, false},  // T+1 wraps to 0
    {"ud4294967294", 4294967295u, false},
    {"ud1", 4294967295u, true},
};

TEST(IsStalePackageNameTest, PrefixRuleWithNeighbours) {
  for (const NameCase& c : kNameCases) {
    EXPECT_EQ(IsStalePackageName(c.name, c.timeStamp), c.stale)
        << "name \"" << c.name << "\" T=" << c.timeStamp;
  }
}

TEST(KeptPackagePrefixesTest, WrapInUnsignedThirtyTwoBits) {
  using Prefixes = std::array<std::string, 3>;
  // Whole arrays are compared, so the order T, T-1, T+1 is part of what is checked.
  EXPECT_EQ(KeptPackagePrefixes(170), (Prefixes{"ud170", "ud169", "ud171"}));
  EXPECT_EQ(KeptPackagePrefixes(0), (Prefixes{"ud0", "ud4294967295", "ud1"}));
  EXPECT_EQ(KeptPackagePrefixes(4294967), (Prefixes{"ud4294967", "ud4294966", "ud4294968"}));
  EXPECT_EQ(KeptPackagePrefixes(4294967295u), (Prefixes{"ud4294967295", "ud4294967294", "ud0"}));
}

TEST(StalePackageTimeStampTest, ThousandsOfSecondsOfAThirtyTwoBitTime) {
  EXPECT_EQ(StalePackageTimeStamp(0), 0u);
  EXPECT_EQ(StalePackageTimeStamp(999), 0u);
  EXPECT_EQ(StalePackageTimeStamp(170000), 170u);
  // The division drops the remainder, so one stamp covers 1000 seconds: 170000 to 170999 all give
  // 170.
  EXPECT_EQ(StalePackageTimeStamp(170999), 170u);
  EXPECT_EQ(StalePackageTimeStamp(static_cast<time_t>(4294967295u)), 4294967u);
  // A 32-bit time_t cannot hold the next value. With a wider one, 4294967296 + 170000 is cut to
  // 170000 and gives 170.
  if (sizeof(time_t) > 4) {
    // After 2106 the seconds are first cut to 32 bits, then divided.
    EXPECT_EQ(StalePackageTimeStamp(static_cast<time_t>(4294967296LL + 170000)), 170u);
  }
}

class RemoveStalePackagesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(MakeDirectory(tmp)) << tmp;
    ASSERT_TRUE(MakeDirectory(outside)) << outside;
  }

  TempDir root;
  std::string tmp = root / "tmp";          // stands in for /tmp/
  std::string outside = root / "outside";  // a directory the removal must never reach
};

// Every name of the table, under each of its time stamps: a directory per
// time stamp holds one entry per name, files and directories in turn. (The
// empty name cannot be an entry.)
TEST_F(RemoveStalePackagesTest, RemovesExactlyTheStaleNamesOfTheTable) {
  // Grouped because one call of RemoveStalePackages works with a single time stamp. The pointers
  // refer to the constant table, which outlives the map.
  std::map<uint32_t, std::vector<const NameCase*>> byTimeStamp;
  for (const NameCase& c : kNameCases) {
    if (*c.name != '\0') byTimeStamp[c.timeStamp].push_back(&c);
  }
  for (const auto& [timeStamp, cases] : byTimeStamp) {
    SCOPED_TRACE("T=" + std::to_string(timeStamp));
    const std::string directory = root / ("at" + std::to_string(timeStamp));
    ASSERT_TRUE(MakeDirectory(directory));
    for (size_t i = 0; i < cases.size(); ++i) {
      const std::string path = directory + "/" + cases[i]->name;
      // Odd positions become directories with a file inside, so a removal that handled only files
      // or empty directories would fail here.
      if (i % 2 == 1) {
        ASSERT_TRUE(MakeDirectory(path)) << path;
        WriteFile(path + "/content", "x");
      } else {
        WriteFile(path, "x");
      }
    }

    // Passed with a trailing slash here and without one in the other tests, so both forms are
    // covered.
    RemoveStalePackages(directory + "/", timeStamp);

    for (size_t i = 0; i < cases.size(); ++i) {
      const std::string path = directory + "/" + cases[i]->name;
      // Checks both directions at once: a stale entry must be gone and a kept one must still be
      // there.
      EXPECT_EQ(Exists(path), !cases[i]->stale) << cases[i]->name;
      if (i % 2 == 1 && !cases[i]->stale) {
        EXPECT_TRUE(Exists(path + "/content")) << path;
      }
    }
  }
}

TEST_F(RemoveStalePackagesTest, RemovesDirectoriesWithAllTheirContents) {
  std::string package = tmp + "/ud168";
  ASSERT_TRUE(MakeDirectory(package));
  ASSERT_TRUE(MakeDirectory(package + "/a"));
  ASSERT_TRUE(MakeDirectory(package + "/a/b"));
  ASSERT_TRUE(MakeDirectory(package + "/empty"));
  WriteFile(package + "/a/b/deep", "x");
  WriteFile(package + "/top", "x");
  ASSERT_TRUE(MakeLink("/nonexistent", package + "/a/dangling"));
  // Opening a fifo for reading would block until a writer came, so the removal has to unlink it
  // without opening it.
  ASSERT_EQ(mkfifo((package + "/fifo").c_str(), 0600), 0);

  RemoveStalePackages(tmp, 170);

  EXPECT_FALSE(Exists(package));
}

TEST_F(RemoveStalePackagesTest, LinksAreRemovedAsLinksAndTheirTargetsStay) {
  // Its name is stale as well, so a removal that followed one of the links to "outside" would find
  // something to delete.
  ASSERT_TRUE(MakeDirectory(outside + "/ud168"));
  WriteFile(outside + "/ud168/precious", "keep me");
  WriteFile(outside + "/file", "keep me too");
  ASSERT_TRUE(MakeLink(outside, tmp + "/ud168"));                 // to a directory outside
  ASSERT_TRUE(MakeLink(outside + "/file", tmp + "/udfile"));      // to a file outside
  ASSERT_TRUE(MakeLink(outside + "/missing", tmp + "/uddangling"));
  // This directory is stale and is walked, so the link below it is met by the recursive removal
  // and not by the name check.
  ASSERT_TRUE(MakeDirectory(tmp + "/ud167"));                      // a link inside a removed directory
  ASSERT_TRUE(MakeLink(outside, tmp + "/ud167/out"));

  RemoveStalePackages(tmp, 170);

  EXPECT_FALSE(Exists(tmp + "/ud168"));
  EXPECT_FALSE(Exists(tmp + "/udfile"));
  EXPECT_FALSE(Exists(tmp + "/uddangling"));
  EXPECT_FALSE(Exists(tmp + "/ud167"));
  EXPECT_TRUE(IsRealDirectory(outside + "/ud168"));
  EXPECT_EQ(ReadFile(outside + "/ud168/precious"), "keep me");
  EXPECT_EQ(ReadFile(outside + "/file"), "keep me too");
}

TEST_F(RemoveStalePackagesTest, EntriesInSubDirectoriesAreUntouched) {
  ASSERT_TRUE(MakeDirectory(tmp + "/ramdisk"));
  WriteFile(tmp + "/ramdisk/ud168", "x");
  // "ud170" is kept for T = 170, and the names inside a kept directory are not examined, so the
  // stale-looking file in it stays.
  ASSERT_TRUE(MakeDirectory(tmp + "/ud170"));
  WriteFile(tmp + "/ud170/ud168", "x");

  RemoveStalePackages(tmp, 170);

  EXPECT_TRUE(Exists(tmp + "/ramdisk/ud168"));
  EXPECT_TRUE(Exists(tmp + "/ud170/ud168"));
}

TEST_F(RemoveStalePackagesTest, AMissingOrPlainDirectoryIsNoFailure) {
  RemoveStalePackages(root / "missing", 170);
  WriteFile(root / "plain", "x");
  // Opening a plain file as a directory fails, so the call returns before it lists or removes
  // anything.
  RemoveStalePackages(root / "plain", 170);
  EXPECT_EQ(ReadFile(root / "plain"), "x");
}

// Descriptor limit low enough that a deep directory cannot be walked to its
// bottom: those removals fail, and the run goes on with the other entries.
class DescriptorLimit {
 public:
  explicit DescriptorLimit(int spare) {
    getrlimit(RLIMIT_NOFILE, &saved_);
    // dup returns the lowest free descriptor number, and the limit is one above the highest number
    // allowed. With 3 free and 6 to spare the limit becomes 9, so 3 to 8 can still be opened.
    int lowestFree = dup(0);
    close(lowestFree);
    rlimit limited = saved_;
    // Only the soft limit is lowered; the hard limit stays, so the destructor can raise the soft
    // one again without privileges.
    limited.rlim_cur = static_cast<rlim_t>(lowestFree + spare);
    active_ = setrlimit(RLIMIT_NOFILE, &limited) == 0;
  }
  ~DescriptorLimit() { setrlimit(RLIMIT_NOFILE, &saved_); }
  bool Active() const { return active_; }

 private:
  rlimit saved_{};
  bool active_ = false;
};

TEST_F(RemoveStalePackagesTest, FailuresAreIgnoredAndTheRestIsRemoved) {
  std::string deep = tmp + "/ud168";
  ASSERT_TRUE(MakeDirectory(deep));
  std::string level = deep;
  // Each level of the walk keeps a descriptor open, and listing needs one more for its duplicate.
  // With six to spare, tmp, ud168 and three levels of "d" take five. The fourth "d" takes the
  // sixth, so its listing comes back empty, and removing it fails because it still holds an entry.
  // Twenty levels are therefore well beyond reach.
  for (int i = 0; i < 20; ++i) {
    level += "/d";
    ASSERT_TRUE(MakeDirectory(level));
  }
  WriteFile(level + "/bottom", "x");
  // These are stale too, and must go whether they are listed before or after the deep directory.
  for (const char* name : {"ud160", "ud161", "ud162"}) WriteFile(tmp + "/" + name, "x");

  {
    // The inner scope restores the limit before the checks and the second removal run.
    DescriptorLimit limit(6);
    // Without the lowered limit the deep directory would be removed completely, and the test would
    // not show a failure being ignored.
    ASSERT_TRUE(limit.Active());
    RemoveStalePackages(tmp, 170);
  }

  // The failed walk never reached the bottom, so the file there is still in place.
  EXPECT_TRUE(Exists(level + "/bottom"));
  EXPECT_FALSE(Exists(tmp + "/ud160"));
  EXPECT_FALSE(Exists(tmp + "/ud161"));
  EXPECT_FALSE(Exists(tmp + "/ud162"));

  RemoveStalePackages(tmp, 170);  // with descriptors to spare the rest goes too
  EXPECT_FALSE(Exists(deep));
}

}  // namespace
}  // namespace norv::upgrader
