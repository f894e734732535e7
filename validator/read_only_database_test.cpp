#include "validator/read_only_database.h"

#include <sqlite3.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "validator/test_support.h"

namespace norv::upgrader::fsdb {
namespace {

using validatortest::FsDatabase;
using validatortest::ReadFile;

TEST(ImmutableUri, EscapesEverythingButThePlainBytesOfAPath) {
  const struct {
    std::string path, uri;
  } cases[] = {
      {"/tmp/filesystem.db", "file:///tmp/filesystem.db?immutable=1"},
      {"//tmp/a_b-c~d.db", "file:////tmp/a_b-c~d.db?immutable=1"},
      {"relative/fs.db", "file:relative/fs.db?immutable=1"},
      {"/a b/%?#&=+;:@", "file:///a%20b/%25%3F%23%26%3D%2B%3B%3A%40?immutable=1"},
      {std::string("/\xc3\xa9\x01\x7f", 5), "file:///%C3%A9%01%7F?immutable=1"},
  };
  for (const auto& c : cases) EXPECT_EQ(ImmutableUri(c.path), c.uri) << c.path;
}

class OpenImmutableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FsDatabase db(path_);
    db.AddDirectory("/signed", 0755);
  }
  // The paths of `dirs` as read through a connection; "!" and the error
  // when the query fails.
  static std::string Directories(sqlite3* db) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT path FROM dirs;", -1, &statement, nullptr) != SQLITE_OK) {
      return std::string("!") + sqlite3_errmsg(db);
    }
    std::string paths;
    while (sqlite3_step(statement) == SQLITE_ROW) {
      paths += reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)) + std::string(" ");
    }
    sqlite3_finalize(statement);
    return paths;
  }
  static std::string ReadImmutable(const std::string& path) {
    sqlite3* db = nullptr;
    int result = OpenImmutable(path, &db);
    std::string paths = result == SQLITE_OK ? Directories(db) : std::string("cannot open");
    sqlite3_close(db);
    return paths;
  }
  static std::string ReadAsUsual(const std::string& path) {
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    std::string paths = Directories(db);
    sqlite3_close(db);
    return paths;
  }

  testutil::TempDir dir_;
  std::string path_ = dir_ / "fs.db";
};

TEST_F(OpenImmutableTest, ReadsAPathOfAnyBytes) {
  const std::string odd = dir_ / "a b%20?x=1#y;z.db";
  ASSERT_EQ(link(path_.c_str(), odd.c_str()), 0);
  EXPECT_EQ(ReadImmutable(odd), "/signed ");
  EXPECT_EQ(ReadImmutable(dir_ / "missing.db"), "cannot open");
}

// A hot journal beside the database (the pages of a database with one more
// row) is neither played back nor removed; an ordinary open does both.
TEST_F(OpenImmutableTest, LeavesAHotJournalBesideItAlone) {
  const std::string evil = dir_ / "evil.db";
  ASSERT_TRUE(dir_.WriteFile("evil.db", ReadFile(path_)));
  {
    FsDatabase db(evil, nullptr);
    db.AddDirectory("/evil", 04755);
  }
  const std::string journal =
      validatortest::InterruptedTransactionJournal(evil, "DELETE FROM dirs WHERE path = '/evil';");
  ASSERT_TRUE(dir_.WriteFile("fs.db-journal", journal));

  EXPECT_EQ(ReadImmutable(path_), "/signed ");
  EXPECT_TRUE(ReadFile(path_ + "-journal") == journal);
  EXPECT_EQ(ReadAsUsual(path_), "/signed /evil ");
  EXPECT_NE(access((path_ + "-journal").c_str(), F_OK), 0);
}

// Nor is a WAL file read, and no shared-memory file is made for it.
TEST_F(OpenImmutableTest, LeavesAWalBesideItAlone) {
  const std::string copy = dir_ / "copy.db";
  ASSERT_TRUE(dir_.WriteFile("copy.db", ReadFile(path_)));
  const std::string wal =
      validatortest::UncheckpointedWal(copy, [](FsDatabase& db) { db.AddDirectory("/evil", 04755); });
  ASSERT_TRUE(dir_.WriteFile("fs.db-wal", wal));

  EXPECT_EQ(ReadImmutable(path_), "/signed ");
  EXPECT_TRUE(ReadFile(path_ + "-wal") == wal);
  EXPECT_NE(access((path_ + "-shm").c_str(), F_OK), 0);
  EXPECT_EQ(ReadAsUsual(path_), "/signed /evil ");
}

}  // namespace
}  // namespace norv::upgrader::fsdb
