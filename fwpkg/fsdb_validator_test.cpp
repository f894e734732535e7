// The board's own validation pass reads a database from fwpkg fsdb: built
// with --prefix for the tree where it lies, the tree checks out clean, and
// every kind of damage lands in the right work list.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "fwpkg/fsdb_test_support.h"
#include "fwpkg/sample_tree.h"
#include "validator/validator.h"

namespace norv::fwpkg {
namespace {

using testing::RunFwpkg;
using testing::RunResult;
using testing::ScratchDirectory;
using Paths = std::vector<std::string>;

// Plain copies of the validator's results, so that they can be compared after the validator and
// its database handle are gone.
struct WorkLists {
  Paths missingDirectories;
  Paths directoryPermissions;
  Paths filesToReplace;
  Paths filePermissions;
  Paths linksToCreate;
  uint32_t itemsChecked = 0;
  uint32_t updatesRequired = 0;
};

class FsdbValidatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tree_ = testing::MakeSampleTree(root_, 1 << 20);
    // The prefix is the tree's own location, so the stored paths begin with root_. Without it the
    // validator would look for /bin/tool and the rest on the machine that runs the tests.
    RunResult result = RunFwpkg({"fsdb", root_, "--prefix", root_, "-1", "-o", db_});
    ASSERT_EQ(result.exitStatus, 0) << result.err;
  }

  WorkLists Validate() {
    WorkLists lists;
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open_v2(db_.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    {
      // The inner block ends the validator's life before sqlite3_close, which returns SQLITE_BUSY
      // and leaves the connection open while a statement on it is unfinalized.
      upgrader::Validator validator(db, false);
      EXPECT_TRUE(validator.ValidateDirectories());
      EXPECT_TRUE(validator.ValidateFiles());
      EXPECT_TRUE(validator.ValidateLinks());
      // The values are matched to WorkLists by position. The five lists share one type, so a
      // swapped pair would still compile and put paths in the wrong list.
      lists = {validator.MissingDirectories(), validator.DirectoryPermissions(),
               validator.FilesToReplace(),     validator.FilePermissions(),
               validator.LinksToCreate(),      validator.ItemsChecked(),
               validator.UpdatesRequired()};
    }
    sqlite3_close(db);
    return lists;
  }

  std::string Live(const std::string& path) const { return root_ + path; }

  // scratch_ has to stay ahead of root_ and db_, whose initializers call it; members are
  // initialized in the order of their declaration.
  ScratchDirectory scratch_;
  std::string root_ = scratch_.Path("root");
  std::string db_ = scratch_.Path("filesystem.db");
  testing::SampleTree tree_;
};

TEST_F(FsdbValidatorTest, TheTreeItWasBuiltFromChecksOutClean) {
  WorkLists lists = Validate();
  EXPECT_EQ(lists.itemsChecked, tree_.dirs.size() + tree_.files.size() + tree_.links.size());
  EXPECT_EQ(lists.updatesRequired, 0u);
  EXPECT_EQ(lists.missingDirectories, Paths{});
  EXPECT_EQ(lists.directoryPermissions, Paths{});
  EXPECT_EQ(lists.filesToReplace, Paths{});
  EXPECT_EQ(lists.filePermissions, Paths{});
  EXPECT_EQ(lists.linksToCreate, Paths{});
}

TEST_F(FsdbValidatorTest, DamageIsListed) {
  // Each damage and the work list it must land in.
  ASSERT_EQ(truncate(Live("/var/lib/data/medium").c_str(), 100), 0);       // content
  // The size does not change, so a comparison of sizes alone would miss this damage.
  testing::WriteFile(Live("/bin/tool"), "y");                               // same size
  ASSERT_EQ(unlink(Live("/etc/name with spaces").c_str()), 0);              // missing
  ASSERT_EQ(chmod(Live("/etc/empty").c_str(), 0600), 0);                    // file mode
  ASSERT_EQ(chmod(Live("/var/lib").c_str(), 0755), 0);                      // directory mode
  ASSERT_EQ(unlink(Live("/bin/relative").c_str()), 0);
  // The link exists again but points elsewhere, and it is expected in the same list as a link that
  // is gone.
  testing::MakeLink("../etc/other", Live("/bin/relative"));                 // link target
  ASSERT_EQ(unlink(Live("/dangling").c_str()), 0);                          // missing link

  WorkLists lists = Validate();
  // The lists come in path order, not in the order in which the damage was done above.
  EXPECT_EQ(lists.filesToReplace,
            (Paths{Live("/bin/tool"), Live("/etc/name with spaces"), Live("/var/lib/data/medium")}));
  EXPECT_EQ(lists.filePermissions, Paths{Live("/etc/empty")});
  EXPECT_EQ(lists.directoryPermissions, Paths{Live("/var/lib")});
  EXPECT_EQ(lists.linksToCreate, (Paths{Live("/bin/relative"), Live("/dangling")}));
  EXPECT_EQ(lists.missingDirectories, Paths{});
  // Three files, one file mode, one directory mode and two links make 7.
  EXPECT_EQ(lists.updatesRequired, 7u);
}

TEST_F(FsdbValidatorTest, MissingDirectoriesAreListedParentFirst) {
  // rmdir takes empty directories only, so the files go first and the child directory before its
  // parent.
  ASSERT_EQ(unlink(Live("/var/lib/data/large").c_str()), 0);
  ASSERT_EQ(unlink(Live("/var/lib/data/medium").c_str()), 0);
  ASSERT_EQ(rmdir(Live("/var/lib/data").c_str()), 0);
  ASSERT_EQ(rmdir(Live("/var/lib").c_str()), 0);
  WorkLists lists = Validate();
  // A parent has to come first for the directories to be created in list order.
  EXPECT_EQ(lists.missingDirectories, (Paths{Live("/var/lib"), Live("/var/lib/data")}));
  // Files below a missing directory are still listed on their own.
  EXPECT_EQ(lists.filesToReplace, (Paths{Live("/var/lib/data/large"), Live("/var/lib/data/medium")}));
}

}  // namespace
}  // namespace norv::fwpkg
