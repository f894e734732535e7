// The search for the upgrade file in one directory, and the rule that makes
// a directory entry the upgrade file: a name beginning with the package
// prefix, a candidate path formed in a buffer of kCandidatePathSize bytes,
// and a size above kMinimumUpgradeFileSize (upgradeFile/board_contract.h).
#ifndef NORV_UPGRADER_UPGRADE_SEARCH_H
#define NORV_UPGRADER_UPGRADE_SEARCH_H

#include <sys/types.h>

#include <string>

#include "upgradeFile/board_contract.h"

namespace norv::upgrader {

using upgradeFile::kCandidatePathSize;

// The first two characters are "u" and "d", case-sensitively.
bool HasUpgradeFilePrefix(const char* name);

// "%s/%s" of the directory, unchanged, and the name, cut to the buffer.
void FormCandidatePath(char (&buffer)[kCandidatePathSize], const std::string& directory,
                       const char* name);

bool IsUpgradeFileSize(off_t size);

// Looks in one directory for the upgrade file: the first entry in listing
// order whose name begins with the package prefix and whose size, links
// followed, is above the minimum. Logs "Checking " and the candidate path
// for each entry with the prefix. `upgradeFilePath` is written only when
// one is found.
bool FindUpgradeFile(const std::string& directory, std::string& upgradeFilePath);

}  // namespace norv::upgrader

#endif
