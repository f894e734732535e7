// Reading the first line of a one-line kernel attribute file. True on
// success; the out parameter is written only on success.
#ifndef NORV_UPGRADER_UTILS_SYSFS_H
#define NORV_UPGRADER_UTILS_SYSFS_H

#include <string>

namespace norv::upgrader::utils {

bool ReadStringFromSysFSHandle(const std::string& path, std::string& value);

}  // namespace norv::upgrader::utils

#endif
