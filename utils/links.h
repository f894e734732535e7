// Comparing a symbolic link's target with the expected one.
#ifndef NORV_UPGRADER_UTILS_LINKS_H
#define NORV_UPGRADER_UTILS_LINKS_H

#include <string>

namespace norv::upgrader::utils {

bool VerifyLink(const std::string& path, const std::string& target, bool verbose);

}  // namespace norv::upgrader::utils

#endif
