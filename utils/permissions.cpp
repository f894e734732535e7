// Comparing and setting the permission bits and the owner of a path.
#include "utils/permissions.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "utils/print_line.h"

namespace norv::upgrader::utils {

namespace {

// The nine read/write/execute bits, and all twelve permission bits.
constexpr unsigned int kNineBits = 0777;
constexpr unsigned int kTwelveBits = 07777;

// A database that stores only nine bits compares only nine; one that stores
// a set-id or sticky bit wants exactly the twelve it stores.
unsigned int ComparedBits(unsigned int expected) {
  return expected > kNineBits ? kTwelveBits : kNineBits;
}

// The path itself, never what a link at it points to: a link fails with
// ELOOP. O_NONBLOCK and O_NOCTTY keep the open of a FIFO or a terminal from
// waiting or taking it over.
int OpenItself(const std::string& path) {
  return open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
}

std::string IdText(unsigned long id, bool recorded) {
  return recorded ? std::to_string(id) : "-";
}

bool CompareOwner(const std::string& path, const Owner& owner, bool verbose,
                  int (*look)(const char*, struct stat*)) {
  if (!owner.Recorded()) return true;
  struct stat st;
  if (look(path.c_str(), &st) != 0) {
    if (verbose) PrintLine("Unable to stat ", path);
    return false;
  }
  if (owner.Matches(st.st_uid, st.st_gid)) return true;
  if (verbose) {
    PrintLine("Expected owner ", IdText(owner.uid, owner.uid != Owner::kNoUid), ":",
              IdText(owner.gid, owner.gid != Owner::kNoGid));
    PrintLine("Actual owner ", st.st_uid, ":", st.st_gid);
  }
  return false;
}

bool CompareMode(const std::string& path, unsigned int mode, unsigned int bits, bool verbose) {
  struct stat st;
  if (verbose) {
    if (stat(path.c_str(), &st) != 0) {
      PrintLine("Unable to stat ", path);
    } else if ((st.st_mode & bits) != mode) {
      PrintLine("Expected permissions ", static_cast<int>(mode));
      PrintLine("Actual permissions ", static_cast<int>(st.st_mode & bits));
    }
  }
  return stat(path.c_str(), &st) == 0 && (st.st_mode & bits) == mode;
}

}  // namespace

bool VerifyPermissions(const std::string& path, unsigned int mode, bool verbose) {
  return CompareMode(path, mode, ComparedBits(mode), verbose);
}

bool VerifyMode(const std::string& path, const FileAttributes& wanted, bool verbose) {
  return CompareMode(path, wanted.mode, wanted.wholeMode ? kTwelveBits : ComparedBits(wanted.mode),
                     verbose);
}

bool ModeCanVerify(unsigned int mode) {
  return (mode & ~ComparedBits(mode)) == 0;
}

bool SetPermissions(const std::string& path, unsigned int mode) {
  int fd = OpenItself(path);
  if (fd < 0) return false;
  bool changed = fchmod(fd, static_cast<mode_t>(mode)) == 0;
  close(fd);
  return changed;
}

bool VerifyOwner(const std::string& path, const Owner& owner, bool verbose) {
  return CompareOwner(path, owner, verbose, stat);
}

bool VerifyLinkOwner(const std::string& path, const Owner& owner, bool verbose) {
  return CompareOwner(path, owner, verbose, lstat);
}

bool SetOwner(const std::string& path, const Owner& owner) {
  if (!owner.Recorded()) return true;
  int fd = OpenItself(path);
  if (fd < 0) return false;
  bool changed = fchown(fd, owner.uid, owner.gid) == 0;
  close(fd);
  return changed;
}

bool SetLinkOwner(const std::string& path, const Owner& owner) {
  return !owner.Recorded() || lchown(path.c_str(), owner.uid, owner.gid) == 0;
}

}  // namespace norv::upgrader::utils
