// Setting the owner and the permission bits of a listed directory or file.
#ifndef NORV_UPGRADER_VALIDATOR_PERMISSION_REPAIR_H
#define NORV_UPGRADER_VALIDATOR_PERMISSION_REPAIR_H

#include <cerrno>
#include <string>

#include "utils/permissions.h"
#include "utils/print_line.h"

namespace norv::upgrader::internal {

// Sets the owner the row records, then the bits (a change of owner clears
// set-id bits), printing "Unable to repair permissions on " and the path
// when either fails. False when the path is a symbolic link: what it points
// to (/tmp for a /var/tmp link, say) is not the database's to change, so the
// item stays listed without a check of the bits, which would follow the link.
inline bool SetItemPermissions(const std::string& path, const utils::FileAttributes& wanted) {
  bool ownerSet = utils::SetOwner(path, wanted.owner);
  int error = errno;
  bool modeSet = utils::SetPermissions(path, wanted.mode);
  if (ownerSet && modeSet) return true;
  if (!modeSet) error = errno;
  utils::PrintLine("Unable to repair permissions on ", path);
  return error != ELOOP;
}

// Sets the owner and the bits and checks them: true when they hold, after
// `repairedLine` and the path in debug mode; else `failedLine` and the path
// are printed.
inline bool RepairItemPermissions(const std::string& path, const utils::FileAttributes& wanted,
                                  bool debug, const char* repairedLine, const char* failedLine) {
  if (!SetItemPermissions(path, wanted)) return false;
  bool modeHolds = utils::VerifyMode(path, wanted, debug);
  if (!utils::VerifyOwner(path, wanted.owner, debug) || !modeHolds) {
    utils::PrintLine(failedLine, path);
    return false;
  }
  if (debug) utils::PrintLine(repairedLine, path);
  return true;
}

}  // namespace norv::upgrader::internal

#endif
