// Directory entries removed without following a symbolic link: one entry
// with everything below it, relative to an open directory. A link is
// removed itself, and a link swapped in for a directory during the walk is
// not entered.
#ifndef NORV_UPGRADER_UTILS_REMOVE_ENTRY_H
#define NORV_UPGRADER_UTILS_REMOVE_ENTRY_H

#include <string>
#include <vector>

namespace norv::upgrader::utils {

// The names in the directory open as `directoryFd`, "." and ".." left out,
// in listing order. The descriptor stays open and usable. Empty when the
// directory cannot be listed.
std::vector<std::string> ListEntryNames(int directoryFd);

// Removes `name` inside the directory open as `directoryFd`, whatever its
// type; directories with all their contents. Returns true when the entry is
// gone. Entries that cannot be removed are skipped and the rest is still
// removed; on false, errno tells why the entry itself stayed (ENOENT when
// there was none). A mount point at or below `name` is never entered: it
// stays with everything under it (and so do the directories that hold it),
// and a mount point at `name` itself fails with EBUSY.
bool RemoveEntryAt(int directoryFd, const char* name);

}  // namespace norv::upgrader::utils

#endif
