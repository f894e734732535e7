/*
 * Tells which step of an upgrade a lost header write belongs to. PhaseOfWrite walks the trace up
 * to that write and counts the log messages before it; PhaseAfter then matches that many texts of
 * the log against a table of boundaries. The trace gives only the kind of each event, so trace and
 * log must come from the same run. The device-tree flash has no message of its own and is told by
 * the flash events around the write.
 */
#include "emuboard/cut_phase.h"

#include <algorithm>

namespace norv::emuboard {

namespace {

struct Boundary {
  const char* message;  // the beginning of the text that ends the phase before
  Phase next;
};

// kDeviceTreeFlash has no row: "Updated system" leads straight to kAfterTreecheck, which
// PhaseOfWrite alone can narrow down to the flash.
const Boundary kBoundaries[] = {
    {"Trying to parse ", Phase::kUnpacking},
    {"FSUpg: V0.0.1: FS Upgrader started", Phase::kValidation},
    {"Beginning filesystem update", Phase::kDirectories},
    {"Updated directory structure", Phase::kModules},
    {"Updated new kernel modules", Phase::kKernelFlash},
    {"Updated kernel", Phase::kOtherFiles},
    {"Updated filesystem", Phase::kLinks},
    {"Updated links within filesystem", Phase::kTreecheckEnd},
    {"Updated system", Phase::kAfterTreecheck},
    {"Successfully upgraded firmware", Phase::kFinish},
};

// Indexed by the value of Phase, so the names must keep the enum's order; one too few would leave
// a null pointer at the end.
const char* const kNames[kPhaseCount] = {
    "fwinstall: preparation",        "fwinstall: unpacking and SQLite library",
    "treecheck: validation",         "treecheck: directories",
    "treecheck: kernel modules",     "treecheck: kernel flash (mtd0)",
    "treecheck: other files",        "treecheck: links",
    "treecheck: final sync",         "fwinstall: device-tree flash (mtd1)",
    "fwinstall: marker and services", "fwinstall: finish",
};

bool BeginsWith(const std::string& text, const char* prefix) {
  return text.compare(0, std::char_traits<char>::length(prefix), prefix) == 0;
}

}  // namespace

const char* PhaseName(Phase phase) {
  return kNames[static_cast<size_t>(phase)];
}

bool IsFlashPhase(Phase phase) {
  return phase == Phase::kKernelFlash || phase == Phase::kDeviceTreeFlash;
}

Phase PhaseAfter(const std::vector<std::string>& messages) {
  Phase phase = Phase::kPreparation;
  for (const std::string& message : messages) {
    for (const Boundary& boundary : kBoundaries) {
      // Only forward: a message of an earlier step that comes again (a
      // failure's text, say) does not take the run back.
      if (boundary.next > phase && BeginsWith(message, boundary.message)) phase = boundary.next;
    }
  }
  return phase;
}

bool PhaseOfWrite(const std::vector<TraceEvent>& trace, size_t write,
                  const std::vector<std::string>& messages, Phase& phase, std::string& error) {
  size_t writes = 0;
  size_t sent = 0;
  bool flashedBefore = false;  // since the last message
  for (auto event = trace.begin(); event != trace.end(); ++event) {
    if (*event == TraceEvent::kLogMessage) {
      ++sent;
      flashedBefore = false;
    }
    if (*event == TraceEvent::kFlash) flashedBefore = true;
    // Counts header writes up to the wanted one: with `write` 3, the third ends the walk, and
    // `sent` and `flashedBefore` describe what came before it.
    if (*event != TraceEvent::kHeaderWrite || ++writes < write) continue;
    // Without this check the range taken from `messages` below would run past its end.
    if (sent > messages.size()) {
      error = "the trace holds " + std::to_string(sent) + " messages before the cut, the log " +
              std::to_string(messages.size());
      return false;
    }
    phase = PhaseAfter(std::vector<std::string>(messages.begin(),
                                                messages.begin() + static_cast<long>(sent)));
    bool flashedAfter = std::find(event, trace.end(), TraceEvent::kFlash) != trace.end();
    if (phase == Phase::kAfterTreecheck && flashedBefore && flashedAfter) {
      phase = Phase::kDeviceTreeFlash;
    }
    return true;
  }
  error = "the trace holds " + std::to_string(writes) + " header writes, fewer than " +
          std::to_string(write);
  return false;
}

}  // namespace norv::emuboard
