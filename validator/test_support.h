// Test-only: filesystem databases built in the test, xz contents, and the
// capture of standard output and of the system log.
#ifndef NORV_UPGRADER_VALIDATOR_TEST_SUPPORT_H
#define NORV_UPGRADER_VALIDATOR_TEST_SUPPORT_H

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "utils/test_files.h"
#include "utils/test_temp_dir.h"
#include "validator/database_schema.h"
#include "validator/validator.h"

namespace norv::validatortest {

// xz content (one stream) of `content`.
std::string Xz(const std::string& content, uint32_t preset = 1);
// One xz stream whose LZMA2 dictionary is `dictionarySize` bytes: the decoder
// needs about that much memory.
std::string XzWithDictionary(const std::string& content, uint32_t dictionarySize);
std::string Sha1Hex(const std::string& content);
// Deterministic bytes that compress a little, `size` of them.
std::string PseudoRandom(size_t size, uint32_t seed);

// The tables as firmware builders write them, but every column may hold
// NULL, as in a database another producer wrote.
const char* StandardSchema();
// The same with the owner columns (uid, gid), as fwpkg fsdb writes them.
const char* OwnedSchema();
// The same without one table, or with only its first `columns` columns.
std::string SchemaWithout(const upgrader::fsdb::Table& table);
std::string SchemaCut(const upgrader::fsdb::Table& table, size_t columns);

// A filesystem database in a file, filled through the sqlite3 API.
class FsDatabase {
 public:
  // No schema: no tables.
  explicit FsDatabase(const std::string& path, const char* schema = StandardSchema());
  ~FsDatabase();
  FsDatabase(const FsDatabase&) = delete;
  FsDatabase& operator=(const FsDatabase&) = delete;

  sqlite3* Handle() const { return db_; }
  bool Exec(const std::string& sql);
  void AddDirectory(const std::string& path, int perm);
  // A file row with the right digest, size and xz content.
  void AddFile(const std::string& path, int perm, const std::string& content);
  // A file row with every column given; nullopt stores NULL.
  void AddFileRow(const std::optional<std::string>& path, std::optional<int64_t> perm,
                  const std::optional<std::string>& sha1sum, std::optional<int64_t> size,
                  const std::optional<std::string>& blob);
  // The same in a table with the owner columns, as fwpkg fsdb writes it.
  void AddOwnedFile(const std::string& path, int perm, const std::string& content, int64_t uid,
                    int64_t gid);
  void AddLink(const std::string& path, const std::optional<std::string>& target);
  // Records the owner of every row of `table` at `path` (a table with the
  // owner columns); nullopt stores NULL.
  void SetOwner(const upgrader::fsdb::Table& table, const std::string& path,
                std::optional<int64_t> uid, std::optional<int64_t> gid);

 private:
  sqlite3* db_ = nullptr;
};

// The rows of a filesystem database, every column of each; the owner
// columns are nullopt where they hold no integer or the table has none.
struct RowOwner {
  std::optional<int64_t> uid;
  std::optional<int64_t> gid;
};
struct DirRow {
  std::string path;
  int64_t perm = 0;
  RowOwner owner = {};
};
struct FileRow {
  std::string path;
  int64_t perm = 0;
  std::string sha1sum;
  int64_t size = 0;
  std::string content;  // the xz blob
  RowOwner owner = {};
};
struct LinkRow {
  std::string path;
  std::string target;
  RowOwner owner = {};
};
struct DatabaseRows {
  std::vector<DirRow> dirs;
  std::vector<FileRow> files;
  std::vector<LinkRow> links;
  size_t Count() const { return dirs.size() + files.size() + links.size(); }
};

// Reads the three tables in their stored order, the order in which the
// validation pass meets the rows. False, with `error`, when a table cannot
// be read.
bool ReadRows(const std::string& databasePath, DatabaseRows& rows, std::string& error);

// What another user of the database's directory could plant beside it, made
// with SQLite itself on the database at `path` (a copy), which keeps the
// file beside it; each returns that file's bytes.
// The rollback journal of a transaction that runs `sql` and is interrupted
// before it commits, as by a power cut: a hot journal, which an ordinary
// open of a database plays back, writing the pages it holds (those of
// `path` before `sql`) into that database.
std::string InterruptedTransactionJournal(const std::string& path, const std::string& sql);
// The WAL file of `change`, committed in WAL mode and not checkpointed into
// the database at close: an ordinary open of a database reads its pages.
std::string UncheckpointedWal(const std::string& path, const std::function<void(FsDatabase&)>& change);

struct LogRecord {
  int priority;
  std::string text;
  bool operator==(const LogRecord& other) const {
    return priority == other.priority && text == other.text;
  }
};
void PrintTo(const LogRecord& record, std::ostream* os);

// Collects the system-log messages while it lives.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  const std::vector<LogRecord>& Records() const;
  void Clear();
};

// Runs `body` and returns what it wrote to standard output.
std::string CaptureStdout(const std::function<void()>& body);

using testutil::IsLink;
using testutil::IsRegularFile;
using testutil::ModeOf;
using testutil::ReadFile;
// Names in a directory that carry the staging prefix.
std::vector<std::string> StagingLeftovers(const std::string& directory);
// The same of the journal directory: the records of sessions not ended.
std::vector<std::string> JournalLeftovers();
// A staging session interrupted as by a power cut, in a child that ends
// without running a destructor: one temporary for each target, a link and a
// half-written file in turn, and their journal records. Returns the
// temporaries' paths.
std::vector<std::string> InterruptedSession(const std::vector<std::string>& targets);
// Every name in a directory but "." and "..", sorted.
std::vector<std::string> Names(const std::string& directory);

// Sets the file-creation mask while it lives.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask);
  ~ScopedUmask();

 private:
  mode_t previous_;
};

// Makes `directory` the working directory while it lives.
class ScopedWorkingDirectory {
 public:
  explicit ScopedWorkingDirectory(const std::string& directory);
  ~ScopedWorkingDirectory();

 private:
  int previous_;
};

// A temporary directory with a "root" subdirectory for the live tree, a
// database beside it and the system log captured.
class TreeTest : public testing::Test {
 protected:
  void SetUp() override;
  std::string Path(const std::string& name) const { return dir / ("root/" + name); }
  // Runs the three validation methods, which must succeed; returns stdout.
  std::string ValidateAll(upgrader::Validator& validator);

  testutil::TempDir dir;
  FsDatabase db{dir / "fs.db"};
  LogCapture log;
};

}  // namespace norv::validatortest

#endif
