/*
 * Turns a wait status into a finished log line by putting a fixed lead before the text from
 * process::ProgramFailure.
 */
#include "upgrader/treecheck_outcome.h"

#include "utils/process.h"

namespace norv::upgrader {

std::string TreecheckFailure(int systemStatus) {
  const std::string failure = process::ProgramFailure(systemStatus, true);
  if (failure.empty()) return "";
  return "Unable to update filesystem: treecheck " + failure + "\n";
}

}  // namespace norv::upgrader
