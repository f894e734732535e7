// Directory entries removed or replaced without following a symbolic link:
// one entry with everything below it, relative to an open directory (a link
// is removed itself, and a link swapped in for a directory during the walk
// is not entered), and a link at a log directory's place turned into a real
// directory.
#ifndef NORV_UPGRADER_REMOVE_TREE_H
#define NORV_UPGRADER_REMOVE_TREE_H

#include <string>
#include <vector>

namespace norv::upgrader {

// The names in the directory open as `directoryFd`, "." and ".." left out,
// in listing order. The descriptor stays open and usable. Empty when the
// directory cannot be listed.
std::vector<std::string> ListEntryNames(int directoryFd);

// Removes `name` inside the directory open as `directoryFd`, whatever its
// type; directories with all their contents. Returns true when the entry is
// gone. Entries that cannot be removed are skipped and the rest is still
// removed. A mount point at or below `name` is never entered: it stays with
// everything under it (and so do the directories that hold it).
bool RemoveEntryAt(int directoryFd, const char* name);

// When `path` itself is a symbolic link, removes the link (never its target)
// and creates a directory there with mode 0777 less the creation mask.
// Anything else, or nothing, at `path` is left alone. Returns true when a
// link was replaced by a directory. When a link was there and could not be
// removed, or the directory not created, `failure` (if given) tells which
// and why: "cannot remove the link: ERROR" or "cannot create the
// directory: ERROR".
bool ReplaceLinkWithDirectory(const std::string& path, std::string* failure = nullptr);

}  // namespace norv::upgrader

#endif
