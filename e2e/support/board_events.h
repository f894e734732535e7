// What a board run logged and started, as one list of readable events in
// time order, so that a test states a whole run in one table:
//   "log3 Checking /tmp//ud1\n"          a system-log record of priority 3
//   "run sh -c 'touch /etc/upgrade_started'"   a recorded call
// System-log records carry the time the kernel queued them and calls the
// time the tool started, both on CLOCK_REALTIME, so a program that waits for
// every command gives one fixed order.
#ifndef E2E_SUPPORT_BOARD_EVENTS_H
#define E2E_SUPPORT_BOARD_EVENTS_H

#include <initializer_list>
#include <set>
#include <string>
#include <vector>

#include "boardsim/board_run.h"

namespace norv::e2e {

using Events = std::vector<std::string>;

std::string LogEvent(int priority, const std::string& text);
std::string CallEvent(const std::string& tool, const std::vector<std::string>& args);
// The call of a command line split at blanks: CallEvent("pkill -9 -x -- x").
std::string CallEvent(const std::string& commandLine);

// A command run through the shell ("sh -c COMMAND"), followed by the record
// of the tool it runs when that tool records itself (a stand-in or wrapper
// that exists on the board).
Events ShellEvents(const std::string& command, bool toolRecords = true);

// The run's system-log records and calls merged by time. Calls by the tools
// in `leaveOut` are not listed: processes that run beside the command (a
// program started in the background, a daemon reacting to a signal) have no
// fixed place in the order and are checked on their own.
Events Timeline(const boardsim::BoardRun& run, const std::set<std::string>& leaveOut = {});

// Sorts every run of consecutive events that begin with `prefix`, for
// records whose order among themselves is not fixed (a directory listing).
void SortRuns(Events* events, const std::string& prefix);

// The calls made by one tool, as CallEvent texts.
Events CallsOf(const boardsim::BoardRun& run, const std::string& tool);
// The time of the first call matching `event` (a CallEvent text), 0 if none.
uint64_t CallTime(const boardsim::BoardRun& run, const std::string& event);

// Events one per line, line ends and control characters inside them
// escaped as \n, for comparisons whose failure shows a readable diff.
std::string Describe(const Events& events);

// The pieces one after another.
Events Sequence(std::initializer_list<Events> pieces);

}  // namespace norv::e2e

#endif
