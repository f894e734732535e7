// Writes what the given paths hold on the board to OUTFILE, one line per
// path, directories with everything below them in name order:
//
//   board_state OUTFILE PATH...
//   PATH<TAB>missing | file MODE SIZE MD5 | link TARGET | directory MODE | other MODE
//
// Times are left out, so that two boards holding the same files give the
// same text. Files above 16 MiB (an upgrade package) show their size only.
// Other mounts below a path (the build tree the simulator binds in from the
// host, which other tests change meanwhile) are left out, mount point and
// all. For the interruption tests, run between fwinstall's runs.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "boardsim/fs_util.h"
#include "upgradeFile/md5.h"
#include "utils/hex_text.h"

namespace {

constexpr off_t kLargestDigested = 16 << 20;

std::string Digest(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "unreadable";
  md5_digest_state state;
  md5_init(&state);
  unsigned char buffer[1 << 16];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof buffer)) > 0) md5_append(&state, buffer, static_cast<int>(n));
  close(fd);
  unsigned char digest[16];
  md5_finish(&state, digest);
  return n < 0 ? "unreadable" : norv::upgrader::hex::HexText(digest, sizeof digest);
}

std::vector<std::string> Children(const std::string& directory) {
  std::vector<std::string> names;
  if (DIR* listing = opendir(directory.c_str())) {
    while (dirent* entry = readdir(listing)) {
      std::string name = entry->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    closedir(listing);
  }
  std::sort(names.begin(), names.end());
  return names;
}

bool SameMount(const std::string& path, uint64_t mountId) {
  uint64_t here = 0;
  return boardsim::MountIdAt(AT_FDCWD, path.c_str(), here) && here == mountId;
}

void Describe(const std::string& path, uint64_t mountId, std::string* out) {
  struct stat status;
  char mode[16];
  if (lstat(path.c_str(), &status) != 0) {
    *out += path + "\tmissing\n";
    return;
  }
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(status.st_mode & 07777));
  if (S_ISREG(status.st_mode)) {
    const bool digested = status.st_size <= kLargestDigested;
    *out += path + "\tfile " + mode + " " + std::to_string(status.st_size) + " " +
            (digested ? Digest(path) : "-") + "\n";
  } else if (S_ISLNK(status.st_mode)) {
    char target[4096];
    ssize_t n = readlink(path.c_str(), target, sizeof target);
    *out += path + "\tlink " + std::string(target, n > 0 ? static_cast<size_t>(n) : 0) + "\n";
  } else if (S_ISDIR(status.st_mode)) {
    *out += path + "\tdirectory " + mode + "\n";
    for (const std::string& name : Children(path)) {
      const std::string child = path + "/" + name;
      if (SameMount(child, mountId)) Describe(child, mountId, out);
    }
  } else {
    *out += path + "\tother " + mode + "\n";
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: board_state OUTFILE PATH...\n");
    return 2;
  }
  std::string text;
  for (int i = 2; i < argc; ++i) {
    uint64_t mountId = 0;
    boardsim::MountIdAt(AT_FDCWD, argv[i], mountId);
    Describe(argv[i], mountId, &text);
  }
  FILE* out = std::fopen(argv[1], "w");
  if (!out || std::fputs(text.c_str(), out) < 0 || std::fclose(out) != 0) {
    std::perror(argv[1]);
    return 1;
  }
  return 0;
}
