// Comparing and setting the permission bits of a path.
#ifndef NORV_UPGRADER_UTILS_PERMISSIONS_H
#define NORV_UPGRADER_UTILS_PERMISSIONS_H

#include <string>

namespace norv::upgrader::utils {

bool VerifyPermissions(const std::string& path, unsigned int mode, bool verbose);
// False when no path can ever satisfy VerifyPermissions with `mode`: it
// holds bits beyond the compared ones.
bool ModeCanVerify(unsigned int mode);
// Changes the path itself and never follows a link: a link at the path
// fails with errno ELOOP.
bool SetPermissions(const std::string& path, unsigned int mode);

}  // namespace norv::upgrader::utils

#endif
