/* Kill points and failed calls: preloaded into every dynamically linked
 * process of the board. In the processes whose executable is
 * BOARDSIM_KILL_PROGRAM it counts the calls that change files or start
 * processes and, when BOARDSIM_KILL_AT is N > 0, kills the process with
 * SIGKILL just before its N-th such call. The kill fires once per board: the
 * first process to reach its point creates the marker file exclusively,
 * later ones only count.
 *
 * Failed calls, in the same numbering: BOARDSIM_FAIL_AT=N makes call N
 * return its failure with errno BOARDSIM_FAIL_AT_ERRNO instead of being
 * made; BOARDSIM_FAIL_CALLS (names separated by commas, "all" for every
 * call) makes every call of those names from call BOARDSIM_FAIL_FROM on fail
 * with BOARDSIM_FAIL_CALLS_ERRNO (a full disk, say). A name stands for its 64-bit and fortified variants too:
 * "open" for open64, __open_2 and __open64_2. Failing is once per board as
 * well: the first process to fail a call creates BOARDSIM_FAIL_MARKER and
 * alone fails calls; sync, which has no failure, is never failed (chosen
 * by BOARDSIM_FAIL_AT it still takes the board's failure).
 *
 * Records go to BOARDSIM_KILL_RECORDS, one line each, written with one
 * O_APPEND write straight through the system call so that they are neither
 * counted nor interleaved:
 *   count      PROGRAM PID N                a matching process exited normally
 *   killed     PROGRAM PID N CALL ARG       the kill fired before call N
 *   failed     PROGRAM PID N CALL ARG ERRNO call N failed with ERRNO
 *   unfailable PROGRAM PID N CALL ARG       call N was to fail and has no failure
 * Fields are separated by TAB and escaped as in the simulator's other
 * records.
 *
 * Written in C and compiled without the large-file renaming of the rest of
 * the project, so that both the plain and the 64-bit entry points (open and
 * open64, ...) can be defined. */
#undef _FILE_OFFSET_BITS
#undef _TIME_BITS
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

static int active;                  /* this process is the program */
static unsigned long long killAt;  /* 0: count only */
static unsigned long long calls;
static char program[4096];
static char recordsPath[4096];
static char markerPath[4096];
/* Failed calls: call failAt alone, or from call failFrom on every call whose
 * name is in failCalls (",open,write," with commas around each name). */
static unsigned long long failAt;
static int failAtErrno;
static unsigned long long failFrom;
static int failCallsErrno;
static char failCalls[1024];
static char failMarkerPath[4096];
static int failing; /* 0: not yet, 1: this process fails calls, -1: another one does */

static void AppendEscaped(char* out, size_t* used, size_t size, const char* text) {
  static const char kHex[] = "0123456789abcdef";
  for (const unsigned char* p = (const unsigned char*)text; *p && *used + 5 < size; ++p) {
    unsigned char c = *p;
    if (c == '\\') {
      out[(*used)++] = '\\';
      out[(*used)++] = '\\';
    } else if (c == '\n') {
      out[(*used)++] = '\\';
      out[(*used)++] = 'n';
    } else if (c == '\t') {
      out[(*used)++] = '\\';
      out[(*used)++] = 't';
    } else if (c < 0x20 || c > 0x7e) {
      out[(*used)++] = '\\';
      out[(*used)++] = 'x';
      out[(*used)++] = kHex[c >> 4];
      out[(*used)++] = kHex[c & 15];
    } else {
      out[(*used)++] = (char)c;
    }
  }
}

static void AppendRaw(char* out, size_t* used, size_t size, const char* text) {
  size_t length = strlen(text);
  if (*used + length >= size) length = size - *used - 1;
  memcpy(out + *used, text, length);
  *used += length;
}

static void WriteRecord(const char* kind, const char* call, const char* arg, int error) {
  char line[8192];
  char number[64];
  size_t used = 0;
  AppendRaw(line, &used, sizeof line, kind);
  AppendRaw(line, &used, sizeof line, "\t");
  AppendEscaped(line, &used, sizeof line, program);
  snprintf(number, sizeof number, "\t%ld\t%llu", (long)syscall(SYS_getpid), calls);
  AppendRaw(line, &used, sizeof line, number);
  if (call) {
    AppendRaw(line, &used, sizeof line, "\t");
    AppendRaw(line, &used, sizeof line, call);
    AppendRaw(line, &used, sizeof line, "\t");
    AppendEscaped(line, &used, sizeof line, arg ? arg : "");
  }
  if (error) {
    snprintf(number, sizeof number, "\t%d", error);
    AppendRaw(line, &used, sizeof line, number);
  }
  AppendRaw(line, &used, sizeof line, "\n");
  int fd = (int)syscall(SYS_openat, AT_FDCWD, recordsPath, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return;
  (void)syscall(SYS_write, fd, line, used);
  syscall(SYS_close, fd);
}

static int CopyVariable(const char* name, char* out, size_t size) {
  const char* value = getenv(name);
  if (!value || !*value || strlen(value) >= size) return 0;
  strcpy(out, value);
  return 1;
}

static unsigned long long Number(const char* name) {
  const char* value = getenv(name);
  return value ? strtoull(value, NULL, 10) : 0;
}

__attribute__((constructor)) static void StartCounting(void) {
  char self[4096];
  if (!CopyVariable("BOARDSIM_KILL_PROGRAM", program, sizeof program) ||
      !CopyVariable("BOARDSIM_KILL_RECORDS", recordsPath, sizeof recordsPath) ||
      !CopyVariable("BOARDSIM_KILL_MARKER", markerPath, sizeof markerPath))
    return;
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return;
  self[n] = '\0';
  if (strcmp(self, program) != 0) return;
  killAt = Number("BOARDSIM_KILL_AT");
  if (CopyVariable("BOARDSIM_FAIL_MARKER", failMarkerPath, sizeof failMarkerPath)) {
    failAtErrno = Number("BOARDSIM_FAIL_AT_ERRNO");
    failAt = failAtErrno > 0 ? Number("BOARDSIM_FAIL_AT") : 0;
    const char* names = getenv("BOARDSIM_FAIL_CALLS");
    failCallsErrno = Number("BOARDSIM_FAIL_CALLS_ERRNO");
    if (failCallsErrno > 0 && names && *names && strlen(names) + 3 < sizeof failCalls) {
      snprintf(failCalls, sizeof failCalls, ",%s,", names);
      failFrom = Number("BOARDSIM_FAIL_FROM");
    }
  }
  active = 1;
}

__attribute__((destructor)) static void ReportCount(void) {
  if (active) WriteRecord("count", NULL, NULL, 0);
}

/* Whether `call` is one of the names of failCalls: the name without a
 * leading "__", a trailing "_2" and a trailing "64" (open64, __open64_2). */
static int InFailedClass(const char* call) {
  if (strstr(failCalls, ",all,")) return 1;
  char name[64];
  if (strncmp(call, "__", 2) == 0) call += 2;
  size_t length = strlen(call);
  if (length >= sizeof name - 2) return 0;
  if (length > 2 && strcmp(call + length - 2, "_2") == 0) length -= 2;
  if (length > 2 && strncmp(call + length - 2, "64", 2) == 0) length -= 2;
  name[0] = ',';
  memcpy(name + 1, call, length);
  name[length + 1] = ',';
  name[length + 2] = '\0';
  return strstr(failCalls, name) != NULL;
}

/* The errno that call number `calls` fails with, or 0 when it is made. The
 * first process to fail a call takes the board's failures for itself. */
static int FailureOf(const char* call, const char* arg, int canFail) {
  if (failing < 0) return 0;
  int error = 0;
  if (failAt != 0 && calls == failAt) {
    error = failAtErrno;
  } else if (failCalls[0] && calls >= failFrom && InFailedClass(call)) {
    error = failCallsErrno;
  }
  if (error <= 0 || (!canFail && calls != failAt)) return 0;
  if (failing == 0) {
    int marker = (int)syscall(SYS_openat, AT_FDCWD, failMarkerPath, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    failing = marker < 0 ? -1 : 1;
    if (marker < 0) return 0;
    syscall(SYS_close, marker);
  }
  /* The chosen call that has no failure still takes the board's failure:
   * no later process fails instead. */
  if (!canFail) {
    WriteRecord("unfailable", call, arg, 0);
    return 0;
  }
  WriteRecord("failed", call, arg, error);
  return error;
}

/* Counts one call; kills the process before it when this is the chosen one
 * and no process of the board has been killed yet. Returns the errno the
 * call is to fail with instead of being made, or 0. */
static int CountedCall(const char* call, const char* arg, int canFail) {
  if (!active) return 0;
  ++calls;
  if (killAt != 0 && calls == killAt) {
    int marker = (int)syscall(SYS_openat, AT_FDCWD, markerPath, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (marker >= 0) {
      syscall(SYS_close, marker);
      WriteRecord("killed", call, arg, 0);
      active = 0;
      syscall(SYS_kill, syscall(SYS_getpid), SIGKILL);
      for (;;) pause();
    }
  }
  return FailureOf(call, arg, canFail);
}

static int Point(const char* call, const char* arg) { return CountedCall(call, arg, 1); }

/* The failure of a call that returns -1 and sets errno; `point` is
 * evaluated once. */
#define FAIL_WITH_MINUS_ONE(point)  \
  do {                              \
    int failure_ = (point);         \
    if (failure_) {                 \
      errno = failure_;             \
      return -1;                    \
    }                               \
  } while (0)

static int WritesAccess(int flags) {
  return (flags & O_ACCMODE) != O_RDONLY || (flags & (O_CREAT | O_TRUNC)) != 0;
}

static void* Next(const char* name) { return dlsym(RTLD_NEXT, name); }

/* The next definition of the function being defined (libc's, or a
 * sanitizer's interceptor in front of it). */
#define REAL(name)                     \
  static __typeof__(&name) real_;      \
  if (!real_) real_ = (__typeof__(&name))Next(#name)

/* open and its variants: the mode is there only with O_CREAT or O_TMPFILE. */
#define OPEN_MODE(flags, mode)                            \
  mode_t mode = 0;                                        \
  if ((flags) & (O_CREAT | O_TMPFILE)) {                  \
    va_list args;                                         \
    va_start(args, flags);                                \
    mode = (mode_t)va_arg(args, int);                     \
    va_end(args);                                         \
  }

#define DEFINE_OPEN(name)                                  \
  int name(const char* path, int flags, ...) {             \
    OPEN_MODE(flags, mode)                                 \
    if (WritesAccess(flags)) FAIL_WITH_MINUS_ONE(Point(#name, path)); \
    REAL(name);                                            \
    return real_(path, flags, mode);                       \
  }
DEFINE_OPEN(open)
DEFINE_OPEN(open64)

#define DEFINE_OPENAT(name)                                \
  int name(int dir, const char* path, int flags, ...) {    \
    OPEN_MODE(flags, mode)                                 \
    if (WritesAccess(flags)) FAIL_WITH_MINUS_ONE(Point(#name, path)); \
    REAL(name);                                            \
    return real_(dir, path, flags, mode);                  \
  }
DEFINE_OPENAT(openat)
DEFINE_OPENAT(openat64)

#define DEFINE_OPEN_2(name)                                \
  int name(const char* path, int flags) {                  \
    if (WritesAccess(flags)) FAIL_WITH_MINUS_ONE(Point(#name, path)); \
    REAL(name);                                            \
    return real_(path, flags);                             \
  }
DEFINE_OPEN_2(__open_2)
DEFINE_OPEN_2(__open64_2)

#define DEFINE_OPENAT_2(name)                              \
  int name(int dir, const char* path, int flags) {         \
    if (WritesAccess(flags)) FAIL_WITH_MINUS_ONE(Point(#name, path)); \
    REAL(name);                                            \
    return real_(dir, path, flags);                        \
  }
DEFINE_OPENAT_2(__openat_2)
DEFINE_OPENAT_2(__openat64_2)

#define DEFINE_CREAT(name)                                 \
  int name(const char* path, mode_t mode) {                \
    FAIL_WITH_MINUS_ONE(Point(#name, path));               \
    REAL(name);                                            \
    return real_(path, mode);                              \
  }
DEFINE_CREAT(creat)
DEFINE_CREAT(creat64)

#define DEFINE_FOPEN(name)                                           \
  FILE* name(const char* path, const char* mode) {                   \
    int error = strpbrk(mode, "wa+") ? Point(#name, path) : 0;       \
    if (error) {                                                     \
      errno = error;                                                 \
      return NULL;                                                   \
    }                                                                \
    REAL(name);                                                      \
    return real_(path, mode);                                        \
  }
DEFINE_FOPEN(fopen)
DEFINE_FOPEN(fopen64)

ssize_t write(int fd, const void* data, size_t size) {
  FAIL_WITH_MINUS_ONE(Point("write", ""));
  REAL(write);
  return real_(fd, data, size);
}

ssize_t writev(int fd, const struct iovec* vector, int count) {
  FAIL_WITH_MINUS_ONE(Point("writev", ""));
  REAL(writev);
  return real_(fd, vector, count);
}

ssize_t pwrite(int fd, const void* data, size_t size, off_t offset) {
  FAIL_WITH_MINUS_ONE(Point("pwrite", ""));
  REAL(pwrite);
  return real_(fd, data, size, offset);
}

ssize_t pwrite64(int fd, const void* data, size_t size, off64_t offset) {
  FAIL_WITH_MINUS_ONE(Point("pwrite64", ""));
  REAL(pwrite64);
  return real_(fd, data, size, offset);
}

int ftruncate(int fd, off_t length) {
  FAIL_WITH_MINUS_ONE(Point("ftruncate", ""));
  REAL(ftruncate);
  return real_(fd, length);
}

int ftruncate64(int fd, off64_t length) {
  FAIL_WITH_MINUS_ONE(Point("ftruncate64", ""));
  REAL(ftruncate64);
  return real_(fd, length);
}

int truncate(const char* path, off_t length) {
  FAIL_WITH_MINUS_ONE(Point("truncate", path));
  REAL(truncate);
  return real_(path, length);
}

int truncate64(const char* path, off64_t length) {
  FAIL_WITH_MINUS_ONE(Point("truncate64", path));
  REAL(truncate64);
  return real_(path, length);
}

int fallocate(int fd, int mode, off_t offset, off_t length) {
  FAIL_WITH_MINUS_ONE(Point("fallocate", ""));
  REAL(fallocate);
  return real_(fd, mode, offset, length);
}

int fallocate64(int fd, int mode, off64_t offset, off64_t length) {
  FAIL_WITH_MINUS_ONE(Point("fallocate64", ""));
  REAL(fallocate64);
  return real_(fd, mode, offset, length);
}

ssize_t copy_file_range(int in, off64_t* inOffset, int out, off64_t* outOffset, size_t length,
                        unsigned int flags) {
  FAIL_WITH_MINUS_ONE(Point("copy_file_range", ""));
  REAL(copy_file_range);
  return real_(in, inOffset, out, outOffset, length, flags);
}

/* Calls that name one path. */
#define DEFINE_PATH_CALL(name, params, args, path) \
  int name params {                                \
    FAIL_WITH_MINUS_ONE(Point(#name, path));       \
    REAL(name);                                    \
    return real_ args;                             \
  }
DEFINE_PATH_CALL(rename, (const char* from, const char* to), (from, to), to)
DEFINE_PATH_CALL(renameat, (int fromDir, const char* from, int toDir, const char* to),
                 (fromDir, from, toDir, to), to)
DEFINE_PATH_CALL(renameat2,
                 (int fromDir, const char* from, int toDir, const char* to, unsigned int flags),
                 (fromDir, from, toDir, to, flags), to)
DEFINE_PATH_CALL(link, (const char* from, const char* to), (from, to), to)
DEFINE_PATH_CALL(linkat, (int fromDir, const char* from, int toDir, const char* to, int flags),
                 (fromDir, from, toDir, to, flags), to)
DEFINE_PATH_CALL(symlink, (const char* target, const char* path), (target, path), path)
DEFINE_PATH_CALL(symlinkat, (const char* target, int dir, const char* path), (target, dir, path),
                 path)
DEFINE_PATH_CALL(unlink, (const char* path), (path), path)
DEFINE_PATH_CALL(unlinkat, (int dir, const char* path, int flags), (dir, path, flags), path)
DEFINE_PATH_CALL(remove, (const char* path), (path), path)
DEFINE_PATH_CALL(rmdir, (const char* path), (path), path)
DEFINE_PATH_CALL(mkdir, (const char* path, mode_t mode), (path, mode), path)
DEFINE_PATH_CALL(mkdirat, (int dir, const char* path, mode_t mode), (dir, path, mode), path)
DEFINE_PATH_CALL(chmod, (const char* path, mode_t mode), (path, mode), path)
DEFINE_PATH_CALL(fchmodat, (int dir, const char* path, mode_t mode, int flags),
                 (dir, path, mode, flags), path)
DEFINE_PATH_CALL(chown, (const char* path, uid_t owner, gid_t group), (path, owner, group), path)
DEFINE_PATH_CALL(lchown, (const char* path, uid_t owner, gid_t group), (path, owner, group), path)
DEFINE_PATH_CALL(fchownat, (int dir, const char* path, uid_t owner, gid_t group, int flags),
                 (dir, path, owner, group, flags), path)
DEFINE_PATH_CALL(fchmod, (int fd, mode_t mode), (fd, mode), "")
DEFINE_PATH_CALL(fchown, (int fd, uid_t owner, gid_t group), (fd, owner, group), "")
DEFINE_PATH_CALL(fsync, (int fd), (fd), "")
DEFINE_PATH_CALL(fdatasync, (int fd), (fd), "")
DEFINE_PATH_CALL(syncfs, (int fd), (fd), "")
DEFINE_PATH_CALL(system, (const char* command), (command), command)
DEFINE_PATH_CALL(execv, (const char* path, char* const argv[]), (path, argv), path)
DEFINE_PATH_CALL(execve, (const char* path, char* const argv[], char* const envp[]),
                 (path, argv, envp), path)
DEFINE_PATH_CALL(execvp, (const char* file, char* const argv[]), (file, argv), file)
DEFINE_PATH_CALL(execvpe, (const char* file, char* const argv[], char* const envp[]),
                 (file, argv, envp), file)

void sync(void) {
  CountedCall("sync", "", 0);
  REAL(sync);
  real_();
}

/* A forked child is another process: it neither counts nor fires, so that
 * the points of the program stay the same whatever its children do. */
pid_t fork(void) {
  FAIL_WITH_MINUS_ONE(Point("fork", ""));
  REAL(fork);
  pid_t pid = real_();
  if (pid == 0) active = 0;
  return pid;
}

#define DEFINE_SPAWN(name)                                                                     \
  int name(pid_t* pid, const char* path, const posix_spawn_file_actions_t* actions,            \
           const posix_spawnattr_t* attributes, char* const argv[], char* const envp[]) {      \
    int error = Point(#name, path);                                                            \
    if (error) return error;                                                                   \
    REAL(name);                                                                                \
    return real_(pid, path, actions, attributes, argv, envp);                                  \
  }
DEFINE_SPAWN(posix_spawn)
DEFINE_SPAWN(posix_spawnp)
