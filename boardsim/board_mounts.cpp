#include "boardsim/board_mounts.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "boardsim/board_root.h"
#include "boardsim/fs_util.h"

namespace boardsim {

namespace {

bool Mount(const std::string& source, const std::string& target, const char* type,
           unsigned long flags, const std::string& data, std::string& error) {
  if (mount(source.c_str(), target.c_str(), type, flags, data.empty() ? nullptr : data.c_str()) != 0) {
    error = ErrnoText("mounting " + std::string(type ? type : "bind") + " on " + target);
    return false;
  }
  return true;
}

bool Tmpfs(const std::string& target, const std::string& data, std::string& error) {
  return Mount("tmpfs", target, "tmpfs", MS_NOSUID, data, error);
}

bool MakeDir(const std::string& path, std::string& error) {
  if (mkdir(path.c_str(), 0755) != 0) {
    error = ErrnoText(path);
    return false;
  }
  return true;
}

// overlayfs takes ',' and ':' as separators in its options.
bool SafeForOverlay(const std::string& path) {
  return path.find_first_of(",:\\") == std::string::npos;
}

bool BindReadOnly(const BoardRoot& root, const std::string& hostDir, std::string& error) {
  struct stat st;
  if (stat(hostDir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    error = hostDir + ": not a host directory";
    return false;
  }
  if (!root.MakeDirs(hostDir, 0755, error)) return false;
  // The target is named through a descriptor opened inside the board, so
  // that a link on the board cannot move the mount elsewhere.
  int target = root.OpenPath(hostDir, O_PATH | O_DIRECTORY);
  if (target < 0) {
    error = ErrnoText(hostDir);
    return false;
  }
  std::string targetName = "/proc/self/fd/" + std::to_string(target);
  bool ok = Mount(hostDir, targetName, nullptr, MS_BIND, "", error);
  close(target);
  if (!ok) return false;
  int mounted = root.OpenPath(hostDir, O_PATH | O_DIRECTORY);
  if (mounted < 0) {
    error = ErrnoText(hostDir);
    return false;
  }
  ok = Mount("", "/proc/self/fd/" + std::to_string(mounted), nullptr,
             MS_BIND | MS_REMOUNT | MS_RDONLY | MS_NOSUID, "", error);
  close(mounted);
  return ok;
}

}  // namespace

BoardLayout LayoutFor(const std::string& resultDir, const SimOptions& options) {
  BoardLayout layout;
  layout.workDir = resultDir + "/.board";
  layout.lower = layout.workDir + "/lower";
  layout.merged = layout.workDir + "/root";
  std::string layers = layout.workDir;
  if (options.rootSize > 0) {
    layout.layer = layout.workDir + "/layer";
    layers = layout.layer;
  }
  layout.upper = layers + "/upper";
  layout.work = layers + "/work";
  return layout;
}

bool MountBoard(const SimOptions& options, const BoardLayout& layout, std::string& error) {
  if (!SafeForOverlay(layout.workDir)) {
    error = layout.workDir + ": the result directory must not contain ',', ':' or '\\'";
    return false;
  }
  if (!MakeDir(layout.workDir, error) || !MakeDir(layout.lower, error) || !MakeDir(layout.merged, error))
    return false;
  if (!layout.layer.empty()) {
    if (!MakeDir(layout.layer, error) ||
        !Tmpfs(layout.layer, "mode=0755,size=" + std::to_string(options.rootSize), error))
      return false;
  }
  if (!MakeDir(layout.upper, error) || !MakeDir(layout.work, error)) return false;

  // Only the root file system itself, without the host's other mounts, and
  // read-only, so that nothing can reach the host through it.
  if (!Mount("/", layout.lower, nullptr, MS_BIND, "", error) ||
      !Mount("", layout.lower, nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, "", error))
    return false;
  // The upper layer is thrown away after the run: "volatile" spares the
  // syncs of its file system (with the upper layer on the host disk, the
  // unmount would otherwise wait for every dirty page of that disk).
  std::string overlay = "lowerdir=" + layout.lower + ",upperdir=" + layout.upper + ",workdir=" + layout.work;
  bool mounted = !options.durable && Mount("overlay", layout.merged, "overlay", 0, overlay + ",volatile", error);
  if (!mounted && !Mount("overlay", layout.merged, "overlay", 0, overlay, error)) return false;

  const std::string& m = layout.merged;
  uint64_t devSize = uint64_t{options.mtd0Size} + options.mtd1Size + (16u << 20);
  return Tmpfs(m + "/tmp", "mode=1777,size=" + std::to_string(options.tmpSize), error) &&
         Tmpfs(m + "/run", "mode=0755,size=64m", error) &&
         Tmpfs(m + "/dev", "mode=0755,size=" + std::to_string(devSize), error) &&
         Tmpfs(m + "/sys", "mode=0555,size=1m", error);
}

bool BindHostDirectories(const SimOptions& options, const BoardLayout& layout, std::string& error) {
  BoardRoot root;
  if (!root.Open(layout.merged, error)) return false;
  for (const std::string& dir : options.binds)
    if (!BindReadOnly(root, dir, error)) return false;
  return true;
}

bool UnmountBoard(const BoardLayout& layout, std::string& error) {
  for (const std::string& target : {layout.merged, layout.lower, layout.layer}) {
    if (!target.empty()) umount2(target.c_str(), MNT_DETACH);
  }
  // The removal never enters a mount, should a detach above have failed.
  return RemoveTree(layout.workDir, error);
}

}  // namespace boardsim
