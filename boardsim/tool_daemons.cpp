// The long-lived stand-ins: the watchdog daemon, the service manager and the
// watchdog program, and the always-succeeding systemctl.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstdlib>

#include "boardsim/background_records.h"
#include "boardsim/call_log.h"
#include "boardsim/tool_daemons.h"

namespace boardsim {

namespace {

[[noreturn]] void StayAlive() {
  while (true) pause();
}

// Detaches from the caller's session and output, as a daemon does.
void BecomeDaemon() {
  setsid();
  int null = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null >= 0) {
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    if (null > 2) close(null);
  }
  closefrom(3);
}

sigset_t ServiceManagerSet() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : kServiceManagerSignals) sigaddset(&set, sig);
  return set;
}

// The one the kernel would hand out first: the lowest-numbered.
int LowestPending(const sigset_t& wanted) {
  sigset_t pending;
  if (sigpending(&pending) != 0) return 0;
  for (int sig = 1; sig < NSIG; ++sig)
    if (sigismember(&pending, sig) == 1 && sigismember(&wanted, sig) == 1) return sig;
  return 0;
}

void Take(int sig) {
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, sig);
  struct timespec now = {0, 0};
  sigtimedwait(&one, nullptr, &now);
}

// Tells the simulator that signals are now caught, not lost.
bool TellReady() {
  const char* ready = getenv(kReadyFdVariable);
  if (!ready) return true;
  int fd = atoi(ready);
  char byte = 1;
  bool ok = write(fd, &byte, 1) == 1;
  close(fd);
  return ok;
}

std::string SignalName(int sig) {
  const char* abbrev = sigabbrev_np(sig);
  return abbrev ? std::string("SIG") + abbrev : "signal " + std::to_string(sig);
}

}  // namespace

int RunSystemctl(const Args&) { return 0; }

int RunWatchdogDaemon(const Args&) {
  pid_t pid = fork();
  if (pid < 0) return 1;
  if (pid == 0) {
    BecomeDaemon();
    StayAlive();
  }
  return 0;
}

int RunServiceManager(const ToolConfig& config) {
  sigset_t wanted = ServiceManagerSet();
  sigprocmask(SIG_BLOCK, &wanted, nullptr);
  int signals = signalfd(-1, &wanted, SFD_CLOEXEC);
  if (signals < 0 || !TellReady()) return 1;
  while (true) {
    // poll does not take the signal: it stays pending, which /proc shows,
    // until it is recorded (and, for one that ends the service manager,
    // until the process is gone).
    struct pollfd ready = {signals, POLLIN, 0};
    if (poll(&ready, 1, -1) < 0) continue;
    int sig = LowestPending(wanted);
    if (sig == 0) continue;
    AppendCall(config.callsPath, "service-manager", {SignalName(sig)});
    if (EndsServiceManager(sig)) return 0;
    Take(sig);
  }
}

int RunWatchdogProgram() {
  MarkStartRecorded();
  StayAlive();
}

}  // namespace boardsim
