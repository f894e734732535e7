// Test-only: the state of one path as a short text, so that a test on the
// host and a checker on the board can compare what a path is with what it
// may be. "absent"; "file:SHA1:MODE"; "dir:MODE"; "link:TARGET"; "other".
// MODE is st_mode & 0777 in decimal.
#ifndef NORV_E2E_TREECHECK_TREE_STATE_H
#define NORV_E2E_TREECHECK_TREE_STATE_H

#include <string>

namespace norv::treecheck_e2e::state {

inline const char kAbsent[] = "absent";

inline std::string File(const std::string& sha1, unsigned perm) {
  return "file:" + sha1 + ":" + std::to_string(perm);
}
// Any mode: what a file's content is, whatever its bits.
inline std::string FileContent(const std::string& sha1) {
  return "file:" + sha1;
}
inline std::string Directory(unsigned perm) {
  return "dir:" + std::to_string(perm);
}
inline const char kAnyDirectory[] = "dir";
inline std::string Link(const std::string& target) {
  return "link:" + target;
}

// True when `current` (always a full state) is `allowed`, or `allowed` is a
// state without its mode and `current` is that state with one.
inline bool Matches(const std::string& allowed, const std::string& current) {
  if (current == allowed) return true;
  bool mayOmitMode = allowed == kAnyDirectory || allowed.rfind("file:", 0) == 0;
  return mayOmitMode && current.size() > allowed.size() &&
         current.compare(0, allowed.size(), allowed) == 0 && current[allowed.size()] == ':';
}

}  // namespace norv::treecheck_e2e::state

#endif
