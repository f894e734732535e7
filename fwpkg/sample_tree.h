// A root filesystem for the tests of fwpkg fsdb and fwpkg build: nested
// directories with several modes, files from empty to a few MiB, links of
// every kind, names with blanks and non-ASCII bytes, a hard link, a setuid
// program, a FIFO and a socket. What the database must hold is listed in
// walk order.
#ifndef NORV_FWPKG_SAMPLE_TREE_H
#define NORV_FWPKG_SAMPLE_TREE_H

#include <cstdint>
#include <string>
#include <vector>

#include "validator/test_support.h"

namespace norv::fwpkg::testing {

// Paths below the root, each starting with "/"; directories and links as
// the database's rows hold them.
struct SampleFile {
  std::string path;
  uint32_t perm;
  std::string content;
};

struct SampleTree {
  std::vector<validatortest::DirRow> dirs;
  std::vector<SampleFile> files;
  std::vector<validatortest::LinkRow> links;
  // What fwpkg reports on standard error, in walk order, with ROOT for the
  // root directory.
  std::vector<std::string> notices;
  uint64_t ContentBytes() const;
};

// Creates the tree below `root`, which must not exist yet; every entry is
// owned by the caller. `largeSize` is
// the size of the largest file.
SampleTree MakeSampleTree(const std::string& root, size_t largeSize = 3 << 20);

// Every "ROOT" in the notices replaced by `root`.
std::vector<std::string> NoticesFor(const SampleTree& tree, const std::string& root);

}  // namespace norv::fwpkg::testing

#endif
