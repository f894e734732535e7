// For tests: a fresh directory made from a mkdtemp pattern. When none can be
// made the test program stops at once: with an empty directory name every
// path formed from it would be one in the host's "/".
#ifndef BOARDSIM_TEST_TEMP_DIR_H
#define BOARDSIM_TEST_TEMP_DIR_H

#include <stdlib.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace boardsim {

inline std::string MakeTempDirOrAbort(std::string pattern) {
  if (!mkdtemp(pattern.data())) {
    std::fprintf(stderr, "cannot create a directory %s: %s\n", pattern.c_str(), std::strerror(errno));
    std::abort();
  }
  return pattern;
}

}  // namespace boardsim

#endif
