// Test helper run on the board: sends system-log records through the C
// library, reports the free space of a path, fills a file.
//   boardsim_probe syslog [--pid] [--ident NAME] PRIORITY TEXT [PRIORITY TEXT...]
//   boardsim_probe statvfs PATH          (prints the bytes available)
//   boardsim_probe fill PATH BYTES
//   boardsim_probe steps DIR N           (DIR/0 .. DIR/N-1, one byte each:
//                                         an open and a write per file)
#include <fcntl.h>
#include <sys/statvfs.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

int Syslog(int argc, char** argv) {
  int i = 2;
  int options = 0;
  const char* ident = nullptr;
  for (; i < argc && argv[i][0] == '-'; ++i) {
    if (strcmp(argv[i], "--pid") == 0) options |= LOG_PID;
    else if (strcmp(argv[i], "--ident") == 0 && i + 1 < argc) ident = argv[++i];
    else return 2;
  }
  if (options || ident) openlog(ident, options, LOG_USER);
  for (; i + 1 < argc; i += 2) syslog(atoi(argv[i]), "%s", argv[i + 1]);
  return i == argc ? 0 : 2;
}

int Statvfs(const char* path) {
  struct statvfs st;
  if (statvfs(path, &st) != 0) return 1;
  printf("%llu\n", static_cast<unsigned long long>(st.f_bavail) * st.f_frsize);
  return 0;
}

int Fill(const char* path, unsigned long long bytes) {
  int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return 1;
  std::vector<char> chunk(1 << 16, 'x');
  while (bytes > 0) {
    size_t n = bytes < chunk.size() ? static_cast<size_t>(bytes) : chunk.size();
    if (write(fd, chunk.data(), n) != static_cast<ssize_t>(n)) return 1;
    bytes -= n;
  }
  return close(fd) == 0 ? 0 : 1;
}

// Makes every open and write whatever fails before (a failed open leaves a
// write to no file), so that call 2i+1 is always file i's open and call 2i+2
// its write; each failure is reported on standard error as
// "open|write I: ERROR".
int Steps(const char* dir, unsigned long count) {
  int status = 0;
  for (unsigned long i = 0; i < count; ++i) {
    std::string path = std::string(dir) + "/" + std::to_string(i);
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) {
      fprintf(stderr, "open %lu: %s\n", i, strerror(errno));
      status = 1;
    }
    if (write(fd, "x", 1) != 1) {
      fprintf(stderr, "write %lu: %s\n", i, strerror(errno));
      status = 1;
    }
    if (fd >= 0) close(fd);
  }
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && strcmp(argv[1], "syslog") == 0) return Syslog(argc, argv);
  if (argc == 3 && strcmp(argv[1], "statvfs") == 0) return Statvfs(argv[2]);
  if (argc == 4 && strcmp(argv[1], "fill") == 0) return Fill(argv[2], strtoull(argv[3], nullptr, 10));
  if (argc == 4 && strcmp(argv[1], "steps") == 0) return Steps(argv[2], strtoul(argv[3], nullptr, 10));
  fprintf(stderr, "usage: boardsim_probe syslog|statvfs|fill|steps ...\n");
  return 2;
}
