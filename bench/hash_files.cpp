// treecheck's hashing alone: FileHash of every file named in a list of
// NUL-terminated paths, nothing else (no database, no stat, no report). The
// emulated board's counts (bench/emuboard_count.sh) set the validation
// against it: what reading and digesting the files costs by itself.
// Usage: hash_files LIST   (prints how many files it hashed)
#include <cstdio>
#include <fstream>
#include <string>

#include "validator/file_hash.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: hash_files LIST\n");
    return 2;
  }
  std::ifstream list(argv[1], std::ios::binary);
  if (!list) {
    std::fprintf(stderr, "hash_files: cannot read %s\n", argv[1]);
    return 2;
  }
  std::string path, digest;
  unsigned long hashed = 0;
  bool complete = true;
  while (std::getline(list, path, '\0')) {
    if (norv::upgrader::internal::FileHash(path, digest)) {
      ++hashed;
    } else {
      complete = false;
    }
  }
  std::printf("%lu\n", hashed);
  return complete ? 0 : 1;
}
