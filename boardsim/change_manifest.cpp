/*
 * Computes the board's changes from two pairs of snapshots. `Walk` fills a snapshot from a
 * directory tree; `ComputeChanges` then takes the union of the paths in both snapshots, rebuilds
 * how the board saw each path before and after, and lets `Compare` choose the letter. Overlay
 * paths need the lower directory as well, because the upper layer holds just what was copied up,
 * created or hidden, while /tmp paths are compared directly. Both results meet in one sorted map,
 * from which entries below a deleted directory are dropped.
 */
#include "boardsim/change_manifest.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <set>

#include "boardsim/fs_util.h"

namespace boardsim {

namespace {

EntryState StateFromStat(const struct stat& st) {
  EntryState s;
  s.mode = st.st_mode;
  s.uid = st.st_uid;
  s.gid = st.st_gid;
  s.ino = st.st_ino;
  s.size = st.st_size;
  s.mtime = st.st_mtim;
  s.ctime = st.st_ctim;
  // Overlayfs marks a deleted lower entry with a character device numbered 0/0.
  s.whiteout = S_ISCHR(st.st_mode) && st.st_rdev == 0;
  return s;
}

std::string LinkTargetAt(int dir, const char* name) {
  char buffer[4096];
  ssize_t n = readlinkat(dir, name, buffer, sizeof buffer);
  return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : "";
}

// Depth-first, recording a directory before its entries. Whatever vanishes or can't be opened
// meanwhile is left out without an error.
void Walk(int dirFd, uint64_t mountId, const std::string& prefix, Snapshot& out) {
  std::vector<std::string> names;
  if (!ListDirectory(dirFd, names)) return;
  for (const std::string& name : names) {
    struct stat st;
    if (fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    EntryState state = StateFromStat(st);
    std::string path = prefix + "/" + name;
    if (S_ISLNK(st.st_mode)) state.linkTarget = LinkTargetAt(dirFd, name.c_str());
    if (S_ISDIR(st.st_mode)) {
      uint64_t childMount = 0;
      // A directory on another mount gets no entry at all, not even for the mount point itself.
      if (!MountIdAt(dirFd, name.c_str(), childMount) || childMount != mountId) continue;
      int child = openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (child < 0) continue;
      char flag = 0;
      // Reading trusted.* attributes takes CAP_SYS_ADMIN; without it the directory is recorded as
      // not opaque.
      state.opaque = fgetxattr(child, "trusted.overlay.opaque", &flag, 1) == 1 && flag == 'y';
      out[path] = state;
      Walk(child, mountId, path, out);
      close(child);
    } else {
      out[path] = state;
    }
  }
}

bool SameTime(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

struct Seen {
  EntryState state;
  bool fromLower = false;
};

// The board's view of `path` given the upper layer `upper` over `lowerDir`.
std::optional<Seen> OverlayState(const Snapshot& upper, const std::string& lowerDir,
                                 const std::string& path) {
  auto it = upper.find(path);
  if (it != upper.end()) {
    if (it->second.whiteout) return std::nullopt;
    return Seen{it->second, false};
  }
  // With no upper entry for the path itself, the nearest ancestors decide whether the lower one
  // shows through. Overlayfs copies up the parents of whatever it copies up, so the first missing
  // ancestor ends the search. With /etc/d opaque, /etc/d/x is hidden even if the host has it.
  for (std::string up = DirName(path); up != "/"; up = DirName(up)) {
    auto parent = upper.find(up);
    if (parent == upper.end()) break;  // no upper copy further up either
    if (parent->second.whiteout || !S_ISDIR(parent->second.mode) || parent->second.opaque)
      return std::nullopt;
  }
  struct stat st;
  if (lstat((lowerDir + path).c_str(), &st) != 0) return std::nullopt;
  Seen seen{StateFromStat(st), true};
  // A 0/0 device means a whiteout only in the upper layer; in the lower one it is an ordinary
  // entry.
  seen.state.whiteout = false;
  if (S_ISLNK(st.st_mode)) seen.state.linkTarget = LinkTargetAt(AT_FDCWD, (lowerDir + path).c_str());
  return seen;
}

std::optional<Seen> PlainState(const Snapshot& snapshot, const std::string& path) {
  auto it = snapshot.find(path);
  if (it == snapshot.end()) return std::nullopt;
  return Seen{it->second, false};
}

char Compare(const std::optional<Seen>& before, const std::optional<Seen>& after) {
  if (!before && !after) return 0;
  if (!before) return 'A';
  if (!after) return 'D';
  const EntryState& b = before->state;
  const EntryState& a = after->state;
  if ((b.mode & S_IFMT) != (a.mode & S_IFMT)) return 'M';
  bool sameOwnerAndMode = b.mode == a.mode && b.uid == a.uid && b.gid == a.gid;
  // Directories are settled before the layer checks below: one is copied up merely because a child
  // was written, which must not count as a change.
  if (S_ISDIR(a.mode)) return sameOwnerAndMode && b.opaque == a.opaque ? 0 : 'M';
  // Both sides were read from the same lower file just now, so there is nothing to compare.
  if (before->fromLower && after->fromLower) return 0;
  if (before->fromLower != after->fromLower) return 'M';  // copied up during the run
  bool same = sameOwnerAndMode && b.ino == a.ino && b.size == a.size && SameTime(b.mtime, a.mtime) &&
              SameTime(b.ctime, a.ctime) && b.linkTarget == a.linkTarget;
  return same ? 0 : 'M';
}

// The slash test keeps /tmpfoo from counting as below /tmp.
bool Below(const std::string& path, const std::string& dir) {
  return path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 && path[dir.size()] == '/';
}

// An opaque directory hides the host's entries without a whiteout for each, so no snapshot names
// them. Direct children are enough: anything deeper lies below a child that is itself reported
// deleted.
void AddLowerChildrenOfOpaque(const Snapshot& upper, const std::string& lowerDir,
                              std::set<std::string>& candidates) {
  for (const auto& [path, state] : upper) {
    if (!state.opaque) continue;
    DIR* dir = opendir((lowerDir + path).c_str());
    if (!dir) continue;
    while (struct dirent* entry = readdir(dir)) {
      if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0)
        candidates.insert(path + "/" + entry->d_name);
    }
    closedir(dir);
  }
}

// Looks at real ancestors, not at the preceding entry in the map, since /tmp/a-c sorts between
// /tmp/a and /tmp/a/b.
bool HasDeletedAncestor(const std::map<std::string, char>& changes, const std::string& path) {
  for (std::string up = DirName(path); up != "/" && up != "."; up = DirName(up)) {
    auto it = changes.find(up);
    if (it != changes.end() && it->second == 'D') return true;
  }
  return false;
}

}  // namespace

Snapshot TakeSnapshot(const std::string& hostDir, const std::string& boardPrefix) {
  Snapshot snapshot;
  int fd = open(hostDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return snapshot;
  uint64_t mountId = 0;
  // The empty name asks for the mount of `fd` itself, which `Walk` then refuses to leave. A
  // directory that can't be opened yields an empty snapshot.
  if (MountIdAt(fd, "", mountId)) Walk(fd, mountId, boardPrefix, snapshot);
  close(fd);
  return snapshot;
}

std::vector<std::pair<char, std::string>> ComputeChanges(const ManifestInput& input) {
  std::map<std::string, char> changes;
  std::set<std::string> overlayPaths;
  // Both snapshots contribute paths: one present only before may be a deletion, one present only
  // after an addition or a copy-up.
  for (const Snapshot* s : {&input.upperBefore, &input.upperAfter}) {
    for (const auto& entry : *s) overlayPaths.insert(entry.first);
    AddLowerChildrenOfOpaque(*s, input.lowerDir, overlayPaths);
  }
  for (const std::string& path : overlayPaths) {
    // The tmpfs covers this directory on the board, so the overlay's view of it would report
    // entries the board never sees.
    if (path == input.tmpPrefix || Below(path, input.tmpPrefix)) continue;
    char kind = Compare(OverlayState(input.upperBefore, input.lowerDir, path),
                        OverlayState(input.upperAfter, input.lowerDir, path));
    if (kind) changes[path] = kind;
  }
  std::set<std::string> tmpPaths;
  for (const Snapshot* s : {&input.tmpBefore, &input.tmpAfter})
    for (const auto& entry : *s) tmpPaths.insert(entry.first);
  for (const std::string& path : tmpPaths) {
    char kind = Compare(PlainState(input.tmpBefore, path), PlainState(input.tmpAfter, path));
    if (kind) changes[path] = kind;
  }

  std::vector<std::pair<char, std::string>> result;
  for (const auto& [path, kind] : changes) {
    if (kind == 'D' && HasDeletedAncestor(changes, path)) continue;
    result.emplace_back(kind, path);
  }
  return result;
}

}  // namespace boardsim
