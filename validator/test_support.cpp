/*
 * Builds the inputs of validator tests and collects what the code under test leaves behind.
 * Database rows go in through `FsDatabase`, with digests and xz blobs computed here, and come back
 * through `ReadRows` over a separate read-only connection. System-log messages pass through one
 * sink into a single process-wide vector, so captures share their state. Interrupted work is made
 * real by forking a child that leaves through `_exit`, so that no destructor or close tidies up
 * after it. Most failed steps are recorded as googletest failures, and the helper then carries on.
 */
#include "validator/test_support.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <lzma.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <sstream>

#include "validator/log.h"
#include "validator/owner_columns.h"
#include "validator/staging_journal.h"

#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace norv::validatortest {

namespace fsdb = upgrader::fsdb;

// The string is built on the first call and lives as long as the program, so the returned pointer
// stays valid. `FsDatabase` takes it as its default schema.
const char* StandardSchema() {
  static const std::string schema = fsdb::CreateTables(fsdb::Constraint::kNone);
  return schema.c_str();
}

const char* OwnedSchema() {
  static const std::string schema = fsdb::CreateTables(fsdb::Constraint::kNone, fsdb::Owners::kWith);
  return schema.c_str();
}

// The table is recognised by its address, not its name: pass the `fsdb` object that `kTables`
// points to. A copy would match nothing and the schema would keep every table.
std::string SchemaWithout(const fsdb::Table& left) {
  std::string schema;
  for (const fsdb::Table* table : fsdb::kTables) {
    if (table != &left) schema += fsdb::CreateTable(*table, fsdb::Constraint::kNone);
  }
  return schema;
}

std::string SchemaCut(const fsdb::Table& cut, size_t columns) {
  std::string schema;
  for (const fsdb::Table* table : fsdb::kTables) {
    // `SIZE_MAX` sets no limit on the other tables, so `cut` alone loses columns.
    schema += fsdb::CreateTable(*table, fsdb::Constraint::kNone, table == &cut ? columns : SIZE_MAX);
  }
  return schema;
}

namespace {

// Every test program that builds on this support keeps the journal of
// pending temporaries in a scratch directory of its own, never in the host's
// "/". Code run in a sandbox, whose "/" is a scratch root, sets "/" itself.
class ScratchJournal : public testing::Environment {
 public:
  void SetUp() override {
    // Made here rather than in a constructor, because the object itself is created during static
    // initialization, before `main`.
    directory_ = std::make_unique<testutil::TempDir>();
    upgrader::internal::SetJournalDirectory(directory_->path());
  }
  void TearDown() override { directory_.reset(); }

 private:
  std::unique_ptr<testutil::TempDir> directory_;
};

// The variable exists for its initializer, which registers the environment before `main` runs the
// tests. Googletest takes ownership and deletes the object, hence the bare `new`.
testing::Environment* const kScratchJournal = testing::AddGlobalTestEnvironment(new ScratchJournal);

// Shared by the sink, a plain function with no object to write to, and by every `LogCapture`.
std::vector<LogRecord>& CapturedRecords() {
  static std::vector<LogRecord> records;
  return records;
}

void CaptureSink(int priority, const std::string& message) {
  CapturedRecords().push_back(LogRecord{priority, message});
}

// Expects a stream whose encoder is already set up. The whole content is handed over at once, so
// `LZMA_FINISH` is right from the first call, and the loop runs on while liblzma has more output
// to give. `LZMA_STREAM_END` is the one good ending; any other result fails the test.
std::string Encode(lzma_stream& stream, const std::string& content) {
  std::string output;
  uint8_t buffer[65536];
  stream.next_in = reinterpret_cast<const uint8_t*>(content.data());
  stream.avail_in = content.size();
  lzma_ret result;
  do {
    stream.next_out = buffer;
    stream.avail_out = sizeof buffer;
    result = lzma_code(&stream, LZMA_FINISH);
    // `avail_out` is what the round left unused. An output of 100000 bytes arrives as 65536 bytes
    // in the first round and 34464 in the second.
    output.append(reinterpret_cast<char*>(buffer), sizeof buffer - stream.avail_out);
  } while (result == LZMA_OK);
  EXPECT_EQ(result, LZMA_STREAM_END);
  return output;
}

// Keeps nullopt apart from an empty string: the first is stored as NULL, the second as text of
// length 0. The explicit length also lets a NUL byte inside the text through.
void BindOptionalText(sqlite3_stmt* statement, int index, const std::optional<std::string>& text) {
  if (text) {
    sqlite3_bind_text(statement, index, text->data(), static_cast<int>(text->size()),
                      SQLITE_TRANSIENT);
  } else {
    sqlite3_bind_null(statement, index);
  }
}

void BindOptionalInteger(sqlite3_stmt* statement, int index, std::optional<int64_t> value) {
  if (value) {
    sqlite3_bind_int64(statement, index, *value);
  } else {
    sqlite3_bind_null(statement, index);
  }
}

}  // namespace

std::string Xz(const std::string& content, uint32_t preset) {
  // One encoder for the whole program: set up again for each content, it
  // keeps its memory, which trees of thousands of files notice.
  static lzma_stream stream = LZMA_STREAM_INIT;
  // The stream is shared, so calls must not overlap between threads.
  EXPECT_EQ(lzma_easy_encoder(&stream, preset, LZMA_CHECK_CRC64), LZMA_OK);
  return Encode(stream, content);
}

// Starts from preset 0 and changes the dictionary size alone. The stream is local and ended here,
// so the memory for a large dictionary is not held on to, unlike the encoder in `Xz`.
std::string XzWithDictionary(const std::string& content, uint32_t dictionarySize) {
  lzma_options_lzma options;
  lzma_lzma_preset(&options, 0);
  options.dict_size = dictionarySize;
  // liblzma finds the end of the chain by the `LZMA_VLI_UNKNOWN` entry.
  lzma_filter filters[] = {{LZMA_FILTER_LZMA2, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
  lzma_stream stream = LZMA_STREAM_INIT;
  EXPECT_EQ(lzma_stream_encoder(&stream, filters, LZMA_CHECK_CRC32), LZMA_OK);
  std::string output = Encode(stream, content);
  lzma_end(&stream);
  return output;
}

std::string Sha1Hex(const std::string& content) {
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(content.data()), content.size(), digest);
  char text[2 * SHA_DIGEST_LENGTH + 1];
  // `snprintf` writes two digits and a NUL; the next pair overwrites that NUL, and the last one
  // lands in the extra byte of `text`. A byte of 10 becomes "0a".
  for (int i = 0; i < SHA_DIGEST_LENGTH; ++i) snprintf(text + 2 * i, 3, "%02x", digest[i]);
  return text;
}

std::string PseudoRandom(size_t size, uint32_t seed) {
  std::string bytes(size, '\0');
  uint32_t state = seed * 2654435761u + 1;
  for (size_t i = 0; i < size; ++i) {
    // Unsigned arithmetic wraps modulo 2^32, so a seed gives the same bytes everywhere, and a
    // shorter result is a prefix of a longer one. With seed 0 the state starts at 1 and becomes
    // 1103527590; shifted right by 16 that is 16838, whose low four bits are 6, so the first byte
    // is 'g'.
    state = state * 1103515245u + 12345u;
    // Only 16 distinct values: compressible, but never trivially.
    bytes[i] = static_cast<char>('a' + ((state >> 16) & 0x0f));
  }
  return bytes;
}

// Creates the file if it is absent. A null schema runs no SQL, which is how `UncheckpointedWal`
// opens a database that already has its tables.
FsDatabase::FsDatabase(const std::string& path, const char* schema) {
  EXPECT_EQ(sqlite3_open(path.c_str(), &db_), SQLITE_OK);
  if (schema != nullptr) {
    EXPECT_TRUE(Exec(schema));
  }
}

FsDatabase::~FsDatabase() {
  sqlite3_close(db_);
}

// A failure is both recorded, with the SQL that caused it, and returned, so a caller may ignore
// the result without hiding the error.
bool FsDatabase::Exec(const std::string& sql) {
  char* error = nullptr;
  int result = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error);
  if (result != SQLITE_OK) ADD_FAILURE() << sql << ": " << (error ? error : "?");
  // SQLite allocated the message, so SQLite must free it; null is accepted.
  sqlite3_free(error);
  return result == SQLITE_OK;
}

void FsDatabase::AddDirectory(const std::string& path, int perm) {
  sqlite3_stmt* statement = nullptr;
  // `ASSERT_EQ` returns from the function on failure, so nothing is bound to a statement that was
  // not prepared. It needs a function returning void, as the row-adding methods here are.
  ASSERT_EQ(sqlite3_prepare_v2(db_, fsdb::InsertRow(fsdb::kDirs).c_str(), -1, &statement, nullptr),
            SQLITE_OK);
  BindOptionalText(statement, 1, path);
  sqlite3_bind_int(statement, 2, perm);
  EXPECT_EQ(sqlite3_step(statement), SQLITE_DONE);
  sqlite3_finalize(statement);
}

// The digest and the size are those of the plain content, not of the xz blob stored with them.
void FsDatabase::AddFile(const std::string& path, int perm, const std::string& content) {
  AddFileRow(path, perm, Sha1Hex(content), static_cast<int64_t>(content.size()), Xz(content));
}

void FsDatabase::AddFileRow(const std::optional<std::string>& path, std::optional<int64_t> perm,
                            const std::optional<std::string>& sha1sum, std::optional<int64_t> size,
                            const std::optional<std::string>& blob) {
  sqlite3_stmt* statement = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db_, fsdb::InsertRow(fsdb::kFiles).c_str(), -1, &statement, nullptr),
            SQLITE_OK)
      << sqlite3_errmsg(db_);
  // Positions 1 to 5 must follow the column order of `InsertRow(kFiles)`. The values are not
  // checked against each other, so a row may carry a digest or size that does not fit its blob.
  BindOptionalText(statement, 1, path);
  BindOptionalInteger(statement, 2, perm);
  BindOptionalText(statement, 3, sha1sum);
  BindOptionalInteger(statement, 4, size);
  if (blob) {
    sqlite3_bind_blob(statement, 5, blob->data(), static_cast<int>(blob->size()),
                      SQLITE_TRANSIENT);
  } else {
    sqlite3_bind_null(statement, 5);
  }
  EXPECT_EQ(sqlite3_step(statement), SQLITE_DONE) << sqlite3_errmsg(db_);
  sqlite3_finalize(statement);
}

void FsDatabase::AddOwnedFile(const std::string& path, int perm, const std::string& content,
                              int64_t uid, int64_t gid) {
  sqlite3_stmt* statement = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db_, fsdb::InsertRow(fsdb::kFiles, fsdb::Owners::kWith).c_str(), -1,
                               &statement, nullptr),
            SQLITE_OK)
      << sqlite3_errmsg(db_);
  const std::string blob = Xz(content);
  // Parameters are looked up by name, so this code does not depend on where uid and gid stand
  // among the columns.
  sqlite3_bind_text(statement, sqlite3_bind_parameter_index(statement, ":path"), path.c_str(), -1,
                    SQLITE_TRANSIENT);
  sqlite3_bind_int(statement, sqlite3_bind_parameter_index(statement, ":perm"), perm);
  // The digest is a temporary that dies at the end of this statement. `SQLITE_TRANSIENT` makes
  // SQLite copy it; without the copy, `sqlite3_step` would read freed memory.
  sqlite3_bind_text(statement, sqlite3_bind_parameter_index(statement, ":sha1sum"),
                    Sha1Hex(content).c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_int64(statement, sqlite3_bind_parameter_index(statement, ":size"),
                     static_cast<int64_t>(content.size()));
  sqlite3_bind_int64(statement, sqlite3_bind_parameter_index(statement, ":uid"), uid);
  sqlite3_bind_int64(statement, sqlite3_bind_parameter_index(statement, ":gid"), gid);
  sqlite3_bind_blob(statement, sqlite3_bind_parameter_index(statement, ":file"), blob.data(),
                    static_cast<int>(blob.size()), SQLITE_TRANSIENT);
  EXPECT_EQ(sqlite3_step(statement), SQLITE_DONE) << sqlite3_errmsg(db_);
  sqlite3_finalize(statement);
}

void FsDatabase::AddLink(const std::string& path, const std::optional<std::string>& target) {
  sqlite3_stmt* statement = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db_, fsdb::InsertRow(fsdb::kLinks).c_str(), -1, &statement, nullptr),
            SQLITE_OK);
  BindOptionalText(statement, 1, path);
  BindOptionalText(statement, 2, target);
  EXPECT_EQ(sqlite3_step(statement), SQLITE_DONE);
  sqlite3_finalize(statement);
}

void FsDatabase::SetOwner(const fsdb::Table& table, const std::string& path,
                          std::optional<int64_t> uid, std::optional<int64_t> gid) {
  // A table name cannot be a bound parameter, so it is joined into the SQL; the values are bound.
  const std::string sql = std::string("UPDATE ") + table.name + " SET uid = ?, gid = ? WHERE path = ?;";
  sqlite3_stmt* statement = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &statement, nullptr), SQLITE_OK)
      << sqlite3_errmsg(db_);
  BindOptionalInteger(statement, 1, uid);
  BindOptionalInteger(statement, 2, gid);
  BindOptionalText(statement, 3, path);
  EXPECT_EQ(sqlite3_step(statement), SQLITE_DONE) << sqlite3_errmsg(db_);
  // An UPDATE that matches no row still ends in `SQLITE_DONE`, so a mistyped path shows up only in
  // the change count.
  EXPECT_GT(sqlite3_changes(db_), 0) << "no row at " << path;
  sqlite3_finalize(statement);
}

namespace {

// Byte for byte, NUL bytes and all; NULL is "".
std::string Bytes(sqlite3_stmt* row, int column) {
  // SQLite also returns a null pointer for a blob of length zero, so the result does not tell that
  // from NULL. The length is asked for after the pointer, because fetching the blob may convert
  // the value.
  const void* bytes = sqlite3_column_blob(row, column);
  return bytes ? std::string(static_cast<const char*>(bytes),
                             static_cast<size_t>(sqlite3_column_bytes(row, column)))
               : std::string();
}

std::optional<int64_t> Id(sqlite3_stmt* row, int column) {
  // A table without owner columns gives a shorter row, and SQLite leaves reading past its end
  // undefined, so the count is tested first. The type test matters because SQLite would turn NULL
  // or the text "abc" into 0, which is root's id.
  if (column >= sqlite3_column_count(row) || sqlite3_column_type(row, column) != SQLITE_INTEGER) {
    return std::nullopt;
  }
  return sqlite3_column_int64(row, column);
}

// The table's columns in the order of its definition without owners, then
// uid and gid where it has them.
template <typename Row>
bool ReadTable(sqlite3* database, const fsdb::Table& table, std::vector<Row>& rows,
               Row (*read)(sqlite3_stmt*), std::string& error) {
  std::string columns = fsdb::ColumnNames(table);
  // Checked beforehand, since naming a column the table lacks would make the prepare fail. Listing
  // the columns by name fixes the indices that the `read` functions rely on.
  if (upgrader::internal::HasOwnerColumns(database, table.name)) columns += ", uid, gid";
  const std::string query = "SELECT " + columns + " FROM " + table.name + ";";
  sqlite3_stmt* statement = nullptr;
  int result = sqlite3_prepare_v2(database, query.c_str(), -1, &statement, nullptr);
  // `result` carries either the prepare error or the code that ended the loop, so one test against
  // `SQLITE_DONE` covers both. Rows read before an error stay in `rows`.
  if (result == SQLITE_OK) {
    while ((result = sqlite3_step(statement)) == SQLITE_ROW) rows.push_back(read(statement));
  }
  sqlite3_finalize(statement);
  if (result != SQLITE_DONE) error = query + ": " + sqlite3_errmsg(database);
  return result == SQLITE_DONE;
}

// Takes gid from the column right after uid. Callers pass the number of columns before the owners:
// 2 for directories and links, 5 for files.
RowOwner OwnerAt(sqlite3_stmt* row, int uidColumn) {
  return RowOwner{Id(row, uidColumn), Id(row, uidColumn + 1)};
}
DirRow ReadDir(sqlite3_stmt* row) {
  return DirRow{Bytes(row, 0), sqlite3_column_int64(row, 1), OwnerAt(row, 2)};
}
FileRow ReadFileRow(sqlite3_stmt* row) {
  return FileRow{Bytes(row, 0), sqlite3_column_int64(row, 1), Bytes(row, 2),
                 sqlite3_column_int64(row, 3), Bytes(row, 4), OwnerAt(row, 5)};
}
LinkRow ReadLinkRow(sqlite3_stmt* row) {
  return LinkRow{Bytes(row, 0), Bytes(row, 1), OwnerAt(row, 2)};
}

}  // namespace

bool ReadRows(const std::string& databasePath, DatabaseRows& rows, std::string& error) {
  sqlite3* database = nullptr;
  if (sqlite3_open_v2(databasePath.c_str(), &database, SQLITE_OPEN_READONLY, nullptr) !=
      SQLITE_OK) {
    // A failed open normally still yields a handle, which holds the message and must be closed, so
    // the message is copied out first.
    error = databasePath + ": " + sqlite3_errmsg(database);
    sqlite3_close(database);
    return false;
  }
  // Stops at the first table that fails, so `error` names that query. Rows are appended, so pass
  // an empty `rows` unless they are meant to add up.
  bool ok = ReadTable(database, fsdb::kDirs, rows.dirs, ReadDir, error) &&
            ReadTable(database, fsdb::kFiles, rows.files, ReadFileRow, error) &&
            ReadTable(database, fsdb::kLinks, rows.links, ReadLinkRow, error);
  sqlite3_close(database);
  return ok;
}

// Googletest finds this by argument-dependent lookup when it prints a record in a failure. Line
// breaks are shown as \n so that a record stays on one line.
void PrintTo(const LogRecord& record, std::ostream* os) {
  *os << "{" << record.priority << ", \"";
  for (char c : record.text) {
    if (c == '\n') {
      *os << "\\n";
    } else {
      *os << c;
    }
  }
  *os << "\"}";
}

// Use one capture at a time: a second would empty the records of the first, and its destructor
// would remove the sink for both.
LogCapture::LogCapture() {
  CapturedRecords().clear();
  upgrader::log::SetSink(CaptureSink);
}

LogCapture::~LogCapture() {
  // The sink goes first, so no message can arrive after the records are cleared.
  upgrader::log::SetSink(nullptr);
  CapturedRecords().clear();
}

// A view of the live vector, not a snapshot: later messages appear in it and `Clear` empties it.
const std::vector<LogRecord>& LogCapture::Records() const {
  return CapturedRecords();
}

void LogCapture::Clear() {
  CapturedRecords().clear();
}

// Googletest allows one capture of standard output at a time, so `body` must not start another,
// for instance through `TreeTest::ValidateAll`.
std::string CaptureStdout(const std::function<void()>& body) {
  testing::internal::CaptureStdout();
  body();
  return testing::internal::GetCapturedStdout();
}

std::vector<std::string> Names(const std::string& directory) {
  std::vector<std::string> names;
  DIR* dir = opendir(directory.c_str());
  // A directory that cannot be opened looks the same as an empty one.
  if (dir == nullptr) return names;
  while (dirent* entry = readdir(dir)) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(dir);
  // `readdir` promises no order; sorting lets tests compare against a fixed list.
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::string> JournalLeftovers() {
  return StagingLeftovers(upgrader::internal::JournalDirectory());
}

std::vector<std::string> StagingLeftovers(const std::string& directory) {
  std::vector<std::string> names;
  const std::string prefix = upgrader::internal::kStagingPrefix;
  for (const std::string& name : Names(directory)) {
    if (name.compare(0, prefix.size(), prefix) == 0) names.push_back(name);
  }
  return names;
}

// The child makes the temporaries and sends each path, one per line, through a pipe; the parent
// reads to the end, reaps the child and returns the lines. Paths must therefore hold no newline.
std::vector<std::string> InterruptedSession(const std::vector<std::string>& targets) {
  std::vector<std::string> temporaries;
  int names[2];
  EXPECT_EQ(pipe(names), 0);
  pid_t pid = fork();
  EXPECT_GE(pid, 0);
  if (pid == 0) {
    close(names[0]);
    auto* journal = new upgrader::internal::StagingJournal;  // never ended
    for (size_t i = 0; i < targets.size(); ++i) {
      std::string temporary = journal->TemporaryFor(targets[i]);
      bool made = false;
      // Even positions get a link and odd ones a file, so three targets give link, file, link.
      if (i % 2 == 0) {
        made = symlink("anything", temporary.c_str()) == 0;
      } else {
        int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
        made = fd >= 0 && write(fd, "half", 4) == 4 && close(fd) == 0;
      }
      // "!" reports a temporary that could not be made. The parent turns it into a test failure,
      // since a failure recorded in the child would be lost with it.
      std::string line = (made ? temporary : std::string("!")) + "\n";
      if (write(names[1], line.data(), line.size()) < 0) _exit(2);
    }
    // `_exit` skips static destructors, exit handlers and the flushing of stdio buffers inherited
    // from the test program, whose output would otherwise appear twice.
    _exit(0);
  }
  // `read` reports the end only once every write end is closed, so keeping this copy open would
  // hang the loop below.
  close(names[1]);
  std::string text;
  char buffer[4096];
  // Read before waiting: a child that filled the pipe would block in `write` while the parent
  // blocked in `waitpid`.
  for (ssize_t n; (n = read(names[0], buffer, sizeof buffer)) > 0;) {
    text.append(buffer, static_cast<size_t>(n));
  }
  close(names[0]);
  int status = -1;
  waitpid(pid, &status, 0);
  EXPECT_EQ(status, 0);
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    EXPECT_NE(line, "!");
    temporaries.push_back(line);
  }
  EXPECT_EQ(temporaries.size(), targets.size());
  return temporaries;
}

void TreeTest::SetUp() {
  ASSERT_TRUE(dir.MakeDirectory("root"));
}

std::string TreeTest::ValidateAll(upgrader::Validator& validator) {
  // `EXPECT_TRUE` lets the later passes run even after one fails, so a single test run shows every
  // failing pass.
  return CaptureStdout([&] {
    EXPECT_TRUE(validator.ValidateDirectories());
    EXPECT_TRUE(validator.ValidateFiles());
    EXPECT_TRUE(validator.ValidateLinks());
  });
}

// The old directory is kept as a descriptor rather than a path, so the way back works even if it
// is renamed meanwhile.
ScopedWorkingDirectory::ScopedWorkingDirectory(const std::string& directory)
    : previous_(open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
  EXPECT_GE(previous_, 0);
  EXPECT_EQ(chdir(directory.c_str()), 0) << directory;
}

ScopedWorkingDirectory::~ScopedWorkingDirectory() {
  if (previous_ < 0) return;
  EXPECT_EQ(fchdir(previous_), 0);
  close(previous_);
}

// `umask` sets the new mask and returns the old one in the same call, which is also the only way
// to read it.
ScopedUmask::ScopedUmask(mode_t mask) : previous_(umask(mask)) {}

ScopedUmask::~ScopedUmask() {
  umask(previous_);
}

std::string InterruptedTransactionJournal(const std::string& path, const std::string& sql) {
  pid_t pid = fork();
  EXPECT_GE(pid, 0);
  if (pid == 0) {
    sqlite3* db = nullptr;
    // With synchronous off, SQLite writes a complete journal header at once instead of filling it
    // in at a sync, so the journal counts as valid although the transaction never gets that far.
    bool begun = sqlite3_open(path.c_str(), &db) == SQLITE_OK &&
                 sqlite3_exec(db, "PRAGMA synchronous = OFF; BEGIN;", nullptr, nullptr, nullptr) == SQLITE_OK &&
                 sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
    _exit(begun ? 0 : 1);  // no commit, no close
  }
  int status = -1;
  waitpid(pid, &status, 0);
  EXPECT_EQ(status, 0) << sql;
  // Read as plain bytes before anything opens the database again: the next ordinary open and read
  // would play the journal back and delete it.
  return ReadFile(path + "-journal");
}

std::string UncheckpointedWal(const std::string& path, const std::function<void(FsDatabase&)>& change) {
  {
    FsDatabase db(path, nullptr);
    // Without this setting, closing the last connection would checkpoint the WAL into the database
    // and delete the file. The inner scope closes the connection before the file is read.
    EXPECT_EQ(sqlite3_db_config(db.Handle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr), SQLITE_OK);
    EXPECT_TRUE(db.Exec("PRAGMA journal_mode = WAL;"));
    change(db);
  }
  return ReadFile(path + "-wal");
}

}  // namespace norv::validatortest
