/*
 * Starts the fwpkg binary with fork and exec, watches it by polling waitpid, and turns its end
 * into a RunResult. RunFwpkg sends the child's output to two nameless files and reads them back
 * once the child is reaped. Reap is the one place that collects the child, and reaped_ then keeps
 * the other methods from signalling a pid that the system may have given to another process. The
 * remaining functions make and read the files and text that tests compare.
 */
#include "fwpkg_test_support.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

namespace norv::fwpkg::testing {

namespace {

[[noreturn]] void Abort(const char* what, const std::string& path = "") {
  // Saved first, because the calls below may change errno before strerror reads it.
  const int error = errno;
  std::fprintf(stderr, "fwpkg tests: %s%s%s: %s\n", what, path.empty() ? "" : " ", path.c_str(),
               std::strerror(error));
  std::abort();
}

// The pointers borrow from `program` and `args`, so both must outlive the exec. The closing null
// is what execv takes as the end of the list.
std::vector<char*> Argv(const std::string& program, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  return argv;
}

// In the child, before the exec.
void QuietStreams() {
  int null = open("/dev/null", O_WRONLY);
  dup2(null, STDOUT_FILENO);
  dup2(null, STDERR_FILENO);
}

// In the child, before the exec.
void RedirectAndLimit(int out, int err, const RunOptions& options) {
  dup2(out, STDOUT_FILENO);
  dup2(err, STDERR_FILENO);
  struct rlimit limit = {options.fileSizeLimit, options.fileSizeLimit};
  if (options.fileSizeLimit != RLIM_INFINITY) setrlimit(RLIMIT_FSIZE, &limit);
  // By default SIGXFSZ kills a process that writes past the limit; when it is ignored, the write
  // fails with EFBIG instead. An ignored signal stays ignored across the exec, so fwpkg starts
  // with this setting.
  signal(SIGXFSZ, options.ignoreFileSizeSignal ? SIG_IGN : SIG_DFL);
}

RunResult Collect(int status) {
  RunResult result;
  if (WIFEXITED(status)) result.exitStatus = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  return result;
}

std::string Describe(int status) {
  if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
  return "exit status " + std::to_string(WEXITSTATUS(status));
}

}  // namespace

FwpkgProcess::FwpkgProcess(const std::vector<std::string>& args,
                           const std::function<void()>& setUp, const std::string& program) {
  const std::string binary = program.empty() ? std::string(FWPKG_PATH) : program;
  // Built before the fork from a local string that lives until the exec, so the child has only
  // setUp left to do.
  std::vector<char*> argv = Argv(binary, args);
  pid_ = fork();
  if (pid_ == 0) {
    if (setUp) {
      setUp();
    } else {
      QuietStreams();
    }
    execv(argv[0], argv.data());
    // Reached only when execv fails. _exit skips the exit handlers and stdio buffers copied from
    // the test process, and the test sees exit status 127.
    _exit(127);
  }
  if (pid_ < 0) {
    ADD_FAILURE() << "cannot start fwpkg: " << std::strerror(errno);
    reaped_ = true;  // nothing to kill: never signal pid -1
  }
}

FwpkgProcess::~FwpkgProcess() {
  if (reaped_) return;
  // SIGKILL cannot be caught or ignored, so the blocking wait that follows comes to an end.
  kill(pid_, SIGKILL);
  Reap(0);
}

// Options of 0 block until the child ends, while WNOHANG makes this a poll that returns false as
// long as it runs. After the first true, later calls return at once and status_ keeps its value.
bool FwpkgProcess::Reap(int options) {
  if (reaped_) return true;
  pid_t done;
  while ((done = waitpid(pid_, &status_, options)) < 0 && errno == EINTR) {
  }
  if (done == 0) return false;
  if (done < 0) {
    ADD_FAILURE() << "waitpid " << pid_ << ": " << std::strerror(errno);
    // A failed wait also counts as reaped, so the polling loops stop and the destructor sends no
    // signal.
    status_ = -1;
  }
  reaped_ = true;
  return true;
}

::testing::AssertionResult FwpkgProcess::RunsUntil(const std::function<bool()>& condition,
                                                   const std::string& what) {
  bool ended = false;
  bool decided = WaitUntil([&] {
    // Tested before the reap, so a condition that already holds counts as success even if fwpkg
    // has ended by then.
    if (condition()) return true;
    ended = Reap(WNOHANG);
    return ended;
  });
  if (!decided) {
    return ::testing::AssertionFailure() << "not within " << kPatience.count() << " s: " << what;
  }
  if (ended) {
    return ::testing::AssertionFailure()
           << "fwpkg ended (" << Describe(status_) << ") before " << what;
  }
  return ::testing::AssertionSuccess();
}

bool FwpkgProcess::Signal(int signal) { return !reaped_ && kill(pid_, signal) == 0; }

RunResult FwpkgProcess::Wait() {
  if (!WaitUntil([this] { return Reap(WNOHANG); }, kRunLimit)) {
    ADD_FAILURE() << "fwpkg still ran after " << kRunLimit.count() << " s; killed";
    kill(pid_, SIGKILL);
    Reap(0);
  }
  // A run killed above comes back with signal SIGKILL and exitStatus -1.
  return Collect(status_);
}

RunResult RunFwpkg(const std::vector<std::string>& args, const RunOptions& options) {
  // Files instead of pipes: a child with much output cannot block on a full pipe while this
  // process merely polls for its end.
  const int out = AnonymousFile();
  const int err = AnonymousFile();
  RunResult result =
      FwpkgProcess(args, [&] { RedirectAndLimit(out, err, options); }).Wait();
  result.out = ReadAll(out);
  result.err = ReadAll(err);
  close(out);
  close(err);
  return result;
}

int AnonymousFile() {
  FILE* file = std::tmpfile();
  if (file == nullptr) Abort("cannot make an anonymous temporary file");
  // The duplicate keeps the nameless file alive after fclose, which closes the stream's own
  // descriptor.
  int fd = dup(fileno(file));
  std::fclose(file);
  if (fd < 0) Abort("cannot keep an anonymous temporary file open");
  return fd;
}

std::string ReadAll(int fd) {
  std::string text;
  char buffer[4096];
  ssize_t n;
  // The child shares this file offset and leaves it at the end of what it wrote.
  lseek(fd, 0, SEEK_SET);
  while ((n = read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
  return text;
}

std::vector<std::string> ScratchDirectory::Names() const {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(Root())) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Closed before the check, so that an error in writing out the buffer is seen too.
  out.close();
  EXPECT_TRUE(out) << "cannot write " << path;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

bool Exists(const std::string& path) {
  struct stat st;
  // lstat does not follow links, so a dangling link exists here.
  return lstat(path.c_str(), &st) == 0;
}

void MakeSparseFile(const std::string& path, off_t size) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0 || ftruncate(fd, size) != 0) Abort("cannot make the sparse file", path);
  close(fd);
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  // A final line end adds no empty line: "a\n\nb\n" gives "a", "" and "b".
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string FirstLine(const std::string& text) {
  std::vector<std::string> lines = Lines(text);
  return lines.empty() ? std::string() : lines.front();
}

std::string LastLine(const std::string& text) {
  std::vector<std::string> lines = Lines(text);
  return lines.empty() ? std::string() : lines.back();
}

}  // namespace norv::fwpkg::testing
