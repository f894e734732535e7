// The long-lived stand-ins: the watchdog daemon, the service manager and the
// watchdog program, and the always-succeeding systemctl.
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <cstdlib>

#include "call_log.h"
#include "tools.h"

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
  sigset_t wanted;
  sigemptyset(&wanted);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2}) sigaddset(&wanted, sig);
  sigprocmask(SIG_BLOCK, &wanted, nullptr);

  // Tell the simulator that signals are now caught, not lost.
  if (const char* ready = getenv(kReadyFdVariable)) {
    int fd = atoi(ready);
    char byte = 1;
    if (write(fd, &byte, 1) != 1) return 1;
    close(fd);
  }
  while (true) {
    int sig = sigwaitinfo(&wanted, nullptr);
    if (sig < 0) continue;
    AppendCall(config.callsPath, "service-manager", {SignalName(sig)});
    if (sig != SIGUSR1 && sig != SIGUSR2) return 0;
  }
}

int RunWatchdogProgram() { StayAlive(); }

}  // namespace boardsim
