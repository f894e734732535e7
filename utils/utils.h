// File utilities shared by fwinstall and treecheck: type tests, link targets,
// permission bits, sizes, modification times, free space and one-line kernel
// attribute files. Every function returns true on success and writes its out
// parameter only on success.
#ifndef NORV_UPGRADER_UTILS_UTILS_H
#define NORV_UPGRADER_UTILS_UTILS_H

#include <ctime>
#include <string>

namespace norv::upgrader::utils {

bool VerifyPermissions(const std::string& path, unsigned int mode, bool verbose);
bool VerifyLink(const std::string& path, const std::string& target, bool verbose);
bool DirectoryExists(const std::string& path);
bool FileExists(const std::string& path);
bool LinkExists(const std::string& path, bool verbose);
// Sizes of 4 GiB or more are reported as 4294967295.
bool FileSize(const std::string& path, unsigned int& size);
time_t FileModificationTime(const std::string& path);
// Changes the path itself and never follows a link: a link at the path
// fails with errno ELOOP.
bool SetPermissions(const std::string& path, unsigned int mode);
// Free space of 4 GiB or more is reported as 4294967295.
bool MountFreeSpace(std::string path, unsigned int& freeBytes);
bool ReadStringFromSysFSHandle(const std::string& path, std::string& value);

}  // namespace norv::upgrader::utils

#endif
