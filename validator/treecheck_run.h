// The run of treecheck: validation, the free-space gate, the repair and the
// kernel flash, in one fixed sequence.
#ifndef NORV_UPGRADER_VALIDATOR_TREECHECK_RUN_H
#define NORV_UPGRADER_VALIDATOR_TREECHECK_RUN_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "utils/flash_image.h"

namespace norv::upgrader::treecheck {

// What the run needs from the board besides the filesystem itself.
struct Platform {
  // Free bytes on "/"; false when they cannot be measured.
  std::function<bool(unsigned int& freeBytes)> freeSpace;
  // Runs a fixed command through the shell and returns system()'s status.
  std::function<int(const std::string& command)> shell;
  // Starts a program with separate arguments, no shell, and returns its wait
  // status, or -1 when it could not be started.
  std::function<int(const std::vector<std::string>& argv)> runProgram;
  // Flushes the filesystems.
  std::function<void()> sync;
  // The sizes of the kernel image and partition, and the read-back.
  utils::FlashAccess flash;
};

// The free-space gate: the run goes on when `spaceRequired` is at most
// kFreeSpaceFactor times `freeBytes`.
constexpr double kFreeSpaceFactor = 1.2;
bool SpaceSuffices(uint32_t spaceRequired, unsigned int freeBytes);

// The real board: MountFreeSpace of "/", system(), RunProgram, sync() and
// the partitions as they are.
Platform BoardPlatform();

// Runs the whole sequence for treecheck's command line and returns its exit
// status: 0 when every step succeeded and every item was repaired, 1
// otherwise. Items left unrepaired are summarised by Validator::Report()
// after the links, before "Updated system". Rows whose path is not absolute
// are logged once, right after the validation, as "Ignored N database rows
// whose path is not absolute" (priority 3), and also make the status 1; so
// does each link where the database lists a directory that is no alias of a
// listed one, logged there as "Not following link PATH where the database
// lists a directory" (priority 3).
int Run(int argc, const char* const* argv, const Platform& platform);

}  // namespace norv::upgrader::treecheck

#endif
