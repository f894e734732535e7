// The records of the processes that run beside the command: the service
// manager's record of a signal and the watchdog program's record of its
// start. Each process shows in /proc whether its record is still to come,
// so that whoever must not act before that record (pkill before it kills,
// init before it ends the board) can wait for it.
#ifndef BOARDSIM_BACKGROUND_RECORDS_H
#define BOARDSIM_BACKGROUND_RECORDS_H

#include <signal.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace boardsim {

// How long a wait for a record may take before the waiter goes on without it.
inline constexpr int kRecordWaitMs = 2000;

// The signals the service manager records. Each stays pending until the
// service manager has recorded it, and one that ends it until it has exited.
inline constexpr int kServiceManagerSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2};
uint64_t ServiceManagerSignalMask();
bool EndsServiceManager(int sig);

// Whether the process is alive with one of `signals` pending.
bool SignalPending(const std::string& procDir, int pid, uint64_t signals);

// Once its start is recorded, the watchdog program catches this signal with
// a handler that does nothing (the default action ignores it as well), so
// that /proc/PID/status lists it under SigCgt. No exec passes a handler on.
inline constexpr int kStartRecordedSignal = SIGWINCH;
void MarkStartRecorded();

// The live processes executing `program` (a board path) whose start record
// is still to come.
std::vector<int> UnrecordedStarts(const std::string& procDir, const std::string& program);

// Asks `settled` every millisecond until it is true or `boundMs` have
// passed; returns its last answer.
bool WaitUntilSettled(const std::function<bool()>& settled, int boundMs = kRecordWaitMs);

}  // namespace boardsim

#endif
