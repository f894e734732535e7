// Setting the permission bits of a listed directory or file.
#ifndef NORV_UPGRADER_VALIDATOR_PERMISSION_REPAIR_H
#define NORV_UPGRADER_VALIDATOR_PERMISSION_REPAIR_H

#include <cerrno>
#include <string>

#include "utils/permissions.h"
#include "utils/print_line.h"

namespace norv::upgrader::internal {

// Sets the bits, printing "Unable to repair permissions on " and the path
// when that fails. False when the path is a symbolic link: what it points
// to (/tmp for a /var/tmp link, say) is not the database's to change, so the
// item stays listed without a check of the bits, which would follow the link.
inline bool SetItemPermissions(const std::string& path, unsigned int perm) {
  if (utils::SetPermissions(path, perm)) return true;
  bool link = errno == ELOOP;
  utils::PrintLine("Unable to repair permissions on ", path);
  return !link;
}

// Sets the bits and checks them: true when they hold, after `repairedLine`
// and the path in debug mode; else `failedLine` and the path are printed.
inline bool RepairItemPermissions(const std::string& path, unsigned int perm, bool debug,
                                  const char* repairedLine, const char* failedLine) {
  if (!SetItemPermissions(path, perm)) return false;
  if (!utils::VerifyPermissions(path, perm, debug)) {
    utils::PrintLine(failedLine, path);
    return false;
  }
  if (debug) utils::PrintLine(repairedLine, path);
  return true;
}

}  // namespace norv::upgrader::internal

#endif
