// Lists a root-filesystem directory as the filesystem database describes
// it: directories, regular files and symbolic links, in a sorted pre-order
// walk, so that every directory comes after its parent and the same tree
// always gives the same listing.
#ifndef NORV_FWPKG_TREE_WALK_H
#define NORV_FWPKG_TREE_WALK_H

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace norv::fwpkg {

// What a file looked like when it was listed; a file that no longer
// matches when it is read has changed during the build.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  uint64_t size = 0;
  int64_t modifiedSeconds = 0;
  long modifiedNanoseconds = 0;
};

// Every stored entry's owner, as numbers.
struct TreeOwner {
  uint32_t uid = 0;
  uint32_t gid = 0;
};

struct TreeDirectory {
  std::string path;  // as stored: the prefix, then the path below the root
  uint32_t perm = 0;  // st_mode & 07777: set-id and sticky bits included
  TreeOwner owner;
};

struct TreeFile {
  std::string sourcePath;  // where it is read on this machine
  std::string path;
  uint32_t perm = 0;
  TreeOwner owner;
  FileIdentity identity;
};

struct TreeLink {
  std::string path;
  std::string target;  // readlink, byte for byte
  TreeOwner owner;
};

struct TreeListing {
  std::vector<TreeDirectory> directories;
  std::vector<TreeFile> files;
  std::vector<TreeLink> links;
  // Summary lines: the hard-linked files, each stored as a file of its own,
  // and one line for each kind of entry that is not stored (devices,
  // sockets, FIFOs), each with the first paths.
  std::vector<std::string> notices;
  uint64_t contentBytes = 0;
};

// The names in `directory`, without "." and "..", in byte order. Fails,
// naming the directory, when it cannot be read.
bool SortedNames(const std::string& directory, std::vector<std::string>* names,
                 std::string* error);

// Lists everything below `root` (the root itself is no row). Stored paths
// are `prefix`, then "/" and the path below the root: root/etc/x becomes
// prefix + "/etc/x". Fails, naming the path, on a directory that cannot be
// read, a link that cannot be read, or a file of 4 GiB or more (its size
// is read as 32 bits on the board).
bool WalkTree(const std::string& root, const std::string& prefix, TreeListing* listing,
              std::string* error);

}  // namespace norv::fwpkg

#endif
