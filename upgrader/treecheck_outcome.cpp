#include "upgrader/treecheck_outcome.h"

#include <signal.h>
#include <sys/wait.h>

namespace norv::upgrader {

namespace {

constexpr int kShellCannotExecute = 126;
constexpr int kShellNotFound = 127;
constexpr int kShellSignalBase = 128;

const char kPrefix[] = "Unable to update filesystem: treecheck ";

std::string KilledBy(int signalNumber) {
  return kPrefix + std::string("was killed by signal ") + std::to_string(signalNumber) + "\n";
}

}  // namespace

std::string TreecheckFailure(int systemStatus) {
  const std::string notStarted = kPrefix + std::string("could not be started\n");
  if (systemStatus == -1) return notStarted;
  if (WIFSIGNALED(systemStatus)) return KilledBy(WTERMSIG(systemStatus));
  if (!WIFEXITED(systemStatus)) {
    return kPrefix + std::string("failed with status ") + std::to_string(systemStatus) + "\n";
  }
  const int code = WEXITSTATUS(systemStatus);
  if (code == 0) return "";
  if (code == kShellCannotExecute || code == kShellNotFound) return notStarted;
  if (code > kShellSignalBase && code - kShellSignalBase < NSIG) return KilledBy(code - kShellSignalBase);
  return kPrefix + std::string("failed with status ") + std::to_string(code) + "\n";
}

}  // namespace norv::upgrader
