// Copying a file, link or directory tree between two directory descriptors,
// keeping type, mode, owner, times and link targets. Links are copied, never
// followed; below the starting point no other mount is entered. Device
// nodes and sockets are not copied.
#ifndef BOARDSIM_TREE_COPY_H
#define BOARDSIM_TREE_COPY_H

#include <string>

namespace boardsim {

// Copies `fromName` in `fromDir` to the new entry `toName` in `toDir`.
// `where` names the source in messages.
bool CopyTree(int fromDir, const std::string& fromName, int toDir, const std::string& toName,
              const std::string& where, std::string& error);

}  // namespace boardsim

#endif
