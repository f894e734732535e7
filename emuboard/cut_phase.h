// Test-only: where in an upgrade a power cut fell, told by the programs' log
// messages that were sent before the write that was lost.
#ifndef NORV_EMUBOARD_CUT_PHASE_H
#define NORV_EMUBOARD_CUT_PHASE_H

#include <cstddef>
#include <string>
#include <vector>

#include "emuboard/cut_records.h"

namespace norv::emuboard {

// The steps of an upgrade, in their order; each begins with the message that
// its predecessor ends with (fwinstall's and treecheck's system-log texts).
enum class Phase {
  kPreparation,        // fwinstall before the parse
  kUnpacking,          // the parse, the entries, the SQLite library and its links
  kValidation,         // treecheck up to "Beginning filesystem update"
  kDirectories,
  kModules,
  kKernelFlash,        // /dev/mtd0
  kOtherFiles,
  kLinks,
  kTreecheckEnd,       // treecheck's last sync
  kDeviceTreeFlash,    // /dev/mtd1 written before and after the cut
  kAfterTreecheck,     // fwinstall after treecheck, outside the flash
  kFinish,             // fwinstall's finish routine
};
constexpr size_t kPhaseCount = static_cast<size_t>(Phase::kFinish) + 1;

const char* PhaseName(Phase phase);
// The flash of a partition that holds a single copy, by design: a cut there
// is counted apart.
bool IsFlashPhase(Phase phase);

// The phase a run is in once it has sent `messages` (the texts of its
// fwinstall and treecheck log lines, in order).
Phase PhaseAfter(const std::vector<std::string>& messages);

// The phase in which the `write`-th header write of the trace (counted from
// 1) fell: the messages sent before it, out of the run's `messages`; after
// treecheck, the device-tree flash only when writes through /dev/mtdN come
// both before and after it (fwinstall logs nothing around the flash).
// False, with `error`, when the trace holds fewer writes or more messages
// than the log.
bool PhaseOfWrite(const std::vector<TraceEvent>& trace, size_t write,
                  const std::vector<std::string>& messages, Phase& phase, std::string& error);

}  // namespace norv::emuboard

#endif
