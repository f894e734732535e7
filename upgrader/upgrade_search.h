// The rule that makes a directory entry the upgrade file: a name beginning
// with "ud", a candidate path formed in a 32-byte buffer, and a size above
// 25 MiB.
#ifndef NORV_UPGRADER_UPGRADE_SEARCH_H
#define NORV_UPGRADER_UPGRADE_SEARCH_H

#include <sys/types.h>

#include <cstddef>
#include <string>

namespace norv::upgrader {

constexpr size_t kCandidatePathSize = 32;  // at most 31 characters and the NUL
constexpr off_t kMinimumUpgradeFileSize = 26214400;  // an upgrade file is strictly larger

// The first two characters are "u" and "d", case-sensitively.
bool HasUpgradeFilePrefix(const char* name);

// "%s/%s" of the directory, unchanged, and the name, cut to the buffer.
void FormCandidatePath(char (&buffer)[kCandidatePathSize], const std::string& directory,
                       const char* name);

bool IsUpgradeFileSize(off_t size);

}  // namespace norv::upgrader

#endif
