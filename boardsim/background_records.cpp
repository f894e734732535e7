/*
 * Tells from the signal masks in /proc whether another process still has something to record. A
 * process marks its recorded start by installing a handler, and observers look for that signal
 * among the caught ones; for sent signals they look at the pending ones. WaitUntilSettled polls a
 * condition that callers build from these queries.
 */
#include "boardsim/background_records.h"

#include <time.h>

#include "boardsim/proc_status.h"

namespace boardsim {

namespace {

void DoNothing(int) {}

int64_t MonotonicMs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace

uint64_t ServiceManagerSignalMask() {
  uint64_t mask = 0;
  for (int sig : kServiceManagerSignals) mask |= SignalBit(sig);
  return mask;
}

bool EndsServiceManager(int sig) { return sig != SIGUSR1 && sig != SIGUSR2; }

bool SignalPending(const std::string& procDir, int pid, uint64_t signals) {
  // A pid of -1 stands for no process and gives false, as does one whose status cannot be read.
  ProcessSignals state;
  return pid > 0 && ReadProcessSignals(procDir, pid, state) && !HasEnded(state.state) &&
         (state.pending & signals) != 0;
}

void MarkStartRecorded() {
  struct sigaction action = {};
  action.sa_handler = DoNothing;
  sigemptyset(&action.sa_mask);
  sigaction(kStartRecordedSignal, &action, nullptr);
}

std::vector<int> UnrecordedStarts(const std::string& procDir, const std::string& program) {
  std::vector<int> unrecorded;
  if (program.empty()) return unrecorded;
  for (int pid : ProcessIds(procDir)) {
    if (ExecutableOf(procDir, pid) != program) continue;
    ProcessSignals state;
    if (!ReadProcessSignals(procDir, pid, state) || HasEnded(state.state)) continue;
    if (state.pending & SignalBit(SIGKILL)) continue;  // killed: no record will come
    if (!(state.caught & SignalBit(kStartRecordedSignal))) unrecorded.push_back(pid);
  }
  return unrecorded;
}

bool WaitUntilSettled(const std::function<bool()>& settled, int boundMs) {
  // The monotonic clock keeps the bound right when the system time is set. The condition is asked
  // before the clock, so even a bound of 0 asks once.
  const int64_t deadline = MonotonicMs() + boundMs;
  while (!settled()) {
    if (MonotonicMs() >= deadline) return false;
    struct timespec pause = {0, 1000000};
    nanosleep(&pause, nullptr);
  }
  return true;
}

}  // namespace boardsim
