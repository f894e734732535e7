#include "fsdb_test_support.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/securebits.h>
#include <lzma.h>
#include <openssl/evp.h>
#include <pty.h>
#include <sqlite3.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

namespace norv::fwpkg::testing {

namespace {

std::string Text(sqlite3_stmt* statement, int column) {
  const unsigned char* text = sqlite3_column_text(statement, column);
  return text ? std::string(reinterpret_cast<const char*>(text),
                            static_cast<size_t>(sqlite3_column_bytes(statement, column)))
              : std::string();
}

std::string Blob(sqlite3_stmt* statement, int column) {
  const void* blob = sqlite3_column_blob(statement, column);
  return blob ? std::string(static_cast<const char*>(blob),
                            static_cast<size_t>(sqlite3_column_bytes(statement, column)))
              : std::string();
}

// Calls `row` for each row of `sql`.
template <typename Row>
void ForEachRow(sqlite3* db, const char* sql, Row row) {
  sqlite3_stmt* statement = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, sql, -1, &statement, nullptr), SQLITE_OK)
      << sql << ": " << sqlite3_errmsg(db);
  int result;
  while ((result = sqlite3_step(statement)) == SQLITE_ROW) row(statement);
  EXPECT_EQ(result, SQLITE_DONE) << sql << ": " << sqlite3_errmsg(db);
  sqlite3_finalize(statement);
}

std::string ReadAll(int fd) {
  std::string text;
  char buffer[4096];
  ssize_t n;
  lseek(fd, 0, SEEK_SET);
  while ((n = read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
  return text;
}

RunResult Collect(pid_t pid, int out, int err) {
  int status = 0;
  waitpid(pid, &status, 0);
  RunResult result;
  if (WIFEXITED(status)) result.exitStatus = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  result.out = ReadAll(out);
  if (err >= 0) result.err = ReadAll(err);
  return result;
}

std::vector<char*> Argv(const std::vector<std::string>& args) {
  std::vector<char*> argv = {const_cast<char*>(FWPKG_PATH)};
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  return argv;
}

int ScratchFd() {
  FILE* file = tmpfile();
  return dup(fileno(file));  // the FILE itself is closed at exit
}

}  // namespace

Database ReadDatabase(const std::string& path) {
  Database database;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << path << ": " << sqlite3_errmsg(db);
    sqlite3_close(db);
    return database;
  }
  ForEachRow(db, "SELECT path, perm FROM dirs ORDER BY rowid;", [&](sqlite3_stmt* row) {
    database.dirs.push_back({Text(row, 0), sqlite3_column_int64(row, 1)});
  });
  ForEachRow(db, "SELECT path, perm, sha1sum, size, file FROM files ORDER BY rowid;",
             [&](sqlite3_stmt* row) {
               database.files.push_back({Text(row, 0), sqlite3_column_int64(row, 1), Text(row, 2),
                                         sqlite3_column_int64(row, 3), Blob(row, 4)});
             });
  ForEachRow(db, "SELECT path, target FROM links ORDER BY rowid;", [&](sqlite3_stmt* row) {
    database.links.push_back({Text(row, 0), Text(row, 1)});
  });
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
  lzma_ret result = lzma_stream_decoder(&stream, memoryLimit, LZMA_CONCATENATED);
  out->clear();
  uint8_t buffer[8192];
  stream.next_in = reinterpret_cast<const uint8_t*>(blob.data());
  stream.avail_in = blob.size();
  while (result == LZMA_OK) {
    stream.next_out = buffer;
    stream.avail_out = sizeof buffer;
    result = lzma_code(&stream, LZMA_FINISH);
    out->append(reinterpret_cast<char*>(buffer), sizeof buffer - stream.avail_out);
  }
  lzma_end(&stream);
  *code = static_cast<int>(result);
  return result == LZMA_STREAM_END;
}

bool ReadXzLayout(const std::string& blob, XzLayout* layout) {
  lzma_index* index = nullptr;
  lzma_stream stream = LZMA_STREAM_INIT;
  if (lzma_file_info_decoder(&stream, &index, UINT64_MAX, blob.size()) != LZMA_OK) return false;
  stream.next_in = reinterpret_cast<const uint8_t*>(blob.data());
  stream.avail_in = blob.size();
  lzma_ret result;
  // The decoder may ask to seek; the whole blob is in memory.
  while ((result = lzma_code(&stream, LZMA_RUN)) == LZMA_SEEK_NEEDED) {
    stream.next_in = reinterpret_cast<const uint8_t*>(blob.data()) + stream.seek_pos;
    stream.avail_in = blob.size() - stream.seek_pos;
  }
  lzma_end(&stream);
  if (result != LZMA_STREAM_END) return false;
  layout->streams = static_cast<size_t>(lzma_index_stream_count(index));
  layout->blocks = static_cast<size_t>(lzma_index_block_count(index));
  layout->check = static_cast<int>(lzma_index_checks(index) == (1u << LZMA_CHECK_CRC64)
                                       ? LZMA_CHECK_CRC64
                                       : -1);
  lzma_index_end(index, nullptr);
  return true;
}

std::string Sha1Hex(const std::string& content) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(content.data(), content.size(), digest, &length, EVP_sha1(), nullptr);
  std::string hex;
  char pair[3];
  for (unsigned int i = 0; i < length; ++i) {
    snprintf(pair, sizeof pair, "%02x", digest[i]);
    hex += pair;
  }
  return hex;
}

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
  ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;
}

void WriteFileMode(const std::string& path, const std::string& content, mode_t mode) {
  WriteFile(path, content);
  ASSERT_EQ(chmod(path.c_str(), mode), 0) << path << ": " << strerror(errno);
}

void MakeLink(const std::string& target, const std::string& path) {
  ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0) << path << ": " << strerror(errno);
}

void MakeFifo(const std::string& path) {
  ASSERT_EQ(mkfifo(path.c_str(), 0644), 0) << path << ": " << strerror(errno);
}

void MakeSocket(const std::string& path) {
  struct sockaddr_un address;
  memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  ASSERT_LT(path.size(), sizeof address.sun_path) << path;
  memcpy(address.sun_path, path.c_str(), path.size() + 1);
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(bind(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof address), 0)
      << path << ": " << strerror(errno);
  close(fd);
}

RunResult RunFwpkgWithoutFileAccess(const std::vector<std::string>& args) {
  std::vector<char*> argv = Argv(args);
  int out = ScratchFd();
  int err = ScratchFd();
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out, STDOUT_FILENO);
    dup2(err, STDERR_FILENO);
    // Root keeps no capabilities across exec; an ordinary user has none.
    prctl(PR_SET_SECUREBITS, SECBIT_NOROOT | SECBIT_NOROOT_LOCKED);
    execv(argv[0], argv.data());
    _exit(127);
  }
  RunResult result = Collect(pid, out, err);
  close(out);
  close(err);
  return result;
}

RunResult RunFwpkgOnTerminal(const std::vector<std::string>& args, std::string* terminal) {
  std::vector<char*> argv = Argv(args);
  int master = -1;
  int slave = -1;
  if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) {
    ADD_FAILURE() << "openpty: " << strerror(errno);
    return RunResult();
  }
  int out = ScratchFd();
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out, STDOUT_FILENO);
    dup2(slave, STDERR_FILENO);
    close(master);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(slave);
  // Drain the terminal while the program runs: a full terminal would stall it.
  char buffer[4096];
  for (;;) {
    ssize_t n = read(master, buffer, sizeof buffer);
    if (n <= 0) break;  // EIO once the last writer has closed it
    terminal->append(buffer, static_cast<size_t>(n));
  }
  close(master);
  RunResult result = Collect(pid, out, -1);
  close(out);
  return result;
}

std::vector<std::string> HiddenNames(const std::string& directory) {
  std::vector<std::string> names;
  DIR* listing = opendir(directory.c_str());
  if (listing == nullptr) return names;
  while (struct dirent* entry = readdir(listing)) {
    std::string name = entry->d_name;
    if (name != "." && name != ".." && name[0] == '.') names.push_back(name);
  }
  closedir(listing);
  return names;
}

}  // namespace norv::fwpkg::testing
