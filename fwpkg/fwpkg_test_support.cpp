#include "fwpkg_test_support.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

namespace norv::fwpkg::testing {

namespace {

std::vector<char*> Argv(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(FWPKG_PATH));
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  return argv;
}

// In the child: redirect, apply the options and exec. Never returns.
[[noreturn]] void ExecChild(std::vector<char*>& argv, int out, int err,
                            const RunOptions& options) {
  dup2(out, STDOUT_FILENO);
  dup2(err, STDERR_FILENO);
  struct rlimit limit = {options.fileSizeLimit, options.fileSizeLimit};
  if (options.fileSizeLimit != RLIM_INFINITY) setrlimit(RLIMIT_FSIZE, &limit);
  signal(SIGXFSZ, options.ignoreFileSizeSignal ? SIG_IGN : SIG_DFL);
  execv(argv[0], argv.data());
  _exit(127);
}

RunResult Collect(int status) {
  RunResult result;
  if (WIFEXITED(status)) result.exitStatus = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  return result;
}

}  // namespace

RunResult RunFwpkg(const std::vector<std::string>& args,
                   const RunOptions& options) {
  FILE* out = tmpfile();
  FILE* err = tmpfile();
  std::vector<char*> argv = Argv(args);
  pid_t pid = fork();
  if (pid == 0) ExecChild(argv, fileno(out), fileno(err), options);
  int status = 0;
  waitpid(pid, &status, 0);
  RunResult result = Collect(status);
  for (auto [file, text] : {std::pair{out, &result.out}, std::pair{err, &result.err}}) {
    rewind(file);
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, file)) > 0) text->append(buffer, n);
    fclose(file);
  }
  return result;
}

pid_t StartFwpkg(const std::vector<std::string>& args) {
  std::vector<char*> argv = Argv(args);
  int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
  pid_t pid = fork();
  if (pid == 0) ExecChild(argv, null, null, RunOptions{});
  close(null);
  return pid;
}

RunResult WaitFor(pid_t pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  return Collect(status);
}

ScratchDirectory::ScratchDirectory() {
  std::string pattern =
      (std::filesystem::temp_directory_path() / "fwpkg-test-XXXXXX").string();
  if (mkdtemp(&pattern[0]) == nullptr) std::abort();
  root_ = pattern;
}

ScratchDirectory::~ScratchDirectory() {
  std::error_code ignored;
  std::filesystem::remove_all(root_, ignored);
}

std::vector<std::string> ScratchDirectory::Names() const {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(root_)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

void MakeSparseFile(const std::string& path, off_t size) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0 || ftruncate(fd, size) != 0) std::abort();
  close(fd);
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace norv::fwpkg::testing
