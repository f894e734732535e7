// What fwinstall on the board makes of a package, told to the people who
// build one: where it looks, which names it finds there, which packages it
// deletes as stale before it looks, which sizes it passes over and what
// each entry is unpacked as. The rules themselves are the installer's
// (upgradeFile/board_contract.h, upgrader/); this is the one place where
// fwpkg puts them into words.
#ifndef NORV_FWPKG_BOARD_RULES_H
#define NORV_FWPKG_BOARD_RULES_H

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "fwpkg/entry_content.h"
#include "fwpkg/tree_walk.h"

namespace norv::fwpkg::board {

// The longest name fwinstall finds in `directory`: it forms the candidate
// path "DIRECTORY/NAME" in a buffer that cuts it short.
size_t LongestNameFoundIn(const std::string& directory);

// How fwinstall finds a package, for a help text: lines of at most 76
// characters, each ending in a line end.
std::string FindingRules();

// One line for each rule the package name breaks, each stating the rule;
// none for a name that is found in /tmp/ramdisk/. `now` is the time at
// which the stale-package rule of /tmp/ is told.
std::vector<std::string> NameWarnings(const std::string& name, time_t now);

// The rule, when fwinstall passes over a package of `size` bytes; "" when
// it takes it.
std::string SizeWarning(uint64_t size);

// What fwinstall unpacks entry `entry` as: the last component of its
// target path ("treecheck", "filesystem.db"); "" for an entry it leaves.
std::string EntryTargetName(unsigned entry);

// The entry that holds the filesystem database, the last one unpacked.
unsigned DatabaseEntry();

// The rule, when a package of `entries` entries lacks some that fwinstall
// unpacks; "" when it has them all.
std::string EntryCountWarning(size_t entries);

// Checks that `path` holds what the board runs or flashes as entry `entry`
// (nothing for the other entries). On failure *error is `name`, then what
// the file is instead; a wrong architecture with a hint to --any-arch.
bool CheckEntry(unsigned entry, const std::string& path, const std::string& name,
                const ContentRules& rules, std::string* error);

// For an entry that CheckEntry let pass only because of --any-arch and that
// no board could use: a kernel image that is no ARM zImage. The warning
// names it, tells what it is and what the board would do with it; "" for
// every other entry.
std::string AnyArchWarning(unsigned entry, const std::string& path, const std::string& name,
                           const ContentRules& rules);

// Why a database of `listing` would overwrite or move the record of the
// firmware version a board with a key keeps (upgradeFile/board_contract.h):
// it would list that path, something below it, or one of its directories
// as anything but a directory. "" when it would do none of these.
std::string InstalledVersionConflict(const TreeListing& listing);

}  // namespace norv::fwpkg::board

#endif
