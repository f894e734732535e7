/*
 * Runs a Validator over small SQLite databases and a real directory tree, and checks what it finds
 * wrong in directories, files and links. A test puts rows in the tables, shapes the tree to agree
 * or disagree with them, runs the validating methods with stdout captured, then compares the
 * printed text, the lists and the counters. A Validator adds to its lists and counters on each
 * run, so table-driven tests make a new one for each case and reset the rows or the tree where the
 * case needs it. Later tests turn to unusable paths, broken schemas, a damaged page, prefix
 * patterns and the final report.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include "utils/test_temp_dir.h"
#include "validator/read_only_database.h"
#include "validator/test_support.h"
#include "validator/validator.h"

namespace norv::upgrader {
namespace {

using validatortest::CaptureStdout;
using validatortest::FsDatabase;
using validatortest::LogCapture;
using validatortest::LogRecord;
using validatortest::Sha1Hex;
using Paths = std::vector<std::string>;

// Adds nothing to its base; the tests reach the temporary directory, the database and the log
// capture through the inherited dir, db and log.
class ValidationTest : public validatortest::TreeTest {};

struct DirectoryCase {
  const char* name;
  // The mode the database row records, not the live one. The table writes most modes in decimal
  // because the debug text prints them so: 493 is 0755 and 448 is 0700.
  int perm;
  bool debug;
  // This list and the next are what the validator must hold afterwards; a path that is absent or
  // no directory goes here, one with wrong bits goes in the other.
  Paths missing;
  Paths permissions;
  std::string output;
};

TEST_F(ValidationTest, Directories) {
  ASSERT_TRUE(dir.MakeDirectory("root/d", 0755));
  ASSERT_TRUE(dir.WriteFile("root/file", "x"));
  const std::string d = Path("d");
  struct Row {
    std::string path;
    DirectoryCase c;
  };
  // The live directory stays at 0755 throughout, so only the row decides the outcome. With 448
  // recorded the debug text names 448 as expected and 493 as actual. 02755 lies above 0777, so its
  // set-id bit is compared too, and the directory lacks it.
  const Row rows[] = {
      {d, {"right bits", 493, true, {}, {}, ""}},
      {d, {"wrong bits", 448, false, {}, {d}, ""}},
      {d,
       {"wrong bits, debug", 448, true, {}, {d},
        "Expected permissions 448\nActual permissions 493\nIncorrect permissions for " + d +
            "\n"}},
      {d, {"set-id bits wanted, not there", 02755, false, {}, {d}, ""}},
      {Path("none"), {"missing", 493, false, {Path("none")}, {}, ""}},
      {Path("none"),
       {"missing, debug", 493, true, {Path("none")}, {}, Path("none") + " does not exist\n"}},
      {Path("file"), {"a regular file", 493, false, {Path("file")}, {}, ""}},
  };
  for (const Row& row : rows) {
    const DirectoryCase& c = row.c;
    SCOPED_TRACE(c.name);
    // Without this the rows of earlier cases would be checked again and the count of one item
    // below would fail.
    ASSERT_TRUE(db.Exec("DELETE FROM dirs;"));
    db.AddDirectory(row.path, c.perm);
    Validator validator(db.Handle(), c.debug);
    std::string output = CaptureStdout([&] { EXPECT_TRUE(validator.ValidateDirectories()); });
    EXPECT_EQ(output, c.output);
    EXPECT_EQ(validator.MissingDirectories(), c.missing);
    EXPECT_EQ(validator.DirectoryPermissions(), c.permissions);
    // An item counts as checked whether it is right, wrong or absent.
    EXPECT_EQ(validator.ItemsChecked(), 1u);
    EXPECT_EQ(validator.UpdatesRequired(), c.missing.size() + c.permissions.size());
  }
}

struct FileCase {
  const char* name;
  std::string content;  // of the live file; "<none>" for no file
  int perm;
  std::string sha1sum;
  // Wider than int because one case records 4294967280, which a 32-bit signed number cannot hold.
  int64_t size;
  bool debug;
  Paths replace;
  Paths permissions;
  // Bytes needed beyond what the live file already takes: the whole recorded size if there is no
  // file, the growth if there is one, and 0 if it shrinks.
  uint32_t space;
  std::string output;
};

TEST_F(ValidationTest, Files) {
  const std::string f = Path("f");
  const std::string none = "<none>";
  const std::string body(300, 'b');
  const std::string sum = Sha1Hex(body);
  // The same digest in capitals. Digests are compared as exact text, so a row holding this form
  // lists the file although its content is right.
  std::string upper = sum;
  for (char& c : upper) c = static_cast<char>(toupper(c));
  // The live body is 300 bytes. A row of 1000 bytes with another digest needs 1000 - 300 = 700
  // extra; one of 200 needs none and prints nothing outside debug mode. 4294967280 is 2^32 - 16,
  // which would turn into -16 if the size were read as signed. The wrong-bits rows record 0600,
  // 384 in decimal, against a live 0644, which is 420.
  const FileCase cases[] = {
      {"correct", body, 0644, sum, 300, true, {}, {}, 0, ""},
      {"missing", none, 0644, sum, 1000, false, {f}, {}, 1000, f + " requires 1000 bytes.\n"},
      {"missing, debug", none, 0644, sum, 1000, true, {f}, {}, 1000,
       f + " does not exist\n" + f + " requires 1000 bytes.\n"},
      {"grows", body, 0644, Sha1Hex("other"), 1000, false, {f}, {}, 700,
       f + " requires 700 extra bytes.\n"},
      {"grows, debug", body, 0644, Sha1Hex("other"), 1000, true, {f}, {}, 700,
       "Hash mismatch for " + f + "\n  Expected: " + Sha1Hex("other") + "\n  Local: " + sum +
           "\n" + f + " must be replaced\n" + f + " requires 700 extra bytes.\n"},
      {"shrinks", body, 0644, Sha1Hex("other"), 200, false, {f}, {}, 0, ""},
      {"same size", body, 0644, Sha1Hex("other"), 300, false, {f}, {}, 0, ""},
      {"upper-case digest", body, 0644, upper, 300, false, {f}, {}, 0, ""},
      {"wrong bits", body, 0600, sum, 300, false, {}, {f}, 0, ""},
      {"wrong bits, debug", body, 0600, sum, 300, true, {}, {f}, 0,
       "Expected permissions 384\nActual permissions 420\n" + f +
           "has the incorrect permissions\n"},
      {"size read as unsigned 32 bits", none, 0644, sum, 4294967280, false, {f}, {}, 4294967280u,
       f + " requires 4294967280 bytes.\n"},
  };
  for (const FileCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the file of the case before, so that the cases without a file really have none. The
    // result is ignored because there may be nothing to remove.
    unlink(f.c_str());
    if (c.content != none) {
      ASSERT_TRUE(dir.WriteFile("root/f", c.content, 0644));
    }
    ASSERT_TRUE(db.Exec("DELETE FROM files;"));
    // The stored payload does not match the digest, yet the correct case passes: validation
    // compares the live file with the digest and does not look at the payload.
    db.AddFileRow(f, c.perm, c.sha1sum, c.size, std::string("unused"));
    Validator validator(db.Handle(), c.debug);
    std::string output = CaptureStdout([&] { EXPECT_TRUE(validator.ValidateFiles()); });
    EXPECT_EQ(output, c.output);
    EXPECT_EQ(validator.FilesToReplace(), c.replace);
    EXPECT_EQ(validator.FilePermissions(), c.permissions);
    EXPECT_EQ(validator.SpaceRequired(), c.space);
    EXPECT_EQ(validator.UpdatesRequired(), c.replace.size() + c.permissions.size());
    EXPECT_EQ(validator.ItemsChecked(), 1u);
  }
  EXPECT_TRUE(log.Records().empty());
}

// A mode above 0777 wants every bit it holds; one of 0777 or below only the
// nine, as a database that stores no set-id bits always had it. A database
// that records owners records whole modes: there a set-id or sticky bit
// that its mode lacks (a release that drops one) must go.
TEST_F(ValidationTest, SetIdAndStickyBits) {
  // The two flags hold the expected answer for the same live file and mode under each kind of
  // database.
  struct Case {
    const char* name;
    mode_t live;
    int perm;
    bool listed;       // by a database without owner columns
    bool listedWhole;  // by one with them
  };
  // With 04755 live and 0755 recorded, a database without owner columns compares only the nine low
  // bits, finds them equal and lists nothing; one with owner columns sees the extra 04000 and
  // lists the file. A recorded 02755 against a live 04755 is listed by both, because above 0777
  // the set-id bits count and these differ.
  const Case cases[] = {
      {"setuid kept", 04755, 04755, false, false},
      {"setuid lost", 0755, 04755, true, true},
      {"setgid for setuid", 04755, 02755, true, true},
      {"setuid dropped by the release", 04755, 0755, false, true},
      {"sticky kept", 01777, 01777, false, false},
      {"sticky lost", 0777, 01777, true, true},
      {"sticky dropped by the release", 01777, 0777, false, true},
      {"nine bits", 0644, 0644, false, false},
  };
  // The fixture's own database has no owner columns, so this second one stands beside it, outside
  // the root that is validated.
  FsDatabase owned(dir / "owned.db", validatortest::OwnedSchema());
  for (const Case& c : cases) {
    for (FsDatabase* database : {&db, &owned}) {
      // The address tells which database this round uses, and so which expected flag applies.
      const bool whole = database == &owned;
      SCOPED_TRACE(std::string(c.name) + (whole ? ", owner columns" : ", no owner columns"));
      ASSERT_TRUE(dir.WriteFile("root/f", "x", c.live));
      ASSERT_TRUE(database->Exec("DELETE FROM files;"));
      // The recorded content equals the live content, so only the mode can get the file listed.
      database->AddFile(Path("f"), c.perm, "x");
      Validator validator(database->Handle(), false);
      CaptureStdout([&] { EXPECT_TRUE(validator.ValidateFiles()); });
      EXPECT_EQ(validator.FilePermissions(), (whole ? c.listedWhole : c.listed) ? Paths{Path("f")} : Paths{});
    }
  }
}

// With owner columns, a row's owner is compared like its bits: a wrong
// owner lists a directory or file for its permissions and a link for
// recreation. An id that is no integer from 0 to 4294967294 is not compared.
TEST(ValidationOwners, EveryRecordedIdIsCompared) {
  // This test builds its own tree because its one database must have owner columns.
  testutil::TempDir dir;
  ASSERT_TRUE(dir.MakeDirectory("root"));
  FsDatabase db(dir / "fs.db", validatortest::OwnedSchema());
  const std::string d = dir / "root/d", f = dir / "root/f", l = dir / "root/l";
  ASSERT_TRUE(dir.MakeDirectory("root/d"));
  ASSERT_TRUE(dir.WriteFile("root/f", "x"));
  ASSERT_TRUE(dir.MakeLink("root/l", "f"));
  // Giving a file to another owner or group at will needs privilege, so the test stops here when
  // run as an ordinary user. The link is not changed and keeps its creator's ids, which the table
  // takes to be 0:0.
  ASSERT_EQ(chown(d.c_str(), 0, 42), 0);
  ASSERT_EQ(chown(f.c_str(), 0, 42), 0);
  db.AddDirectory(d, 0755);
  db.AddFile(f, 0644, "x");
  db.AddLink(l, "f");
  struct Case {
    const char* name;
    // No value means the row records no such id; that half of the owner is then left out of the
    // comparison while the other half still counts.
    std::optional<int64_t> uid;
    std::optional<int64_t> gid;
    bool listed;      // the directory and the file, owned by 0:42
    bool linkListed;  // the link, owned by 0:0
  };
  // The directory and the file are 0:42 and the link 0:0, so a row of 0:42 suits the first two and
  // lists only the link. 4294967295 is one above the largest id compared, and chown reads it as
  // "leave unchanged", so it is ignored like -1, whereas 4294967294 is compared and lists all
  // three.
  const Case cases[] = {
      {"right", 0, 42, false, true},
      {"group differs", 0, 0, true, false},
      {"user differs", 7, 42, true, true},
      {"only the group recorded", std::nullopt, 42, false, true},
      {"nothing recorded", std::nullopt, std::nullopt, false, false},
      {"out of range", -1, 4294967295, false, false},
      {"largest id", 4294967294, 42, true, true},
  };
  namespace fsdb = upgrader::fsdb;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The rows are added once and only their owners change from case to case, so each list can
    // hold at most one path.
    db.SetOwner(fsdb::kDirs, d, c.uid, c.gid);
    db.SetOwner(fsdb::kFiles, f, c.uid, c.gid);
    db.SetOwner(fsdb::kLinks, l, c.uid, c.gid);
    Validator validator(db.Handle(), false);
    CaptureStdout([&] {
      EXPECT_TRUE(validator.ValidateDirectories() && validator.ValidateFiles() &&
                  validator.ValidateLinks());
    });
    EXPECT_EQ(validator.DirectoryPermissions(), c.listed ? Paths{d} : Paths{});
    EXPECT_EQ(validator.FilePermissions(), c.listed ? Paths{f} : Paths{});
    EXPECT_EQ(validator.LinksToCreate(), c.linkListed ? Paths{l} : Paths{});
  }
  // Text and real numbers are no ids either.
  ASSERT_TRUE(db.Exec("UPDATE files SET uid = 'root', gid = 4.5;"));
  // The file still belongs to 0:42, so an empty list shows that both values were ignored rather
  // than turned into numbers such as 0 and 4.
  Validator validator(db.Handle(), true);
  CaptureStdout([&] { EXPECT_TRUE(validator.ValidateFiles()); });
  EXPECT_TRUE(validator.FilePermissions().empty());
  // In debug mode a wrong owner is explained.
  db.SetOwner(fsdb::kFiles, f, 0, 0);
  // The mode is right and only the group differs, yet the closing line is the one also printed for
  // wrong bits, since both faults share one list.
  Validator debug(db.Handle(), true);
  EXPECT_EQ(CaptureStdout([&] { EXPECT_TRUE(debug.ValidateFiles()); }),
            "Expected owner 0:0\nActual owner 0:42\n" + f + "has the incorrect permissions\n");
}

// The need stops at the largest number it can hold: wrapped round, it
// would pass the free-space gate as a few bytes.
TEST_F(ValidationTest, FileSpaceStopsAtItsLargestAndCountsOnlyGrowth) {
  // The first row alone needs 2^32 - 16 bytes and the 32 bytes of growth pass the limit. Wrapped
  // round, the three needs would come to 21.
  ASSERT_TRUE(dir.WriteFile("root/small", std::string(100, 's')));
  db.AddFileRow(Path("big"), 0644, "", 4294967280, std::string());
  db.AddFileRow(Path("small"), 0644, "", 132, std::string());  // grows by 32
  // Comes after the limit is reached, to show that a further need leaves the total where it is.
  db.AddFileRow(Path("other"), 0644, "", 5, std::string());
  Validator validator(db.Handle(), false);
  CaptureStdout([&] { EXPECT_TRUE(validator.ValidateFiles()); });
  EXPECT_EQ(validator.SpaceRequired(), 4294967295u);  // not (4294967280 + 32 + 5) mod 2^32
}

// Bytes this process has read so far (rchar of /proc/self/io).
uint64_t BytesRead() {
  // The kernel writes this file as pairs of a name with a colon and a number, which the loop reads
  // two at a time. If the file cannot be read or has no such pair, the result is 0.
  std::ifstream io("/proc/self/io");
  std::string key;
  uint64_t value = 0;
  while (io >> key >> value) {
    if (key == "rchar:") return value;
  }
  return 0;
}

// No row can describe a file of 4 GiB or more: such a file is listed for
// replacement without a byte of it read, and needs no extra space.
TEST_F(ValidationTest, AFileOf4GiBOrMoreIsWrongUnread) {
  const std::string f = Path("f");
  // 2^32 is one more than the largest size a row can give, 4294967295; the second size is 8 TiB,
  // far too much to read in a test.
  for (uint64_t size : {uint64_t{1} << 32, uint64_t{8} << 40}) {
    SCOPED_TRACE(size);
    unlink(f.c_str());
    ASSERT_TRUE(dir.WriteFile("root/f", ""));
    // Growing an empty file this way leaves a hole, so the size is real but takes almost no disk
    // space.
    ASSERT_EQ(truncate(f.c_str(), static_cast<off_t>(size)), 0);
    ASSERT_TRUE(db.Exec("DELETE FROM files;"));
    // The digest of what a sparse file of 4 GiB holds would not help either.
    db.AddFileRow(f, 0644, Sha1Hex(""), 4294967295, std::string("unused"));
    Validator validator(db.Handle(), true);
    // Taken just before the run, so that the setup's own reads do not count. The limit of 1 MiB
    // below leaves room for reading the database but not for reading the file.
    const uint64_t before = BytesRead();
    std::string output = CaptureStdout([&] { EXPECT_TRUE(validator.ValidateFiles()); });
    EXPECT_LT(BytesRead() - before, 1u << 20);
    // Debug mode is on, yet there is no hash mismatch text, because no digest was computed.
    EXPECT_EQ(output, f + " must be replaced\n");
    EXPECT_EQ(validator.FilesToReplace(), Paths{f});
    // The recorded 4294967295 bytes are fewer than the live file has, so replacing it is no
    // growth.
    EXPECT_EQ(validator.SpaceRequired(), 0u);
  }
  // Removes the 8 TiB file at once so that nothing later walks over or copies it.
  unlink(f.c_str());
}

// A directory where a file belongs counts as no file: the full 10 bytes are needed, with nothing
// taken off for the size the directory itself reports.
TEST_F(ValidationTest, DirectoryInAFilesPlace) {
  ASSERT_TRUE(dir.MakeDirectory("root/f"));
  db.AddFileRow(Path("f"), 0644, Sha1Hex(""), 10, std::string());
  Validator validator(db.Handle(), false);
  std::string output = CaptureStdout([&] { EXPECT_TRUE(validator.ValidateFiles()); });
  EXPECT_EQ(output, Path("f") + " requires 10 bytes.\n");
  EXPECT_EQ(validator.FilesToReplace(), Paths{Path("f")});
}

// A NULL digest reads as an empty text, which equals no digest, so even an empty file is listed. A
// NULL size reads as 0, so no space is asked for and nothing is printed. A NULL target differs
// from the live one, so the link is listed.
TEST_F(ValidationTest, NullColumnsAreEmptyTexts) {
  ASSERT_TRUE(dir.WriteFile("root/f", "", 0644));
  db.AddFileRow(Path("f"), 0644, std::nullopt, std::nullopt, std::nullopt);  // no digest
  db.AddLink(Path("l"), std::nullopt);
  ASSERT_TRUE(dir.MakeLink("root/l", "somewhere"));
  Validator validator(db.Handle(), false);
  std::string output = ValidateAll(validator);
  EXPECT_EQ(output, "");
  EXPECT_EQ(validator.FilesToReplace(), Paths{Path("f")});
  EXPECT_EQ(validator.LinksToCreate(), Paths{Path("l")});
  EXPECT_EQ(validator.ItemsChecked(), 2u);
}

struct PathValue {
  const char* name;
  int type;           // SQLITE_NULL, SQLITE_INTEGER, SQLITE_FLOAT, SQLITE_TEXT or SQLITE_BLOB
  std::string bytes;  // of a text or a blob
};

// Binds parameter 1 with the wanted storage type, because the type itself is what is tested. The
// numbers are fixed and ignore the bytes.
void BindPath(sqlite3_stmt* statement, const PathValue& value) {
  switch (value.type) {
    case SQLITE_INTEGER: sqlite3_bind_int(statement, 1, 5); break;
    case SQLITE_FLOAT: sqlite3_bind_double(statement, 1, 1.5); break;
    case SQLITE_TEXT:
      // The length is passed rather than -1, which would end the text at an inner NUL. SQLite
      // takes its own copy, so the value need not outlive the call.
      sqlite3_bind_text(statement, 1, value.bytes.data(), static_cast<int>(value.bytes.size()),
                        SQLITE_TRANSIENT);
      break;
    case SQLITE_BLOB:
      sqlite3_bind_blob(statement, 1, value.bytes.data(), static_cast<int>(value.bytes.size()),
                        SQLITE_TRANSIENT);
      break;
    default: sqlite3_bind_null(statement, 1);
  }
}

// A row of each table at `path`: a directory, a file and a link.
void AddRowsAt(FsDatabase& db, const PathValue& path) {
  // Digest, size 7 and compressed payload all agree with this text, so nothing but the path can
  // keep the repair from creating the file.
  const std::string content = "content";
  const std::string xz = validatortest::Xz(content);
  const std::string digest = Sha1Hex(content);
  const char* inserts[] = {
      "INSERT INTO dirs (path, perm) VALUES (?, 493);",
      "INSERT INTO files (path, perm, sha1sum, size, file) VALUES (?, 420, ?, 7, ?);",
      "INSERT INTO links (path, target) VALUES (?, 'target');",
  };
  for (const char* insert : inserts) {
    sqlite3_stmt* statement = nullptr;
    // A failed assertion leaves only this helper; the calling test runs on.
    ASSERT_EQ(sqlite3_prepare_v2(db.Handle(), insert, -1, &statement, nullptr), SQLITE_OK);
    BindPath(statement, path);
    // Only the insert for files has three parameters; the other two take just the path.
    if (sqlite3_bind_parameter_count(statement) == 3) {
      sqlite3_bind_text(statement, 2, digest.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_blob(statement, 3, xz.data(), static_cast<int>(xz.size()), SQLITE_TRANSIENT);
    }
    EXPECT_EQ(sqlite3_step(statement), SQLITE_DONE);
    sqlite3_finalize(statement);
  }
}

// A row whose path is not a text beginning with "/" names nothing the
// database can own: relative to the working directory, or something other
// than its bytes. It is passed over, counted, and nothing is made of it.
TEST_F(ValidationTest, PathsThatAreNotAbsoluteAreNeverUsed) {
  // Working from an empty directory makes any use of a relative path visible as a new name in it.
  ASSERT_TRUE(dir.MakeDirectory("cwd"));
  validatortest::ScopedWorkingDirectory cwd(dir / "cwd");
  // The blob holds an absolute path but is not a text. The last value does begin with "/", but
  // read as a C string it would end at the NUL and name a different file, "cut".
  const PathValue paths[] = {
      {"NULL", SQLITE_NULL, ""},
      {"an integer", SQLITE_INTEGER, ""},
      {"a real", SQLITE_FLOAT, ""},
      {"relative", SQLITE_TEXT, "advrel"},
      {"relative with a slash", SQLITE_TEXT, "sub/../advrel"},
      {"empty", SQLITE_TEXT, ""},
      {"a blank first", SQLITE_TEXT, " /x"},
      {"a blob", SQLITE_BLOB, Path("blob")},
      {"a NUL inside", SQLITE_TEXT, Path("cut") + std::string(1, '\0') + "tail"},
  };
  for (const PathValue& path : paths) {
    SCOPED_TRACE(path.name);
    ASSERT_TRUE(db.Exec("DELETE FROM dirs; DELETE FROM files; DELETE FROM links;"));
    AddRowsAt(db, path);
    Validator validator(db.Handle(), true);
    EXPECT_EQ(ValidateAll(validator), "");
    // One row from each of the three tables. They have a counter of their own and add nothing to
    // the items checked.
    EXPECT_EQ(validator.PathsNotAbsolute(), 3u);
    EXPECT_EQ(validator.ItemsChecked(), 0u);
    EXPECT_EQ(validator.UpdatesRequired(), 0u);
    // Repair runs as well, since that is the step that would create something from such a row.
    CaptureStdout([&] {
      EXPECT_TRUE(validator.RepairDirectories());
      EXPECT_TRUE(validator.RepairFiles());
      EXPECT_TRUE(validator.RepairLinks());
    });
    // Neither the working directory nor the root may have gained a name.
    EXPECT_EQ(validatortest::Names(dir / "cwd"), Paths{});
    EXPECT_EQ(validatortest::Names(Path("")), Paths{});
  }
}

struct LinkCase {
  const char* name;
  std::string live;  // "" none, "file:" a regular file, otherwise a link target
  bool debug;
  bool listed;
  std::string output;
};

TEST_F(ValidationTest, Links) {
  const std::string l = Path("l");
  // The mode 33188 is 0100644 in octal, a regular file with bits 0644. Outside debug mode a wrong
  // or absent link prints nothing, because a link asks for no space.
  const LinkCase cases[] = {
      {"correct", "target", true, false, ""},
      {"missing", "", false, true, ""},
      {"missing, debug", "", true, true, "Unable to lstat " + l + "\nAttempting to create " + l + "\n"},
      {"other target", "elsewhere", false, true, ""},
      {"other target, debug", "elsewhere", true, true,
       "Current Target is elsewhere\nExpected Target is target\nIncorrect link target for " + l +
           "\n"},
      {"a regular file", "file:", false, true, ""},
      {"a regular file, debug", "file:", true, true,
       "Link " + l + " has mode 33188\nAttempting to create " + l + "\n"},
  };
  // One row serves every case; only what stands at the path changes.
  db.AddLink(l, "target");
  for (const LinkCase& c : cases) {
    SCOPED_TRACE(c.name);
    unlink(l.c_str());
    if (c.live == "file:") {
      ASSERT_TRUE(dir.WriteFile("root/l", "x", 0644));
    } else if (!c.live.empty()) {
      ASSERT_TRUE(dir.MakeLink("root/l", c.live));
    }
    Validator validator(db.Handle(), c.debug);
    std::string output = CaptureStdout([&] { EXPECT_TRUE(validator.ValidateLinks()); });
    EXPECT_EQ(output, c.output);
    EXPECT_EQ(validator.LinksToCreate(), c.listed ? Paths{l} : Paths{});
    EXPECT_EQ(validator.UpdatesRequired(), c.listed ? 1u : 0u);
  }
}

// A query without rows is a success with nothing counted, and debug mode adds no text of its own.
TEST_F(ValidationTest, EmptyTablesAddNothing) {
  Validator validator(db.Handle(), true);
  std::string output = ValidateAll(validator);
  EXPECT_EQ(output, "");
  EXPECT_EQ(validator.ItemsChecked(), 0u);
  EXPECT_EQ(validator.UpdatesRequired(), 0u);
}

struct SchemaCase {
  const char* name;
  const char* schema;
  // This flag and the next two are the expected results of the three methods, run in this order.
  bool directories;
  bool files;
  bool links;
  std::string error;  // of the first method that fails
};

// A table that is missing, or lacks a column that is read, makes the query
// fail to prepare; what earlier methods listed stays listed.
TEST(ValidationSchema, MissingTablesAndColumns) {
  // Each method prepares its own query, so a broken table fails its own method and no other. The
  // files tables here have no payload column, yet two of them validate, so that column is not
  // among those read.
  const SchemaCase cases[] = {
      {"no files table",
       "CREATE TABLE dirs (path, perm); CREATE TABLE links (path, target);", true, false, true,
       "no such table: files"},
      {"files without size",
       "CREATE TABLE dirs (path, perm); CREATE TABLE files (path, perm, sha1sum);"
       "CREATE TABLE links (path, target);",
       true, false, true, "no such column: size"},
      {"dirs with one column",
       "CREATE TABLE dirs (path); CREATE TABLE files (path, perm, sha1sum, size);"
       "CREATE TABLE links (path, target);",
       false, true, true, "no such column: perm"},
      {"no links table", "CREATE TABLE dirs (path, perm); CREATE TABLE files (path, perm, sha1sum, size);",
       true, true, false, "no such table: links"},
  };
  for (const SchemaCase& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir dir;
    FsDatabase db(dir / "fs.db", c.schema);
    // Gives the first method a path to list, for the check at the end. It is left out where the
    // dirs table has no perm column to fill.
    if (c.directories) db.AddDirectory(dir / "gone", 493);
    LogCapture log;
    Validator validator(db.Handle(), false);
    std::string error;
    std::string output = CaptureStdout([&] {
      bool d = validator.ValidateDirectories();
      // The message is taken right after the failing call because the next call on the same
      // connection replaces it; the test for an empty text keeps the first one.
      if (!d && error.empty()) error = sqlite3_errmsg(db.Handle());
      bool f = validator.ValidateFiles();
      if (!f && error.empty()) error = sqlite3_errmsg(db.Handle());
      bool l = validator.ValidateLinks();
      if (!l && error.empty()) error = sqlite3_errmsg(db.Handle());
      EXPECT_EQ(d, c.directories);
      EXPECT_EQ(f, c.files);
      EXPECT_EQ(l, c.links);
    });
    EXPECT_EQ(error, c.error);
    // The failure is neither printed nor logged: a caller learns of it from the result and finds
    // the reason on the database handle.
    EXPECT_EQ(output, "");
    EXPECT_TRUE(log.Records().empty());
    // The path listed before a later method failed is still there.
    EXPECT_EQ(validator.MissingDirectories().size(), c.directories ? 1u : 0u);
  }
}

// A step that fails halfway through a table (here a damaged page) fails the
// method: the rows after the page were never compared, so the tree must
// not pass for checked.
TEST(ValidationDamage, AFailingStepIsNoEndOfTheRows) {
  const struct {
    const char* table;
    std::function<bool(Validator&)> validate;
  } cases[] = {
      {"dirs", [](Validator& v) { return v.ValidateDirectories(); }},
      {"files", [](Validator& v) { return v.ValidateFiles(); }},
      {"links", [](Validator& v) { return v.ValidateLinks(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.table);
    const std::string table = c.table;
    testutil::TempDir dir;
    const std::string path = dir / "fs.db";
    int pages = 0;
    {
      // The scope ends before the file is damaged, so this database is gone by the time its bytes
      // are overwritten.
      FsDatabase db(path);
      // One transaction for all 3000 rows; otherwise each insert would be a commit with its own
      // write to disk.
      ASSERT_TRUE(db.Exec("BEGIN;"));
      for (int i = 0; i < 3000; ++i) {
        // The padding makes the rows long enough to spread over many pages. None of the paths
        // exists, so the tree needs no preparing.
        const std::string row = dir / ("missing-" + std::to_string(i) + std::string(40, 'x'));
        if (table == "dirs") db.AddDirectory(row, 0755);
        if (table == "files") db.AddFileRow(row, 0644, Sha1Hex(""), 0, "");
        if (table == "links") db.AddLink(row, "target");
      }
      ASSERT_TRUE(db.Exec("COMMIT;"));
      sqlite3_stmt* count = nullptr;
      ASSERT_EQ(sqlite3_prepare_v2(db.Handle(), "PRAGMA page_count;", -1, &count, nullptr), SQLITE_OK);
      ASSERT_EQ(sqlite3_step(count), SQLITE_ROW);
      pages = sqlite3_column_int(count, 0);
      sqlite3_finalize(count);
    }
    // With this many pages the middle one lies among the rows, well away from the first page,
    // which holds the file header and the schema.
    ASSERT_GT(pages, 20);
    {  // a leaf page in the middle of the table's rows
      std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
      // Pages of 4096 bytes are assumed. With 100 pages the offset is 50 * 4096 = 204800, the
      // start of page 51.
      file.seekp(static_cast<std::streamoff>(pages / 2) * 4096);
      // The first byte of a table page gives its kind and 0xff is no valid kind, so SQLite reports
      // corruption when the scan gets there.
      const std::string garbage(4096, '\xff');
      file.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
      ASSERT_TRUE(file.good());
    }
    sqlite3* handle = nullptr;
    // A new connection has no pages in its cache and must read the damaged one from the file.
    ASSERT_EQ(fsdb::OpenImmutable(path, &handle), SQLITE_OK);
    LogCapture log;
    Validator validator(handle, false);
    // Starts as true so that the check for false passes only if the method ran and failed.
    bool validated = true;
    CaptureStdout([&] { validated = c.validate(validator); });
    EXPECT_FALSE(validated);
    EXPECT_EQ(sqlite3_errcode(handle), SQLITE_CORRUPT);
    // The lookup of directory links meets the same damaged dirs table and must fail too, not
    // return a partial result.
    if (table == "dirs") {
      internal::DirectoryLinks links;
      EXPECT_FALSE(links.Find(handle));
    }
    sqlite3_close(handle);
  }
}

struct PrefixCase {
  const char* name;
  std::string prefix;  // after the root directory
  Paths listed;        // names under root
};

// The validation prefix is a LIKE pattern: ASCII letters match in either
// case and "_" and "%" are wildcards; it is bound, never spliced into SQL.
TEST_F(ValidationTest, PrefixIsALikePattern) {
  // None of these files is created, so every row the pattern selects is listed as missing and the
  // list shows exactly which rows matched.
  const char* names[] = {"lib/modules/a.ko", "lib/modulesX/b.ko", "etc/c", "l_b/d"};
  for (const char* name : names) db.AddFileRow(Path(name), 0644, "", 1, std::string());
  db.AddLink(Path("lib/modules/link"), "x");
  // "l_b/" also matches "lib/" because "_" stands for any one character. Without its slash
  // "lib/modules" takes in "lib/modulesX" too. The quoted text is only a pattern that matches
  // nothing, and the case after it still finds all four rows.
  const PrefixCase cases[] = {
      {"exact case", "lib/modules/", {"lib/modules/a.ko"}},
      {"other case", "LIB/MODULES/", {"lib/modules/a.ko"}},
      {"no trailing slash", "lib/modules", {"lib/modules/a.ko", "lib/modulesX/b.ko"}},
      {"underscore wildcard", "l_b/", {"lib/modules/a.ko", "lib/modulesX/b.ko", "l_b/d"}},
      {"quote in the prefix", "'; DROP TABLE files; --", {}},
      {"empty: every row", "", {"lib/modules/a.ko", "lib/modulesX/b.ko", "etc/c", "l_b/d"}},
  };
  for (const PrefixCase& c : cases) {
    SCOPED_TRACE(c.name);
    Validator validator(db.Handle(), false);
    // An empty prefix goes in bare, since putting the root before it would test a real prefix and
    // not the one that selects every row.
    std::string prefix = c.prefix.empty() ? "" : Path(c.prefix);
    CaptureStdout([&] { EXPECT_TRUE(validator.ValidateFiles(prefix)); });
    Paths expected;
    for (const std::string& name : c.listed) expected.push_back(Path(name));
    EXPECT_EQ(validator.FilesToReplace(), expected);
    EXPECT_EQ(validator.ItemsChecked(), expected.size());
  }
  Validator validator(db.Handle(), false);
  // The capitals lie only in the part after the root and still match "lib/".
  EXPECT_TRUE(validator.ValidateLinks(Path("LIB/")));
  EXPECT_EQ(validator.LinksToCreate(), Paths{Path("lib/modules/link")});
  EXPECT_TRUE(validator.ValidateLinks(Path("etc/")));
  // The second prefix matches no link; the one entry is left from the call before.
  EXPECT_EQ(validator.LinksToCreate().size(), 1u);
}

// A second run does not start afresh: every list and counter doubles, and the space is 2 * (10 +
// 20) = 60. Whoever wants a new result needs a new Validator.
TEST_F(ValidationTest, ValidatingTwiceListsTwice) {
  db.AddFileRow(Path("a"), 0644, "", 10, std::string());
  db.AddFileRow(Path("b"), 0644, "", 20, std::string());
  Validator validator(db.Handle(), false);
  CaptureStdout([&] {
    EXPECT_TRUE(validator.ValidateFiles());
    EXPECT_TRUE(validator.ValidateFiles());
  });
  EXPECT_EQ(validator.FilesToReplace(), (Paths{Path("a"), Path("b"), Path("a"), Path("b")}));
  EXPECT_EQ(validator.ItemsChecked(), 4u);
  EXPECT_EQ(validator.UpdatesRequired(), 4u);
  EXPECT_EQ(validator.SpaceRequired(), 60u);
}

TEST_F(ValidationTest, ReportSummarisesWhatIsLeft) {
  {
    Validator validator(db.Handle(), false);
    // With nothing checked only the summary is logged; the lines for each kind of leftover appear
    // only when their list is not empty.
    validator.Report();
    EXPECT_EQ(log.Records(), (std::vector<LogRecord>{
                                 {7, "Checked 0 files, 0 required updates. Extra space required was 0\n"}}));
  }
  // Drops the first summary so that the comparison below sees the second report alone.
  log.Clear();
  db.AddDirectory(Path("d1"), 0755);
  db.AddDirectory(Path("d2"), 0755);
  ASSERT_TRUE(dir.MakeDirectory("root/d3", 0700));
  db.AddDirectory(Path("d3"), 0755);
  db.AddFileRow(Path("f"), 0644, "", 3000000000, std::string());
  // Empty content, digest and size agree with the row, so this file is listed for its bits only.
  ASSERT_TRUE(dir.WriteFile("root/p", "", 0600));
  db.AddFileRow(Path("p"), 0644, Sha1Hex(""), 0, std::string());
  db.AddLink(Path("l"), "t");
  // No repair is run, so all six rows are still outstanding: two absent directories, one with
  // wrong bits, one absent file, one with wrong bits and one absent link. The summary calls all of
  // them files.
  Validator validator(db.Handle(), false);
  ValidateAll(validator);
  validator.Report();
  // The space goes to %d as it is: above 2^31 it shows as negative.
  EXPECT_EQ(log.Records(),
            (std::vector<LogRecord>{
                {7, "Checked 6 files, 6 required updates. Extra space required was -1294967296\n"},
                {3, "2 directories were not updated\n"},
                {3, "1 directory permissions were not updated\n"},
                {3, "1 files were not updated\n"},
                {3, "1 file permissions were not updated\n"},
                {3, "1 links were not updated\n"}}));
}

// Called without an argument Debug reads the flag, with one it sets it, so the choice made at
// construction can be changed later.
TEST_F(ValidationTest, DebugFlag) {
  Validator validator(db.Handle(), true);
  EXPECT_TRUE(validator.Debug());
  validator.Debug(false);
  EXPECT_FALSE(validator.Debug());
}

}  // namespace
}  // namespace norv::upgrader
