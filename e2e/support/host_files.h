// Writing files on the host with an exact mode, for packages and scripts
// that a board run copies in.
#ifndef E2E_SUPPORT_HOST_FILES_H
#define E2E_SUPPORT_HOST_FILES_H

#include <string>

namespace norv::e2e {

// Creates or truncates `path` and gives it exactly `mode`, whatever the umask.
bool WriteHostFile(const std::string& path, const std::string& content, unsigned mode = 0644);

}  // namespace norv::e2e

#endif
