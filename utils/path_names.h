// The directory and the last component of a path, for the temporary files
// that are kept beside their targets.
#ifndef NORV_UPGRADER_UTILS_PATH_NAMES_H
#define NORV_UPGRADER_UTILS_PATH_NAMES_H

#include <string>

namespace norv::upgrader::paths {

// "." for a bare name, "/" for a name in the root.
inline std::string DirectoryOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

inline std::string BaseNameOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace norv::upgrader::paths

#endif
