// Removal of stale upgrade packages: entries directly in a directory whose
// names begin with "ud", except those that carry the current time stamp T or
// one of its neighbours T-1 and T+1 right after the "ud".
#ifndef NORV_UPGRADER_STALE_PACKAGES_H
#define NORV_UPGRADER_STALE_PACKAGES_H

#include <array>
#include <cstdint>
#include <ctime>
#include <string>

namespace norv::upgrader {

// T: the time in whole seconds, taken as unsigned 32-bit, divided by 1000.
uint32_t StalePackageTimeStamp(time_t now);

// "ud" followed by T, T-1 and T+1 in unsigned decimal; T-1 and T+1 wrap as
// unsigned 32-bit numbers do.
std::array<std::string, 3> KeptPackagePrefixes(uint32_t timeStamp);

bool IsStalePackageName(const std::string& name, uint32_t timeStamp);

// Removes every stale package directly in `directory`, directories with all
// their contents, never following a symbolic link. Names found there reach
// no shell. Failures are ignored.
void RemoveStalePackages(const std::string& directory, uint32_t timeStamp);

}  // namespace norv::upgrader

#endif
