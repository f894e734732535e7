/*
 * Helpers that build trees for the fwpkg tests, run the program under special conditions and take
 * its results apart. ReadDatabase reads the rows and then the schema, while DecodeXz and
 * ReadXzLayout examine the stored blobs through liblzma. The two Run functions set up descriptors
 * in the child before the exec, wait for its end and only then read the files that caught its
 * output. Many helpers report trouble as gtest failures, so they belong inside a running test.
 */
#include "fwpkg/fsdb_test_support.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/securebits.h>
#include <lzma.h>
#include <poll.h>
#include <pty.h>
#include <sqlite3.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>

namespace norv::fwpkg::testing {

namespace {

// A NULL column gives an empty string. The length comes from sqlite3_column_bytes, asked after the
// text as SQLite advises, so that a NUL inside the value does not cut it short.
std::string Text(sqlite3_stmt* statement, int column) {
  const unsigned char* text = sqlite3_column_text(statement, column);
  return text ? std::string(reinterpret_cast<const char*>(text),
                            static_cast<size_t>(sqlite3_column_bytes(statement, column)))
              : std::string();
}

// Calls `row` for each row of `sql`.
template <typename Row>
void ForEachRow(sqlite3* db, const std::string& sql, Row row) {
  // A fatal ASSERT needs a function returning void, and it leaves only this function: the caller
  // goes on with no rows.
  sqlite3_stmt* statement = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr), SQLITE_OK)
      << sql << ": " << sqlite3_errmsg(db);
  int result;
  while ((result = sqlite3_step(statement)) == SQLITE_ROW) row(statement);
  EXPECT_EQ(result, SQLITE_DONE) << sql << ": " << sqlite3_errmsg(db);
  sqlite3_finalize(statement);
}

// What the child exits with when it cannot give up root's file access.
constexpr int kRootAccessKept = 126;

// In the child, before the exec: root keeps no capabilities across the
// exec, as an ordinary user has none.
void DropRootFileAccess() {
  // With SECBIT_NOROOT, user id 0 gains no capabilities at an exec, so file modes apply to the
  // program. The locked bit keeps it from being turned back.
  if (prctl(PR_SET_SECUREBITS, SECBIT_NOROOT | SECBIT_NOROOT_LOCKED) != 0) {
    dprintf(STDERR_FILENO, "prctl(PR_SET_SECUREBITS): %s\n", strerror(errno));
    // _exit skips the exit handlers and buffered output that the child copied from the test
    // process.
    _exit(kRootAccessKept);
  }
}

// Reads what the child writes to the terminal until it closes it; false
// when it is still open after kRunLimit.
bool DrainTerminal(int master, std::string* terminal) {
  using std::chrono::milliseconds;
  using std::chrono::steady_clock;
  // One deadline for the whole drain: output that keeps trickling in does not extend it.
  const auto deadline = steady_clock::now() + kRunLimit;
  char buffer[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<milliseconds>(deadline - steady_clock::now());
    struct pollfd ready = {master, POLLIN, 0};
    // Clamped at 0 because poll takes a negative timeout as waiting without end.
    int events = poll(&ready, 1, static_cast<int>(std::max<long long>(left.count(), 0)));
    if (events < 0 && errno == EINTR) continue;
    if (events == 0) return false;
    ssize_t n = read(master, buffer, sizeof buffer);
    if (n <= 0) return true;  // EIO once the last writer has closed it
    terminal->append(buffer, static_cast<size_t>(n));
  }
}

}  // namespace

Database ReadDatabase(const std::string& path) {
  Database database;
  std::string error;
  // Not fatal, so the schema is still read and later checks can add to the picture.
  EXPECT_TRUE(validatortest::ReadRows(path, database, error)) << error;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << path << ": " << sqlite3_errmsg(db);
    // sqlite3_open_v2 usually hands out a handle even when it fails, and that handle must be
    // closed too.
    sqlite3_close(db);
    return database;
  }
  ForEachRow(db,
             "SELECT m.tbl_name, i.name FROM sqlite_master AS m, pragma_index_info(m.name) AS i"
             " WHERE m.type = 'index' ORDER BY m.tbl_name, i.seqno;",
             [&](sqlite3_stmt* row) { database.indexes.push_back({Text(row, 0), Text(row, 1)}); });
  ForEachRow(db,
             "SELECT m.name, c.name, c.type FROM sqlite_master AS m, pragma_table_info(m.name) AS c"
             " WHERE m.type = 'table' ORDER BY m.name, c.cid;",
             [&](sqlite3_stmt* row) {
               database.columnTypes.push_back(Text(row, 0) + "." + Text(row, 1) + " " +
                                              Text(row, 2));
             });
  sqlite3_close(db);
  return database;
}

bool DecodeXz(const std::string& blob, uint64_t memoryLimit, std::string* out, int* code) {
  lzma_stream stream = LZMA_STREAM_INIT;
  // With LZMA_CONCATENATED the decoder reports the end only when told that no input follows, which
  // is why lzma_code gets LZMA_FINISH from the first call.
  lzma_ret result = lzma_stream_decoder(&stream, memoryLimit, LZMA_CONCATENATED);
  out->clear();
  uint8_t buffer[8192];
  stream.next_in = reinterpret_cast<const uint8_t*>(blob.data());
  stream.avail_in = blob.size();
  while (result == LZMA_OK) {
    stream.next_out = buffer;
    stream.avail_out = sizeof buffer;
    // A cut-off blob ends the loop as well: without progress liblzma returns LZMA_BUF_ERROR.
    // Whatever was decoded up to an error stays in *out.
    result = lzma_code(&stream, LZMA_FINISH);
    out->append(reinterpret_cast<char*>(buffer), sizeof buffer - stream.avail_out);
  }
  lzma_end(&stream);
  *code = static_cast<int>(result);
  return result == LZMA_STREAM_END;
}

// Reads the stream's index and decodes no content, so it needs little work for large blobs.
// Returns false, with the layout untouched, when the blob is not a complete xz file.
bool ReadXzLayout(const std::string& blob, XzLayout* layout) {
  lzma_index* index = nullptr;
  lzma_stream stream = LZMA_STREAM_INIT;
  if (lzma_file_info_decoder(&stream, &index, UINT64_MAX, blob.size()) != LZMA_OK) return false;
  stream.next_in = reinterpret_cast<const uint8_t*>(blob.data());
  stream.avail_in = blob.size();
  lzma_ret result;
  // The decoder may ask to seek; the whole blob is in memory.
  while ((result = lzma_code(&stream, LZMA_RUN)) == LZMA_SEEK_NEEDED) {
    // seek_pos counts from the start of the file, so the input is set again from the blob's
    // beginning and not moved on from next_in.
    stream.next_in = reinterpret_cast<const uint8_t*>(blob.data()) + stream.seek_pos;
    stream.avail_in = blob.size() - stream.seek_pos;
  }
  lzma_end(&stream);
  if (result != LZMA_STREAM_END) return false;
  layout->streams = static_cast<size_t>(lzma_index_stream_count(index));
  layout->blocks = static_cast<size_t>(lzma_index_block_count(index));
  // lzma_index_checks returns a bit for each kind of check in use. Equality accepts CRC64 alone; a
  // mixture or another kind gives -1.
  layout->check = static_cast<int>(lzma_index_checks(index) == (1u << LZMA_CHECK_CRC64)
                                       ? LZMA_CHECK_CRC64
                                       : -1);
  // On success the index belongs to the caller, and lzma_end does not free it.
  lzma_index_end(index, nullptr);
  return true;
}

// The same size and seed give the same bytes on each run, since the unsigned arithmetic wraps in a
// defined way.
std::string PseudoRandom(size_t size, uint32_t seed) {
  std::string bytes(size, '\0');
  uint32_t state = seed * 2654435761u + 1;
  for (size_t i = 0; i < size; ++i) {
    state = state * 1664525u + 1013904223u;
    // Only 64 distinct values: compressible, but not trivially.
    bytes[i] = static_cast<char>('0' + ((state >> 24) & 63));
  }
  return bytes;
}

void MakeDirectory(const std::string& path, mode_t mode) {
  ASSERT_EQ(mkdir(path.c_str(), mode), 0) << path << ": " << strerror(errno);
  // mkdir takes the umask off the mode, so chmod sets the exact one that the tests compare.
  ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;
}

void WriteFileMode(const std::string& path, const std::string& content, mode_t mode) {
  WriteFile(path, content);
  ASSERT_EQ(chmod(path.c_str(), mode), 0) << path << ": " << strerror(errno);
}

// The target comes first, as in symlink, and need not exist.
void MakeLink(const std::string& target, const std::string& path) {
  ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0) << path << ": " << strerror(errno);
}

void MakeFifo(const std::string& path) {
  ASSERT_EQ(mkfifo(path.c_str(), 0644), 0) << path << ": " << strerror(errno);
}

void MakeSocket(const std::string& path) {
  // Bound through a descriptor of its directory: the whole path may be
  // longer than a socket address holds, as with a long TMPDIR.
  const size_t slash = path.rfind('/');
  const int directory = open(path.substr(0, slash).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(directory, 0) << path << ": " << strerror(errno);
  // The kernel resolves /proc/self/fd/N to the open directory, so only the last component adds to
  // the length; the descriptor must stay open until bind is done.
  const std::string bound = "/proc/self/fd/" + std::to_string(directory) + path.substr(slash);
  struct sockaddr_un address;
  memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  ASSERT_LT(bound.size(), sizeof address.sun_path) << bound;
  memcpy(address.sun_path, bound.c_str(), bound.size() + 1);
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  EXPECT_GE(fd, 0) << strerror(errno);
  EXPECT_EQ(bind(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof address), 0)
      << path << ": " << strerror(errno);
  // Closing the socket leaves its entry in the directory, which is all a tree needs.
  close(fd);
  close(directory);
}

::testing::AssertionResult RunFwpkgWithoutFileAccess(const std::vector<std::string>& args,
                                                     RunResult* result) {
  // Files and not pipes: the program cannot stall on a full one, and both can be read after it has
  // ended.
  const int out = AnonymousFile();
  const int err = AnonymousFile();
  FwpkgProcess fwpkg(args, [&] {
    dup2(out, STDOUT_FILENO);
    // Redirected before the drop, so the reason for a failed prctl lands in err and can be quoted
    // below.
    dup2(err, STDERR_FILENO);
    DropRootFileAccess();
  });
  *result = fwpkg.Wait();
  result->out = ReadAll(out);
  result->err = ReadAll(err);
  close(out);
  close(err);
  // Told apart from a failure of fwpkg itself, so that a test cannot take a run that never
  // happened for a refused file.
  if (result->exitStatus == kRootAccessKept) {
    std::string reason = result->err.substr(0, result->err.find('\n'));
    return ::testing::AssertionFailure()
           << "fwpkg did not run: it would have kept root's access to every file (" << reason
           << ")";
  }
  return ::testing::AssertionSuccess();
}

RunResult RunFwpkgOnTerminal(const std::vector<std::string>& args, std::string* terminal) {
  int master = -1;
  int slave = -1;
  if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) {
    ADD_FAILURE() << "openpty: " << strerror(errno);
    return RunResult();
  }
  const int out = AnonymousFile();
  FwpkgProcess fwpkg(args, [&] {
    dup2(out, STDOUT_FILENO);
    dup2(slave, STDERR_FILENO);
    close(master);
  });
  // The parent's copy has to go, or the terminal would keep a writer and DrainTerminal would wait
  // until its deadline.
  close(slave);
  // Drained while the program runs: a full terminal would stall it.
  if (!DrainTerminal(master, terminal)) {
    ADD_FAILURE() << "fwpkg kept its terminal open for " << kRunLimit.count() << " s; killed";
    // Makes sure that the Wait below returns.
    fwpkg.Signal(SIGKILL);
  }
  close(master);
  RunResult result = fwpkg.Wait();
  result.out = ReadAll(out);
  close(out);
  return result;
}

std::vector<std::string> HiddenNames(const std::string& directory) {
  std::vector<std::string> names;
  DIR* listing = opendir(directory.c_str());
  // A directory that cannot be opened gives the same empty list as one without hidden names.
  if (listing == nullptr) return names;
  while (struct dirent* entry = readdir(listing)) {
    std::string name = entry->d_name;
    if (name != "." && name != ".." && name[0] == '.') names.push_back(name);
  }
  closedir(listing);
  // readdir promises no order; sorting makes the result comparable.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace norv::fwpkg::testing
