// Runs a piece of fwpkg in a child process that sees a directory as its
// root "/", read-only: in a private mount namespace (and, for a user other
// than root or where root may not make one, in a private user namespace in
// which that user is root) the child enters a read-only view of the
// directory (read_only_view.h). Nothing the child does reaches the
// directory or the machine's mounts.
#ifndef NORV_FWPKG_CONFINED_RUN_H
#define NORV_FWPKG_CONFINED_RUN_H

#include <sys/types.h>

#include <functional>
#include <string>

namespace norv::fwpkg {

struct ConfinedSteps {
  // Runs before the chroot, with the bind in place: opens what lies
  // outside the root. False, with *error, ends the child with status 1.
  std::function<bool(std::string* error)> beforeEntering;
  // Runs with the root as "/"; its result is the child's exit status.
  // `asRoot`: the child kept root's right to read every file (it is not in
  // a user namespace).
  std::function<int(bool asRoot)> inside;
  // Runs in the parent every few hundred milliseconds while the child runs.
  std::function<void(pid_t child)> whileWaiting;
};

// Forks the child for `root` (a directory) and waits for it. Returns its
// exit status, or -1 with *error when it could not be started or was
// killed. A failure to set up the root ends the child with status 1 after
// a line on `errorFd`.
int RunConfined(const std::string& root, const ConfinedSteps& steps, int errorFd,
                std::string* error);

}  // namespace norv::fwpkg

#endif
