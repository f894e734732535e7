/*
 * Copies one named entry and, for a directory, what lies below it on the same mount. Entry finds
 * the type without following links and hands over to File, Link or Directory; Directory opens both
 * sides and Children calls Entry again for each name. The recursion works on directory
 * descriptors, and the where path serves only for messages. A failed child does not stop its
 * siblings, so error holds the last failure.
 */
#include "boardsim/tree_copy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "boardsim/fs_util.h"

namespace boardsim {

namespace {

struct Copier {
  std::string& error;

  bool Fail(const std::string& where) {
    error = ErrnoText(where);
    return false;
  }

  // The order matters: changing the owner can clear the set-user-ID and set-group-ID bits, so the
  // mode is set after it. Failures are ignored and do not fail the copy.
  void KeepMetadata(int toDir, const std::string& toName, const struct stat& st) {
    // The copier runs as root: owner and times are kept where the target allows.
    (void)fchownat(toDir, toName.c_str(), st.st_uid, st.st_gid, AT_SYMLINK_NOFOLLOW);
    // This call follows links, so for a symbolic link it would change the mode of the link's
    // target.
    if (!S_ISLNK(st.st_mode)) (void)fchmodat(toDir, toName.c_str(), st.st_mode & 07777, 0);
    struct timespec times[2] = {st.st_atim, st.st_mtim};
    (void)utimensat(toDir, toName.c_str(), times, AT_SYMLINK_NOFOLLOW);
  }

  bool File(int fromDir, const std::string& fromName, int toDir, const std::string& toName,
            const std::string& where) {
    int in = openat(fromDir, fromName.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (in < 0) return Fail(where);
    // O_EXCL makes an existing target an error, so no file is overwritten. Mode 0600 holds until
    // KeepMetadata sets the real one.
    int out = openat(toDir, toName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (out < 0) {
      close(in);
      return Fail(toName);
    }
    bool ok = CopyFdContents(in, out);
    if (!ok) Fail(where);
    close(in);
    // close can report a delayed write error, so it counts as a failure of the copy. It stands
    // first in the condition so that it runs even when ok is already false, and an earlier message
    // is then kept.
    if (close(out) != 0 && ok) ok = Fail(toName);
    return ok;
  }

  bool Link(int fromDir, const std::string& fromName, int toDir, const std::string& toName,
            const std::string& where) {
    std::vector<char> target(4096);
    ssize_t n = readlinkat(fromDir, fromName.c_str(), target.data(), target.size());
    // readlinkat cuts a long target silently and adds no null, so a result that fills the buffer
    // may be incomplete; 4095 bytes is the longest accepted.
    if (n < 0 || static_cast<size_t>(n) >= target.size()) return Fail(where);
    std::string text(target.data(), static_cast<size_t>(n));
    if (symlinkat(text.c_str(), toDir, toName.c_str()) != 0) return Fail(toName);
    return true;
  }

  bool Directory(int fromDir, const std::string& fromName, int toDir, const std::string& toName,
                 const std::string& where, uint64_t mountId) {
    int from = openat(fromDir, fromName.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (from < 0) return Fail(where);
    // An existing directory is merged into. EEXIST may also mean a file or link of that name,
    // which the openat below refuses.
    if (mkdirat(toDir, toName.c_str(), 0700) != 0 && errno != EEXIST) {
      close(from);
      return Fail(toName);
    }
    int to = openat(toDir, toName.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (to < 0) {
      close(from);
      return Fail(toName);
    }
    bool ok = Children(from, to, where, mountId);
    close(from);
    close(to);
    return ok;
  }

  bool Children(int from, int to, const std::string& where, uint64_t mountId) {
    std::vector<std::string> names;
    if (!ListDirectory(from, names)) return Fail(where);
    bool ok = true;
    for (const std::string& name : names) {
      uint64_t childMount = 0;
      // Anything mounted inside the tree is skipped without an error, and its mount point is not
      // created in the target. An entry whose mount cannot be determined is still copied.
      if (MountIdAt(from, name.c_str(), childMount) && childMount != mountId) continue;
      if (!Entry(from, name, to, name, where + "/" + name, mountId)) ok = false;
    }
    return ok;
  }

  bool Entry(int fromDir, const std::string& fromName, int toDir, const std::string& toName,
             const std::string& where, uint64_t mountId) {
    struct stat st;
    if (fstatat(fromDir, fromName.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return Fail(where);
    bool ok = true;
    if (S_ISREG(st.st_mode)) {
      ok = File(fromDir, fromName, toDir, toName, where);
    } else if (S_ISDIR(st.st_mode)) {
      // Replaces this call's own copy of mountId with the mount of this directory, against which
      // Children compares. The 0 that CopyTree passes is therefore never compared.
      if (!MountIdAt(fromDir, fromName.c_str(), mountId)) return Fail(where);
      ok = Directory(fromDir, fromName, toDir, toName, where, mountId);
    } else if (S_ISLNK(st.st_mode)) {
      ok = Link(fromDir, fromName, toDir, toName, where);
    } else if (S_ISFIFO(st.st_mode)) {
      ok = mkfifoat(toDir, toName.c_str(), 0600) == 0 || Fail(toName);
    } else {
      return true;  // device nodes and sockets stay behind
    }
    // Runs after the contents are written, because adding entries to a directory changes its
    // modification time. A directory with a failed child keeps the mode it had before.
    if (ok) KeepMetadata(toDir, toName, st);
    return ok;
  }
};

}  // namespace

bool CopyTree(int fromDir, const std::string& fromName, int toDir, const std::string& toName,
              const std::string& where, std::string& error) {
  Copier copier{error};
  return copier.Entry(fromDir, fromName, toDir, toName, where, 0);
}

}  // namespace boardsim
