// A test of the running kernel's version string.
#ifndef NORV_UPGRADER_CLEANUP_KERNEL_VERSION_H
#define NORV_UPGRADER_CLEANUP_KERNEL_VERSION_H

#include <string>

namespace norv::upgrader::cleanup::utils {

bool MatchesKernelVersion(const std::string& version, bool& matches);

}  // namespace norv::upgrader::cleanup::utils

#endif
