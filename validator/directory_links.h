// Symbolic links where the database lists directories.
//
// Such a link stands for the directory only when it is an alias inside the
// database's own tree: it resolves, on the filesystem that holds the link,
// to a directory the database lists as well (a merged-/usr board's
// /lib -> usr/lib, with /lib and /usr/lib listed). Any other link there
// (into /tmp, which is another filesystem, to a directory the database does
// not list, or dangling) is held: it is never followed and never replaced,
// and no row at it or below it is acted on, however its path reaches it:
// by its text, or through an alias (/etc/modules with /etc -> lib is the
// link /lib/modules).
#ifndef NORV_UPGRADER_VALIDATOR_DIRECTORY_LINKS_H
#define NORV_UPGRADER_VALIDATOR_DIRECTORY_LINKS_H

#include <sqlite3.h>

#include <string>
#include <unordered_set>
#include <vector>

namespace norv::upgrader::internal {

// Why a link at a listed directory is not an alias.
enum class LinkFault {
  kUnresolved,       // dangling, a loop, or a directory on the way cannot be searched
  kNotADirectory,    // it leads to something else than a directory
  kOtherFilesystem,  // to a directory on another filesystem (a tmpfs, say)
  kNotListed,        // to a directory the database does not list
};

struct HeldLink {
  std::string path;      // as the database lists it
  LinkFault fault = LinkFault::kUnresolved;
  std::string resolved;  // where it leads, when it resolves
};

// "a//b/./c/" as "/a/b/c": the same path for the kernel, written one way.
// ".." is kept, so that "/held/../x" still lies below "/held" by its text.
std::string FoldedPath(const std::string& path);

class DirectoryLinks {
 public:
  // Looks at every absolute path of dirs, shortest first, so that a link
  // below a held one is not looked at (that would follow the held one).
  // False when dirs cannot be read; nothing is held then.
  bool Find(sqlite3* database);

  // True when `path` is a held link or lies below one: by its text, or
  // where the kernel would find it now, through the links on its way.
  bool Holds(const std::string& path) const;

  // True when `path` is a link that leads to a directory and the way to a
  // directory the database lists goes through it, however the path is
  // written: the link stands for what those rows need, so no file may take
  // its place (/lib -> usr/lib with /lib/modules listed; /usr/lib/modules
  // when /lib/modules is itself a link there). Judged as the tree stood
  // when Find looked.
  bool StandsForListedDirectories(const std::string& path) const;

  // In the order of their paths' lengths, then bytes.
  const std::vector<HeldLink>& Held() const { return held_; }

 private:
  bool Reaches(const std::string& folded) const;
  void AddLinksOnTheWay(const std::string& folded);

  std::vector<HeldLink> held_;
  std::unordered_set<std::string> heldPaths_;      // folded
  std::unordered_set<std::string> heldLocations_;  // the real directory that holds each, and its name
  std::unordered_set<std::string> neededLinks_;     // where each link on the way to a listed directory stands
};

}  // namespace norv::upgrader::internal

#endif
