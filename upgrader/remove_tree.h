// A link at a log directory's place turned into a real directory, without
// following the link.
#ifndef NORV_UPGRADER_REMOVE_TREE_H
#define NORV_UPGRADER_REMOVE_TREE_H

#include <string>

namespace norv::upgrader {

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
