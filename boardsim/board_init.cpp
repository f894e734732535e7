/*
 * Acts as init for a simulated board: it enters the board's root, starts the service manager if
 * one is wanted, runs the command and reports how it ended and which processes are still alive.
 * Results go to reportFd as records, either an error from Fail or an exit or signal record
 * followed by process lines. /proc is mounted first because the later waits and the process list
 * read it. RunInit does not return; its paths end in _exit.
 */
#include "boardsim/board_init.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "boardsim/background_records.h"
#include "boardsim/fs_util.h"
#include "boardsim/process_list.h"
#include "boardsim/record_codec.h"
#include "boardsim/result_files.h"
#include "boardsim/tool_config.h"

namespace boardsim {

namespace {

void Report(int fd, const std::vector<std::string>& fields) {
  std::string line = JoinRecord(fields);
  WriteAll(fd, line.data(), line.size());
}

[[noreturn]] void Fail(const InitParams& p, const std::string& message) {
  Report(p.reportFd, {"error", message});
  _exit(1);
}

// The pointers borrow from `strings`, which must outlive them; the closing null is what the exec
// functions require.
std::vector<char*> CStrings(const std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  for (const std::string& s : strings) pointers.push_back(const_cast<char*>(s.c_str()));
  pointers.push_back(nullptr);
  return pointers;
}

void RedirectInputToNull() {
  int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (null >= 0) {
    dup2(null, 0);
    if (null != 0) close(null);
  }
}

// Starts the service manager and waits until it catches its signals.
pid_t StartServiceManager(const InitParams& p) {
  int ready[2];
  // Both ends close on exec, so the service manager keeps just the copy placed at descriptor 3.
  if (pipe2(ready, O_CLOEXEC) != 0) Fail(p, ErrnoText("pipe"));
  pid_t pid = fork();
  if (pid < 0) Fail(p, ErrnoText("fork"));
  if (pid == 0) {
    setsid();
    RedirectInputToNull();
    int null = open("/dev/null", O_WRONLY);
    if (null >= 0) {
      dup2(null, 1);
      dup2(null, 2);
    }
    // dup2 onto the same number does nothing and would leave close-on-exec set, so in that case
    // the flag is cleared by hand.
    if (ready[1] == 3) fcntl(3, F_SETFD, 0);
    else dup2(ready[1], 3);
    closefrom(4);
    std::string readyVariable = std::string(kReadyFdVariable) + "=3";
    std::vector<std::string> env = {"PATH=" + std::string(kBoardPath), readyVariable};
    std::vector<std::string> argv = {"service-manager"};
    // The temporary vectors live until the call has ended, so their pointers are valid for execve.
    execve(kServiceManagerPath, CStrings(argv).data(), CStrings(env).data());
    _exit(127);
  }
  // The parent's write end must go first: then a child that ends without writing its byte makes
  // the read return 0 instead of blocking for ever.
  close(ready[1]);
  char byte = 0;
  ssize_t n;
  do {
    n = read(ready[0], &byte, 1);
  } while (n < 0 && errno == EINTR);
  close(ready[0]);
  if (n != 1) Fail(p, "the service manager did not start");
  return pid;
}

[[noreturn]] void ExecCommand(const InitParams& p) {
  setsid();
  umask(022);
  RedirectInputToNull();
  dup2(p.stdoutFd, 1);
  dup2(p.stderrFd, 2);
  // Comes after the copies to 1 and 2, and keeps the report and lifeline descriptors out of the
  // command.
  closefrom(3);
  // execvp looks the name up on the PATH of this process's own environment.
  clearenv();
  // putenv stores the pointer itself, so the strings in `p` have to stay in place until the exec.
  for (const std::string& setting : p.environment) putenv(const_cast<char*>(setting.c_str()));
  std::vector<char*> argv = CStrings(p.command);
  execvp(argv[0], argv.data());
  // Saved at once, since fprintf may change errno. The status follows the shell: 127 for a command
  // not found, 126 for one that cannot be run.
  int err = errno;
  fprintf(stderr, "boardsim: cannot run %s: %s\n", p.command[0].c_str(), strerror(err));
  _exit(err == ENOENT ? 127 : 126);
}

// Reaps every child that has ended; forgets the service manager once it
// is among them.
void ReapZombies(pid_t& serviceManager) {
  int status;
  pid_t pid;
  while ((pid = waitpid(-1, &status, WNOHANG)) > 0) {
    if (pid == serviceManager) serviceManager = -1;
  }
}

// Waits for any child, so others that end meanwhile are reaped too. Returns the raw wait status,
// or -1 if waiting fails for a reason other than an interruption.
int WaitForCommand(pid_t command, pid_t& serviceManager) {
  while (true) {
    int status = 0;
    pid_t pid = waitpid(-1, &status, 0);
    if (pid == command) return status;
    if (pid == serviceManager) serviceManager = -1;
    if (pid < 0 && errno != EINTR) return -1;
  }
}

// The service manager may not have handled a signal sent just before the
// command ended, nor a watchdog program recorded its start: both would be
// lost when the board ends. Waits (bounded) until neither is to come.
void AwaitBackgroundRecords(const InitParams& p, pid_t& serviceManager) {
  const uint64_t signals = ServiceManagerSignalMask();
  WaitUntilSettled([&] {
    // Reaping first sets an ended service manager to -1, for which SignalPending is false, so its
    // pid is not looked up again.
    ReapZombies(serviceManager);
    return !SignalPending("/proc", serviceManager, signals) &&
           UnrecordedStarts("/proc", p.watchdogProgram).empty();
  });
}

}  // namespace

void RunInit(const InitParams& p) {
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  struct pollfd lifeline = {p.lifelineFd, POLLIN, 0};
  // If the parent died before the prctl above, no death signal will come; the lifeline shows that
  // case. Hence the order: request the signal, then check.
  if (poll(&lifeline, 1, 0) != 0) _exit(1);  // the simulator is already gone
  prctl(PR_SET_NAME, "init");
  sigset_t none;
  // A blocked-signal mask passes through fork and exec, so clearing it here gives all the board's
  // processes an empty one.
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);

  std::string proc = p.boardRoot + "/proc";
  // Uses the path as seen from outside, because the chroot comes afterwards.
  if (mount("proc", proc.c_str(), "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0)
    Fail(p, ErrnoText("mounting /proc"));
  if (chroot(p.boardRoot.c_str()) != 0 || chdir("/") != 0) Fail(p, ErrnoText("entering the board"));

  pid_t serviceManager = p.serviceManager ? StartServiceManager(p) : -1;
  pid_t command = fork();
  if (command < 0) Fail(p, ErrnoText("fork"));
  if (command == 0) ExecCommand(p);

  int status = WaitForCommand(command, serviceManager);
  AwaitBackgroundRecords(p, serviceManager);
  // Processes that ended during the wait are collected first, so that they do not appear among
  // those alive.
  ReapZombies(serviceManager);
  std::vector<ProcessEntry> alive = ListProcesses("/proc", 1);
  if (status < 0) Fail(p, "lost the command's status");
  if (WIFEXITED(status)) Report(p.reportFd, {"exit", std::to_string(WEXITSTATUS(status))});
  else Report(p.reportFd, {"signal", std::to_string(WTERMSIG(status))});
  for (const ProcessEntry& process : alive) {
    std::string line = "process\t" + FormatProcess(process);
    WriteAll(p.reportFd, line.data(), line.size());
  }
  _exit(0);
}

}  // namespace boardsim
