#include "validator/path_lookup.h"

#include <gtest/gtest.h>

#include "validator/test_support.h"
#include "validator/validator.h"

namespace norv::upgrader::internal {
namespace {

using validatortest::FsDatabase;
using validatortest::ReadFile;
using Paths = std::vector<std::string>;

// One database layout; byRowid is the answer UsesRowids must give after Prepare.
struct SchemaCase {
  const char* name;
  const char* schema;
  bool byRowid;
};

// Rowids are expected only where RowidMappingExact accepts the table. An untyped path has no
// affinity and compares unchanged, and an INTEGER PRIMARY KEY is itself the rowid. The refusals
// each have their own cause: a TEXT column named rowid hides the real one, NOCASE is not BINARY,
// NUMERIC may convert the bound text, and a view offers no column metadata. Each layout defines
// dirs, files and links.
const SchemaCase kSchemas[] = {
    {"plain table", validatortest::StandardSchema(), true},
    {"untyped columns",
     "CREATE TABLE dirs (path, perm); CREATE TABLE files (path, perm, sha1sum, size, file);"
     "CREATE TABLE links (path, target);",
     true},
    {"index on path",
     "CREATE TABLE dirs (path TEXT, perm INTEGER);"
     "CREATE TABLE files (path TEXT, perm INTEGER, sha1sum TEXT, size INTEGER, file BLOB);"
     "CREATE TABLE links (path TEXT, target TEXT);"
     "CREATE INDEX files_path ON files (path); CREATE INDEX links_path ON links (path);"
     "CREATE INDEX dirs_path ON dirs (path);",
     true},
    {"integer primary key",
     "CREATE TABLE dirs (id INTEGER PRIMARY KEY, path TEXT, perm INTEGER);"
     "CREATE TABLE files (id INTEGER PRIMARY KEY, path TEXT, perm INTEGER, sha1sum TEXT,"
     " size INTEGER, file BLOB);"
     "CREATE TABLE links (id INTEGER PRIMARY KEY, path TEXT, target TEXT);",
     true},
    {"a column called rowid",
     "CREATE TABLE dirs (rowid TEXT, path TEXT, perm INTEGER);"
     "CREATE TABLE files (rowid TEXT, path TEXT, perm INTEGER, sha1sum TEXT, size INTEGER,"
     " file BLOB);"
     "CREATE TABLE links (rowid TEXT, path TEXT, target TEXT);",
     false},
    {"path compared without case",
     "CREATE TABLE dirs (path TEXT COLLATE NOCASE, perm INTEGER);"
     "CREATE TABLE files (path TEXT COLLATE NOCASE, perm INTEGER, sha1sum TEXT, size INTEGER,"
     " file BLOB);"
     "CREATE TABLE links (path TEXT COLLATE NOCASE, target TEXT);",
     false},
    {"numeric path column",
     "CREATE TABLE dirs (path NUMERIC, perm INTEGER);"
     "CREATE TABLE files (path NUMERIC, perm INTEGER, sha1sum TEXT, size INTEGER, file BLOB);"
     "CREATE TABLE links (path NUMERIC, target TEXT);",
     false},
    {"views",
     "CREATE TABLE d (path TEXT, perm INTEGER); CREATE VIEW dirs AS SELECT * FROM d;"
     "CREATE TABLE f (path TEXT, perm INTEGER, sha1sum TEXT, size INTEGER, file BLOB);"
     "CREATE VIEW files AS SELECT * FROM f;"
     "CREATE TABLE l (path TEXT, target TEXT); CREATE VIEW links AS SELECT * FROM l;",
     false},
};

// Inserts through the base tables when the schema has views.
void Insert(FsDatabase& db, bool views, const std::string& path, const std::string& content) {
  if (!views) {
    db.AddFile(path, 0644, content);
    return;
  }
  // The name files is free only once the view is dropped, so the base table takes it after that
  // and gives it back at the end. A failed ASSERT returns from Insert alone; the calling test goes
  // on.
  ASSERT_TRUE(db.Exec("ALTER TABLE f RENAME TO files_base;"));
  ASSERT_TRUE(db.Exec("DROP VIEW files; ALTER TABLE files_base RENAME TO files;"));
  db.AddFile(path, 0644, content);
  ASSERT_TRUE(db.Exec("ALTER TABLE files RENAME TO f; CREATE VIEW files AS SELECT * FROM f;"));
}

class PathLookupSchemas : public validatortest::TreeTest,
                          public testing::WithParamInterface<SchemaCase> {};

// No rows are inserted, since the choice rests on the schema: scanning an empty table still ends
// with SQLITE_DONE, so MapRowids succeeds.
TEST_P(PathLookupSchemas, ChoosesRowidsOnlyWhenExact) {
  FsDatabase fresh(dir / "schema.db", GetParam().schema);
  std::vector<std::string> list = {Path("a"), Path("b")};
  WorkListPass pass(list);
  PathLookup lookup(fresh.Handle(), fsdb::FilePermission::kList);
  ASSERT_TRUE(lookup.Prepare(pass, ""));
  EXPECT_EQ(lookup.UsesRowids(), GetParam().byRowid);
}

// Every kind of table gives the repair the first row whose path equals the
// item, by the table's own comparison.
TEST_P(PathLookupSchemas, RepairUsesTheFirstMatchingRow) {
  // Both flags are found by the case's name, so renaming an entry in kSchemas must be followed
  // here, or the wrong expectation is used without notice.
  const bool views = std::string(GetParam().name) == "views";
  const bool noCase = std::string(GetParam().name) == "path compared without case";
  FsDatabase fresh(dir / "schema.db", GetParam().schema);
  // One transaction around all the inserts spares a commit for each; the renames done for views
  // take part in it too.
  ASSERT_TRUE(fresh.Exec("BEGIN;"));
  for (int i = 0; i < 50; ++i) {
    Insert(fresh, views, Path("other" + std::to_string(i)), "other");
  }
  // Insertion order matters: "Dup" gets a smaller rowid than either "dup", and "first" a smaller
  // one than "second". The expectations below depend on this order.
  Insert(fresh, views, Path("Dup"), "upper first");
  Insert(fresh, views, Path("dup"), "first");
  Insert(fresh, views, Path("dup"), "second");
  Insert(fresh, views, Path("single"), "single");
  ASSERT_TRUE(fresh.Exec("COMMIT;"));
  Validator validator(fresh.Handle(), false);
  validatortest::CaptureStdout([&] {
    // Validation has to run first, as it fills the list that RepairFiles works through.
    EXPECT_TRUE(validator.ValidateFiles());
    EXPECT_TRUE(validator.RepairFiles());
  });
  // A case-blind column makes "dup" find the row of "Dup" first.
  EXPECT_EQ(ReadFile(Path("dup")), noCase ? "upper first" : "first");
  EXPECT_EQ(ReadFile(Path("Dup")), "upper first");
  EXPECT_EQ(ReadFile(Path("single")), "single");
  EXPECT_EQ(ReadFile(Path("other7")), "other");
  // Both items of "dup" (one per row) are rewritten from the first row and
  // verified against that row's digest.
  EXPECT_TRUE(validator.FilesToReplace().empty());
}

INSTANTIATE_TEST_SUITE_P(Tables, PathLookupSchemas, testing::ValuesIn(kSchemas),
                         [](const testing::TestParamInfo<SchemaCase>& info) {
                           std::string name;
                           for (const char* c = info.param.name; *c; ++c) {
                             // Test names may hold only letters, digits and underscores, so "index
                             // on path" becomes "indexonpath". Names in kSchemas must stay
                             // distinct after this.
                             if (isalnum(static_cast<unsigned char>(*c))) name += *c;
                           }
                           return name;
                         });

// Such a table has no rowid to ask about, so the metadata query fails and Prepare keeps the
// statement by path, still returning true.
TEST(PathLookup, WithoutRowidTableIsLookedUpByPath) {
  testutil::TempDir dir;
  FsDatabase db(dir / "fs.db",
                "CREATE TABLE files (path TEXT PRIMARY KEY, perm INTEGER, sha1sum TEXT,"
                " size INTEGER, file BLOB) WITHOUT ROWID;");
  db.AddFile(dir / "a", 0640, "a");
  std::vector<std::string> list = {dir / "a", dir / "missing"};
  WorkListPass pass(list);
  PathLookup lookup(db.Handle(), fsdb::FilePermission::kList);
  ASSERT_TRUE(lookup.Prepare(pass, ""));
  EXPECT_FALSE(lookup.UsesRowids());
  ASSERT_TRUE(lookup.Find(pass, 0));
  EXPECT_EQ(sqlite3_column_int(lookup.Row(), 0), 0640);
  // The statement must be reset before the next Find can bind to it, which holds after a miss as
  // well as after a hit.
  lookup.Release();
  EXPECT_FALSE(lookup.Find(pass, 1));
  lookup.Release();
}

// An index on path that does not match its table (its root page is
// another table's index, in which /a is the row of /b) never decides which
// row a path gets: the table does, as the validation reads it.
TEST(PathLookup, AnIndexThatLiesAboutItsTableIsNotBelieved) {
  testutil::TempDir dir;
  FsDatabase db(dir / "fs.db",
                "CREATE TABLE files (path TEXT, perm INTEGER, sha1sum TEXT, size INTEGER, file BLOB);"
                "CREATE INDEX files_path ON files (path);"
                "CREATE TABLE decoy (path TEXT); CREATE INDEX decoy_path ON decoy (path);");
  db.AddFile("/a", 0600, "a");
  db.AddFile("/b", 0755, "b");
  ASSERT_TRUE(db.Exec("INSERT INTO decoy (rowid, path) VALUES (2, '/a'), (1, '/b');"
                      "PRAGMA writable_schema = ON;"
                      "UPDATE sqlite_master SET rootpage = (SELECT rootpage FROM sqlite_master"
                      "  WHERE name = 'decoy_path') WHERE name = 'files_path';"
                      "PRAGMA writable_schema = OFF;"));
  FsDatabase reopened(dir / "fs.db", nullptr);
  std::vector<std::string> list = {"/a", "/b"};
  WorkListPass pass(list);
  PathLookup lookup(reopened.Handle(), fsdb::FilePermission::kList);
  ASSERT_TRUE(lookup.Prepare(pass, ""));
  ASSERT_TRUE(lookup.UsesRowids());
  for (size_t index : {0u, 1u}) {
    ASSERT_TRUE(lookup.Find(pass, index));
    EXPECT_EQ(sqlite3_column_int(lookup.Row(), 0), index == 0 ? 0600 : 0755) << list[index];
    lookup.Release();
  }
}

TEST(PathLookup, ItemsOutsideThePrefixAreNotMapped) {
  testutil::TempDir dir;
  FsDatabase db(dir / "fs.db");
  db.AddFile("/x/a", 0600, "a");
  db.AddFile("/y/b", 0600, "b");
  std::vector<std::string> list = {"/x/a", "/y/b"};
  WorkListPass pass(list);
  PathLookup lookup(db.Handle(), fsdb::FilePermission::kList);
  ASSERT_TRUE(lookup.Prepare(pass, "/x/"));
  // This has to hold for the miss below to mean anything: a lookup by path would find "/y/b",
  // which does have a row. By rowid, its entry in rows_ keeps found = false because MapRowids
  // looked only for selected items. WalkListedRows skips such items before calling Find.
  ASSERT_TRUE(lookup.UsesRowids());
  EXPECT_TRUE(lookup.Find(pass, 0));
  lookup.Release();
  EXPECT_FALSE(lookup.Find(pass, 1));
  lookup.Release();
}

struct SelectCase {
  std::string path;
  std::string prefix;
  bool selected;
};

// The prefix is compared as bytes, not as a LIKE pattern, so the % in "/l%b/" does not match the
// underscore. "/lib" is shorter than its 13-byte prefix and compares unequal without reading past
// its end.
TEST(Selected, ByteForBytePrefix) {
  const SelectCase cases[] = {
      {"/lib/modules/a.ko", "/lib/modules/", true}, {"/lib/modulesX/a", "/lib/modules/", false},
      {"/LIB/modules/a", "/lib/modules/", false},   {"/lib/modules/", "/lib/modules/", true},
      {"/lib", "/lib/modules/", false},             {"/anything", "", true},
      {"/l_b/x", "/l%b/", false},
  };
  for (const SelectCase& c : cases) {
    EXPECT_EQ(Selected(c.path, c.prefix), c.selected) << c.path << " / " << c.prefix;
  }
}

// With no items even the empty prefix selects nothing, and RepairListedItems then returns true
// without preparing a lookup.
TEST(AnySelected, SomeItemCarriesThePrefix) {
  std::vector<std::string> list = {"/a/x", "/b/y"};
  std::vector<std::string> none;
  WorkListPass pass(list);
  WorkListPass empty(none);
  EXPECT_TRUE(AnySelected(pass, "/b/"));
  EXPECT_TRUE(AnySelected(pass, ""));
  EXPECT_FALSE(AnySelected(pass, "/c/"));
  EXPECT_FALSE(AnySelected(empty, ""));
}

TEST(WorkListPass, ErasesMarkedItemsKeepingOrder) {
  std::vector<std::string> list = {"a", "b", "c", "d", "e"};
  {
    // The inner scope matters: marked items are erased when the pass is destroyed, so the list is
    // compared only after the closing brace. Marking 0, 2 and 3 removes a, c and d. A pass without
    // marks leaves the list as it was.
    WorkListPass pass(list);
    ASSERT_EQ(pass.Size(), 5u);
    pass.MarkRepaired(0);
    pass.MarkRepaired(2);
    pass.MarkRepaired(3);
    EXPECT_EQ(pass.Item(3), "d");  // nothing moves during the pass
  }
  EXPECT_EQ(list, (std::vector<std::string>{"b", "e"}));
  { WorkListPass untouched(list); }
  EXPECT_EQ(list, (std::vector<std::string>{"b", "e"}));
}

}  // namespace
}  // namespace norv::upgrader::internal
