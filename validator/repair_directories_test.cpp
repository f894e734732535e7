#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "utils/file_types.h"
#include "validator/test_support.h"
#include "validator/validator.h"

namespace norv::upgrader {
namespace {

using validatortest::CaptureStdout;
using validatortest::ModeOf;
using validatortest::ScopedUmask;
using Paths = std::vector<std::string>;
namespace fsdb = upgrader::fsdb;

class RepairDirectoriesTest : public validatortest::TreeTest {};

// Each with exactly its listed mode, whatever the file-creation mask.
TEST_F(RepairDirectoriesTest, CreatesMissingDirectoriesInListOrder) {
  ScopedUmask mask(027);
  db.AddDirectory(Path("a"), 0755);
  db.AddDirectory(Path("a/b"), 0777);
  db.AddDirectory(Path("a/b/c"), 0700);
  Validator validator(db.Handle(), true);
  ValidateAll(validator);
  ASSERT_EQ(validator.MissingDirectories().size(), 3u);
  std::string output = CaptureStdout([&] { EXPECT_TRUE(validator.RepairDirectories()); });
  EXPECT_EQ(output, "Created " + Path("a") + "\nCreated " + Path("a/b") + "\nCreated " +
                        Path("a/b/c") + "\n");
  EXPECT_TRUE(validator.MissingDirectories().empty());
  EXPECT_EQ(ModeOf(Path("a")), 0755u);
  EXPECT_EQ(ModeOf(Path("a/b")), 0777u);
  EXPECT_EQ(ModeOf(Path("a/b/c")), 0700u);
}

// A directory made without its listed mode stays listed, so the run cannot
// end as if it had it.
TEST_F(RepairDirectoriesTest, ADirectoryWithoutItsModeStaysListed) {
  db.AddDirectory(Path("typed"), 010755);  // no mode holds the type bits
  db.AddDirectory(Path("plain"), 0750);
  Validator validator(db.Handle(), false);
  ValidateAll(validator);
  std::string output = CaptureStdout([&] { EXPECT_TRUE(validator.RepairDirectories()); });
  EXPECT_EQ(output, "ERROR: Unable to set correct permissions for  " + Path("typed") + "\n");
  EXPECT_EQ(validator.MissingDirectories(), Paths{Path("typed")});
  EXPECT_TRUE(utils::DirectoryExists(Path("typed")));
  EXPECT_EQ(ModeOf(Path("plain")), 0750u);
}

// A directory whose parent comes later fails once and is not retried; a
// directory whose row left the table stays listed; the rest goes on.
TEST_F(RepairDirectoriesTest, FailuresStayListed) {
  db.AddDirectory(Path("p/child"), 0755);
  db.AddDirectory(Path("p"), 0755);
  db.AddDirectory(Path("gone"), 0755);
  db.AddDirectory(Path("q"), 0755);
  Validator validator(db.Handle(), false);
  ValidateAll(validator);
  // The path is already listed, so the repair looks it up, finds no row and prints nothing for it.
  ASSERT_TRUE(db.Exec("DELETE FROM dirs WHERE path LIKE '%gone';"));
  std::string output = CaptureStdout([&] { EXPECT_TRUE(validator.RepairDirectories()); });
  EXPECT_EQ(output, "ERROR: Unable to create " + Path("p/child") + "\n");
  EXPECT_EQ(validator.MissingDirectories(), (Paths{Path("p/child"), Path("gone")}));
  EXPECT_TRUE(utils::DirectoryExists(Path("p")));
  EXPECT_TRUE(utils::DirectoryExists(Path("q")));
  EXPECT_FALSE(utils::DirectoryExists(Path("gone")));
  // A second call works on what is still listed: now the parent exists.
  output = CaptureStdout([&] { EXPECT_TRUE(validator.RepairDirectories()); });
  // Success is silent with debug off, so p/child is created without a line.
  EXPECT_EQ(output, "");
  EXPECT_EQ(validator.MissingDirectories(), Paths{Path("gone")});
}

TEST_F(RepairDirectoriesTest, CorrectsPermissions) {
  ASSERT_TRUE(dir.MakeDirectory("root/a", 0700));
  ASSERT_TRUE(dir.MakeDirectory("root/b", 0777));
  db.AddDirectory(Path("a"), 0755);
  // One mode gains bits (0700 to 0755), the other loses them (0777 to 0750), so the bits must be
  // set exactly, not merely added.
  db.AddDirectory(Path("b"), 0750);
  Validator validator(db.Handle(), true);
  ValidateAll(validator);
  ASSERT_EQ(validator.DirectoryPermissions().size(), 2u);
  std::string output = CaptureStdout([&] { EXPECT_TRUE(validator.RepairDirectories()); });
  EXPECT_EQ(output, "Correctly repaired permissions on " + Path("a") +
                        "\nCorrectly repaired permissions on " + Path("b") + "\n");
  EXPECT_TRUE(validator.DirectoryPermissions().empty());
  EXPECT_EQ(ModeOf(Path("a")), 0755u);
  EXPECT_EQ(ModeOf(Path("b")), 0750u);
}

// Owners recorded: a new directory gets the row's owner (not the group of
// a set-group-id parent), an existing one its owner and then its bits.
TEST(RepairDirectoryOwners, CreatedAndCorrectedDirectoriesGetTheirOwners) {
  ScopedUmask mask(022);
  testutil::TempDir dir;
  ASSERT_TRUE(dir.MakeDirectory("root", 02775));
  ASSERT_EQ(chown((dir / "root").c_str(), 0, 50), 0);
  ASSERT_TRUE(dir.MakeDirectory("root/existing", 0700));
  validatortest::FsDatabase db(dir / "fs.db", validatortest::OwnedSchema());
  db.AddDirectory(dir / "root/new", 0755);
  db.AddDirectory(dir / "root/existing", 02775);
  db.AddDirectory(dir / "root/unowned", 0755);
  db.SetOwner(fsdb::kDirs, dir / "root/new", 0, 42);
  db.SetOwner(fsdb::kDirs, dir / "root/existing", 7, 42);
  Validator validator(db.Handle(), false);
  CaptureStdout([&] { ASSERT_TRUE(validator.ValidateDirectories()); });
  ASSERT_EQ(validator.MissingDirectories().size(), 2u);
  ASSERT_EQ(validator.DirectoryPermissions().size(), 1u);
  CaptureStdout([&] { EXPECT_TRUE(validator.RepairDirectories()); });
  EXPECT_TRUE(validator.MissingDirectories().empty());
  EXPECT_TRUE(validator.DirectoryPermissions().empty());
  struct stat st;
  ASSERT_EQ(stat((dir / "root/new").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_gid, 42u);
  ASSERT_EQ(stat((dir / "root/existing").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 7u);
  EXPECT_EQ(st.st_gid, 42u);
  EXPECT_EQ(st.st_mode & 07777, 02775u);
  ASSERT_EQ(stat((dir / "root/unowned").c_str(), &st), 0);
  EXPECT_EQ(st.st_gid, 50u);  // no owner recorded: as mkdir made it
}

TEST_F(RepairDirectoriesTest, PermissionsThatCannotBeSet) {
  ASSERT_TRUE(dir.MakeDirectory("root/vanishes", 0700));
  ASSERT_TRUE(dir.MakeDirectory("root/ok", 0700));
  db.AddDirectory(Path("vanishes"), 0755);
  db.AddDirectory(Path("ok"), 0755);
  Validator validator(db.Handle(), false);
  ValidateAll(validator);
  // Removed only after validation, so the path is listed for its bits and not as missing.
  ASSERT_EQ(rmdir(Path("vanishes").c_str()), 0);
  std::string output = CaptureStdout([&] { EXPECT_TRUE(validator.RepairDirectories()); });
  // Two lines for one item: the failure to set is not ELOOP, so SetItemPermissions still returns
  // true, and the check that follows fails as well.
  EXPECT_EQ(output, "Unable to repair permissions on " + Path("vanishes") +
                        "\nERROR: Unable to set correct permissions for  " + Path("vanishes") +
                        "\n");
  EXPECT_EQ(validator.DirectoryPermissions(), Paths{Path("vanishes")});
  EXPECT_EQ(ModeOf(Path("ok")), 0755u);
}

// A listed directory that is a link on the live system is never changed
// through: a link to a directory the database does not list (/var/tmp
// pointing to /tmp, say) is held by the validation, and an alias of a listed
// directory whose row wants other bits is left alone with them.
TEST_F(RepairDirectoriesTest, ALinkIsNeverFollowed) {
  ASSERT_TRUE(dir.MakeDirectory("shared", 01777));
  ASSERT_TRUE(dir.MakeLink("root/tmp-link", dir / "shared"));
  ASSERT_TRUE(dir.MakeDirectory("root/real", 0755));
  ASSERT_TRUE(dir.MakeLink("root/alias", "real"));
  ASSERT_TRUE(dir.MakeDirectory("root/plain", 0700));
  db.AddDirectory(Path("tmp-link"), 0755);
  db.AddDirectory(Path("real"), 0755);
  db.AddDirectory(Path("alias"), 0700);
  db.AddDirectory(Path("plain"), 0755);
  Validator validator(db.Handle(), true);
  ValidateAll(validator);
  ASSERT_EQ(validator.HeldItems(), Paths{Path("tmp-link")});
  ASSERT_EQ(validator.DirectoryPermissions(), (Paths{Path("alias"), Path("plain")}));
  std::string output = CaptureStdout([&] { EXPECT_TRUE(validator.RepairDirectories()); });
  EXPECT_EQ(output, "Unable to repair permissions on " + Path("alias") +
                        "\nCorrectly repaired permissions on " + Path("plain") + "\n");
  EXPECT_EQ(ModeOf(dir / "shared"), 01777u);
  EXPECT_EQ(ModeOf(Path("real")), 0755u);
  EXPECT_EQ(validator.DirectoryPermissions(), Paths{Path("alias")});
}

TEST_F(RepairDirectoriesTest, LookupThatCannotBePrepared) {
  db.AddDirectory(Path("a"), 0755);
  db.AddDirectory(Path("b"), 0755);
  Validator validator(db.Handle(), false);
  ValidateAll(validator);
  ASSERT_TRUE(db.Exec("DROP TABLE dirs;"));
  EXPECT_FALSE(validator.RepairDirectories());
  EXPECT_STREQ(sqlite3_errmsg(db.Handle()), "no such table: dirs");
  // The failed lookup comes before any item is handled, so the list keeps both paths in order.
  EXPECT_EQ(validator.MissingDirectories(), (Paths{Path("a"), Path("b")}));
}

// Nothing listed: nothing is prepared, so a missing table cannot fail it.
TEST_F(RepairDirectoriesTest, NothingListedNothingPrepared) {
  Validator validator(db.Handle(), false);
  ValidateAll(validator);
  ASSERT_TRUE(db.Exec("DROP TABLE dirs;"));
  // Creation and permission repair both look up rows in dirs, so true shows that neither prepared
  // its statement.
  EXPECT_TRUE(validator.RepairDirectories());
}

}  // namespace
}  // namespace norv::upgrader
