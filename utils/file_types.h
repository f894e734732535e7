// Type tests, sizes and modification times of paths on the live filesystem.
// Only LinkExists looks at a link itself; the others follow it.
#ifndef NORV_UPGRADER_UTILS_FILE_TYPES_H
#define NORV_UPGRADER_UTILS_FILE_TYPES_H

#include <ctime>
#include <string>

namespace norv::upgrader::utils {

bool DirectoryExists(const std::string& path);
bool FileExists(const std::string& path);
bool LinkExists(const std::string& path, bool verbose);
// Sizes of 4 GiB or more are reported as 4294967295.
bool FileSize(const std::string& path, unsigned int& size);  // written only on success
// 0 when the path cannot be looked at.
time_t FileModificationTime(const std::string& path);

}  // namespace norv::upgrader::utils

#endif
