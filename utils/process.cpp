// Starting programs by fork and execvp with separate arguments: no shell ever
// sees them, so a value taken from outside cannot change the command.
#include "utils/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace norv::upgrader::process {

namespace {

// The C argument vector, built before fork: the child may only make
// async-signal-safe calls until it execs.
std::vector<char*> ArgumentVector(const std::vector<std::string>& argv) {
  std::vector<char*> result;
  result.reserve(argv.size() + 1);
  for (const std::string& argument : argv) {
    result.push_back(const_cast<char*>(argument.c_str()));
  }
  result.push_back(nullptr);
  return result;
}

// Runs in a forked child: execs, or reports errno through the pipe and exits
// with 127 as a shell would for a program it cannot run.
[[noreturn]] void ExecOrReport(std::vector<char*>& args, int reportFd) {
  execvp(args[0], args.data());
  int error = errno;
  ssize_t ignored = write(reportFd, &error, sizeof error);
  (void)ignored;
  _exit(127);
}

pid_t WaitFor(pid_t pid, int& status) {
  pid_t result;
  do {
    result = waitpid(pid, &status, 0);
  } while (result < 0 && errno == EINTR);
  return result;
}

// Reads the exec report of a child: true when the child reported a failed
// exec, false when the pipe closed on a successful exec.
bool ExecFailed(int reportFd) {
  int error = 0;
  ssize_t count;
  do {
    count = read(reportFd, &error, sizeof error);
  } while (count < 0 && errno == EINTR);
  return count > 0;
}

}  // namespace

std::string ProgramFailure(int status, bool byShell) {
  constexpr int kShellCannotExecute = 126;
  constexpr int kShellNotFound = 127;
  constexpr int kShellSignalBase = 128;
  const std::string notStarted = "could not be started";
  auto killedBy = [](int signal) { return "was killed by signal " + std::to_string(signal); };
  if (status == -1) return notStarted;
  if (WIFSIGNALED(status)) return killedBy(WTERMSIG(status));
  if (!WIFEXITED(status)) return "failed with status " + std::to_string(status);
  const int code = WEXITSTATUS(status);
  if (code == 0) return "";
  if (byShell && (code == kShellCannotExecute || code == kShellNotFound)) return notStarted;
  if (byShell && code > kShellSignalBase && code - kShellSignalBase < NSIG) {
    return killedBy(code - kShellSignalBase);
  }
  return "failed with status " + std::to_string(code);
}

int RunProgram(const std::vector<std::string>& argv) {
  if (argv.empty()) return -1;
  std::vector<char*> args = ArgumentVector(argv);
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) return -1;
  pid_t pid = fork();
  if (pid < 0) {
    close(report[0]);
    close(report[1]);
    return -1;
  }
  if (pid == 0) {
    close(report[0]);
    ExecOrReport(args, report[1]);
  }
  close(report[1]);
  bool failedToStart = ExecFailed(report[0]);
  close(report[0]);
  int status = 0;
  if (WaitFor(pid, status) < 0) return -1;
  return failedToStart ? -1 : status;
}

bool StartProgram(const std::vector<std::string>& argv) {
  if (argv.empty()) return false;
  std::vector<char*> args = ArgumentVector(argv);
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) return false;
  // Double fork: the intermediate child exits at once and is reaped here; the
  // program itself is re-parented to init, which reaps it when it ends.
  pid_t pid = fork();
  if (pid < 0) {
    close(report[0]);
    close(report[1]);
    return false;
  }
  if (pid == 0) {
    close(report[0]);
    pid_t grandchild = fork();
    if (grandchild == 0) ExecOrReport(args, report[1]);
    _exit(grandchild < 0 ? 1 : 0);
  }
  close(report[1]);
  int status = 0;
  bool forked = WaitFor(pid, status) >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  // The pipe closes once the program has been exec'd (or its start failed).
  bool failedToStart = forked && ExecFailed(report[0]);
  close(report[0]);
  return forked && !failedToStart;
}

}  // namespace norv::upgrader::process
