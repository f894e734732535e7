// Comparing and setting the permission bits and the owner of a path.
#ifndef NORV_UPGRADER_UTILS_PERMISSIONS_H
#define NORV_UPGRADER_UTILS_PERMISSIONS_H

#include <sys/types.h>

#include <string>

namespace norv::upgrader::utils {

// An expected mode of 0777 or below is compared with the nine
// read/write/execute bits of the live mode; one above 0777 (set-id or sticky
// bits) with all twelve permission bits.
bool VerifyPermissions(const std::string& path, unsigned int mode, bool verbose);
// False when no path can ever satisfy VerifyPermissions with `mode`: it
// holds bits beyond the compared ones.
bool ModeCanVerify(unsigned int mode);
// Changes the path itself and never follows a link: a link at the path
// fails with errno ELOOP.
bool SetPermissions(const std::string& path, unsigned int mode);

// The owner an entry must have. An id that is not recorded is neither
// compared nor changed (chown's -1).
struct Owner {
  static constexpr uid_t kNoUid = static_cast<uid_t>(-1);
  static constexpr gid_t kNoGid = static_cast<gid_t>(-1);
  uid_t uid = kNoUid;
  gid_t gid = kNoGid;

  bool Recorded() const { return uid != kNoUid || gid != kNoGid; }
  bool Matches(uid_t liveUid, gid_t liveGid) const {
    return (uid == kNoUid || uid == liveUid) && (gid == kNoGid || gid == liveGid);
  }
};

// The permission bits and the owner an entry must have; a mode alone
// records no owner.
struct FileAttributes {
  FileAttributes(unsigned int mode, Owner owner = Owner(), bool wholeMode = false)
      : mode(mode), owner(owner), wholeMode(wholeMode) {}
  unsigned int mode;
  Owner owner;
  // The mode is all twelve permission bits as they must be, so a set-id or
  // sticky bit it lacks must be off too. A database that records owners
  // records whole modes; one without them may have left such bits out.
  bool wholeMode;
};

// VerifyPermissions for `wanted`: its mode compared with all twelve bits
// where it is whole, else as VerifyPermissions compares it.
bool VerifyMode(const std::string& path, const FileAttributes& wanted, bool verbose);

// True when the path (stat: a link is followed, as VerifyPermissions does)
// has every recorded id, at once when none is recorded; with the verbose
// flag a difference is explained.
bool VerifyOwner(const std::string& path, const Owner& owner, bool verbose);
// The same of a symbolic link itself (lstat).
bool VerifyLinkOwner(const std::string& path, const Owner& owner, bool verbose);
// Sets the recorded ids of the path itself, never following a link (ELOOP),
// as SetPermissions does. Setting the owner may clear set-id bits, so it
// comes before the mode.
bool SetOwner(const std::string& path, const Owner& owner);
// Sets the recorded ids of a symbolic link itself (lchown).
bool SetLinkOwner(const std::string& path, const Owner& owner);

}  // namespace norv::upgrader::utils

#endif
