// Free space on a mounted filesystem. True on success; the out parameter
// is written only on success.
#ifndef NORV_UPGRADER_UTILS_FREE_SPACE_H
#define NORV_UPGRADER_UTILS_FREE_SPACE_H

#include <string>

namespace norv::upgrader::utils {

// Free space of 4 GiB or more is reported as 4294967295.
bool MountFreeSpace(std::string path, unsigned int& freeBytes);

}  // namespace norv::upgrader::utils

#endif
