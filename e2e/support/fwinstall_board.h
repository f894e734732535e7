// Runs of fwinstall on the board simulator.
#ifndef E2E_SUPPORT_FWINSTALL_BOARD_H
#define E2E_SUPPORT_FWINSTALL_BOARD_H

#include <cstdint>
#include <functional>
#include <string>

#include "boardsim/board_run.h"

namespace norv::e2e {

// Where fwinstall is installed on the board (its argv[0] there) and where
// the recording watchdog program lies by default.
constexpr char kFwinstallOnBoard[] = "/usr/bin/fwinstall";
constexpr char kWatchdogOnBoard[] = "/tmp/wdprog";

// The size of the board's "/" unless a case sets its own: well above what an
// upgrade needs, and the same on every host.
constexpr uint64_t kFwinstallRootSize = 256ull << 20;

// A kestraA board (type 30) with fwinstall at /usr/bin/fwinstall and the
// recording watchdog program at `watchdogProgram` (none when empty), whose
// command is "fwinstall WATCHDOGARGUMENT". The marker and the library
// links and file that fwinstall makes are removed first, so that the host's
// own do not show.
boardsim::BoardSpec FwinstallSpec(const std::string& watchdogArgument = kWatchdogOnBoard,
                                  const std::string& watchdogProgram = kWatchdogOnBoard);

// T of the stale-package rule, now.
uint32_t CurrentTimeStamp();

// Replaces every "<T>", "<T-N>" and "<T+N>" with the unsigned 32-bit
// decimal digits of T, T-N and T+N.
std::string WithTimeStamp(const std::string& text, uint32_t timeStamp);

// Runs the board that `makeSpec` describes for the current T. T moves every
// 1000 seconds; when it moved during the run, the run is repeated with a
// board described for the new T, so that the run returned saw the T its
// board was made for. `timeStamp` (optional) receives that T.
boardsim::BoardRun RunAtStableTimeStamp(const std::function<boardsim::BoardSpec(uint32_t)>& makeSpec,
                                        uint32_t* timeStamp = nullptr);

}  // namespace norv::e2e

#endif
