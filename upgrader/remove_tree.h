// A link at a log directory's place turned into a real directory, without
// following the link.
#ifndef NORV_UPGRADER_REMOVE_TREE_H
#define NORV_UPGRADER_REMOVE_TREE_H

#include <string>

namespace norv::upgrader {

// When `path` itself is a symbolic link, removes the link (never its target)
// and creates a directory there with mode 0777 less the creation mask.
// Anything else, or nothing, at `path` is left alone. Returns true when a
// link was replaced by a directory.
bool ReplaceLinkWithDirectory(const std::string& path);

}  // namespace norv::upgrader

#endif
