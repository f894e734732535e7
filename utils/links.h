// Reading a symbolic link's target and comparing it with the expected one.
#ifndef NORV_UPGRADER_UTILS_LINKS_H
#define NORV_UPGRADER_UTILS_LINKS_H

#include <string>

namespace norv::upgrader::utils {

// The link's whole target, whatever its length. False when the path is no
// link or cannot be read (errno tells why); `target` is then unchanged.
bool ReadLinkTarget(const std::string& path, std::string& target);

// True when the link's whole target equals `target` byte for byte.
bool VerifyLink(const std::string& path, const std::string& target, bool verbose);

}  // namespace norv::upgrader::utils

#endif
