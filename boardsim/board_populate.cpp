/*
 * Prepares the contents of a mounted board and looks up the host programs that go into it. Board
 * paths go through a BoardRoot, while host paths are used directly. ResolveHostTools must run
 * before InstallStandIns, which copies the binary it found and turns its map of real programs into
 * wrapper links and a configuration file. The steps report failure by returning false with a text
 * in error, and what they had made until then stays on the board.
 */
#include "boardsim/board_populate.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <vector>

#include "boardsim/fs_util.h"
#include "boardsim/nand_image.h"
#include "boardsim/tool_config.h"

namespace boardsim {

namespace {

// Optional programs: a name not found on the host is left out of HostTools::real without an error.
// The shell is not listed because it is required and needs its link resolved.
const char* const kWrapped[] = {"touch", "rm", "ln", "pkill"};
// The order matters for FindOnHost, where the first hit wins. RemoveFromBoard goes through the
// same directories.
const char* const kToolDirs[] = {"/usr/sbin", "/usr/bin", "/sbin", "/bin"};

bool IsMissing(const SimOptions& options, const std::string& tool) {
  return std::find(options.missing.begin(), options.missing.end(), tool) != options.missing.end();
}

bool FindOnHost(const std::string& name, std::string& path) {
  for (const char* dir : kToolDirs) {
    std::string candidate = std::string(dir) + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) {
      path = candidate;
      return true;
    }
  }
  return false;
}

struct DeviceNode {
  const char* name;
  unsigned major, minor;
};

// mknodat applies the umask to the mode, so with umask 022 the node would come out as 0644. The
// fchmodat call restores 0666.
bool MakeNode(int devDir, const DeviceNode& node, std::string& error) {
  if (mknodat(devDir, node.name, S_IFCHR | 0666, makedev(node.major, node.minor)) != 0 ||
      fchmodat(devDir, node.name, 0666, 0) != 0) {
    error = ErrnoText(std::string("/dev/") + node.name);
    return false;
  }
  return true;
}

// O_EXCL makes this fail if the image already exists, so it must run on a fresh /dev.
bool MakeFlashImage(int devDir, const char* name, uint32_t size, std::string& error) {
  int fd = openat(devDir, name, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    error = ErrnoText(std::string("/dev/") + name);
    return false;
  }
  bool ok = FillOldFirmware(fd, size, error);
  close(fd);
  return ok;
}

// Both paths must begin with '/'. The slash is cut off because linkat ignores the directory
// descriptor for an absolute path and would then name a file of the host. The two paths must lie
// on one file system, and an existing target is an error.
bool HardLink(const BoardRoot& root, const std::string& from, const std::string& to, std::string& error) {
  if (linkat(root.fd(), from.substr(1).c_str(), root.fd(), to.substr(1).c_str(), 0) != 0) {
    error = ErrnoText(to);
    return false;
  }
  return true;
}

// Deletes a tool from every program directory of the board (the host's own
// binary is hidden by the overlay, not touched).
bool RemoveFromBoard(const BoardRoot& root, const std::string& tool, std::string& error) {
  // Remove counts a missing directory as success, so a board without /sbin, say, passes.
  for (const char* dir : kToolDirs)
    if (!root.Remove(std::string(dir) + "/" + tool, error)) return false;
  return true;
}

}  // namespace

bool ResolveHostTools(const SimOptions& options, HostTools& tools, std::string& error) {
  tools.toolBinary = options.toolBinary;
  if (tools.toolBinary.empty()) {
    char self[PATH_MAX];
    // readlink adds no terminating zero, so the string is built from the returned length.
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) {
      error = ErrnoText("/proc/self/exe");
      return false;
    }
    tools.toolBinary = DirName(std::string(self, static_cast<size_t>(n))) + "/boardsim-tool";
  }
  if (access(tools.toolBinary.c_str(), X_OK) != 0) {
    error = ErrnoText(tools.toolBinary);
    return false;
  }
  // Without a kill program killShim stays empty, and InstallStandIns takes that as the sign to
  // install neither the library nor its record file.
  if (!options.killProgram.empty()) {
    tools.killShim = DirName(tools.toolBinary) + "/boardsim-killshim.so";
    if (access(tools.killShim.c_str(), R_OK) != 0) {
      error = ErrnoText(tools.killShim);
      return false;
    }
  }
  for (const char* name : kWrapped) {
    std::string path;
    if (FindOnHost(name, path)) tools.real[name] = path;
  }
  char shell[PATH_MAX];
  // The link is resolved here because InstallStandIns later points the board's /bin/sh at the
  // wrapper. If /bin/sh is a link to dash, the path of dash is recorded; "/bin/sh" itself would
  // name the wrapper.
  if (!realpath("/bin/sh", shell)) {
    error = ErrnoText("/bin/sh");
    return false;
  }
  tools.real["sh"] = shell;
  return true;
}

bool PopulateDevices(const SimOptions& options, const BoardRoot& root, std::string& error) {
  int dev = root.OpenPath("/dev", O_PATH | O_DIRECTORY);
  if (dev < 0) {
    error = ErrnoText("/dev");
    return false;
  }
  // The usual Linux major and minor numbers, so these nodes reach the kernel's real devices.
  static const DeviceNode kNodes[] = {{"null", 1, 3},   {"zero", 1, 5},    {"full", 1, 7},
                                      {"random", 1, 8}, {"urandom", 1, 9}, {"tty", 5, 0}};
  bool ok = true;
  // Once ok is false nothing more is made, so error keeps the text of the first failure and dev is
  // still closed in one place.
  for (const DeviceNode& node : kNodes) ok = ok && MakeNode(dev, node, error);
  ok = ok && MakeFlashImage(dev, "mtd0", options.mtd0Size, error) &&
       MakeFlashImage(dev, "mtd1", options.mtd1Size, error);
  close(dev);
  if (!ok) return false;
  // The watchdog is a plain empty file, so opening it does not reach a watchdog device of the
  // host. The links below are stored as text and lead nowhere until /proc is mounted on the board.
  return root.WriteFile("/dev/watchdog", "", 0600, error) && root.MakeDirs("/dev/shm", 01777, error) &&
         root.MakeLink("/dev/fd", "/proc/self/fd", error) &&
         root.MakeLink("/dev/stdin", "/proc/self/fd/0", error) &&
         root.MakeLink("/dev/stdout", "/proc/self/fd/1", error) &&
         root.MakeLink("/dev/stderr", "/proc/self/fd/2", error);
}

bool PopulateTmp(const BoardRoot& root, std::string& error) {
  return root.MakeDirs("/tmp/ramdisk", 0755, error);
}

bool PopulateSys(const SimOptions& options, const BoardRoot& root, std::string& error) {
  const char* node = "/sys/kernel/tarnix/board";
  // Text gives a readable file, Directory puts a directory where a file is expected, and Missing
  // makes only the parent, so that a lookup fails on the last name alone.
  switch (options.node) {
    case NodeKind::Text: return root.WriteFile(node, options.nodeText, 0444, error);
    case NodeKind::Directory: return root.MakeDirs(node, 0555, error);
    case NodeKind::Missing: return root.MakeDirs("/sys/kernel/tarnix", 0555, error);
  }
  return true;
}

// The binary is copied first because the service manager and the tools are hard links to that
// copy.
bool InstallStandIns(const SimOptions& options, const HostTools& tools, const BoardRoot& root,
                     std::string& error) {
  if (!root.MakeDirs(kBinDir, 0755, error) || !root.MakeDirs(kLibexecDir, 0755, error) ||
      !root.MakeDirs("/run/lock", 01777, error) || !root.CopyIn(tools.toolBinary, kToolPath, error) ||
      !HardLink(root, kToolPath, kServiceManagerPath, error))
    return false;

  ToolConfig config;
  config.failing = options.failing;
  config.watchdogProgram = options.watchdogProgram;
  // A set, because a name may come from several sources and HardLink fails on an existing entry:
  // "rm" found on the host and also listed as failing still gets one link.
  std::set<std::string> names(std::begin(kStandInTools), std::end(kStandInTools));
  for (const auto& [name, path] : tools.real) {
    config.realTools[name] = path;
    names.insert(name);
  }
  for (const auto& failing : options.failing) names.insert(failing.first);
  for (const std::string& name : names) {
    // A name with a slash would place the link outside kBinDir. A missing tool gets no link here,
    // and its host program is removed further down.
    if (IsMissing(options, name) || name.empty() || name.find('/') != std::string::npos) continue;
    if (!HardLink(root, kToolPath, std::string(kBinDir) + "/" + name, error)) return false;
  }
  // The calls file is writable for everyone, so that board programs under other user ids can write
  // to it too.
  if (!root.WriteFile(kConfigPath, FormatToolConfig(config), 0644, error) ||
      !root.WriteFile(kCallsPath, "", 0666, error))
    return false;
  if (!tools.killShim.empty() && (!root.CopyIn(tools.killShim, kKillShimPath, error) ||
                                  !root.WriteFile(kKillRecordsPath, "", 0666, error)))
    return false;

  // The shell is replaced on the board (not on the host) by its recording wrapper.
  for (const char* sh : {"/usr/bin/sh", "/bin/sh"}) {
    // Where /bin is a link to /usr/bin both paths name one entry, and the second MakeLink just
    // replaces the first.
    if (!IsMissing(options, "sh") && !root.MakeLink(sh, std::string(kBinDir) + "/sh", error)) return false;
  }
  for (const std::string& tool : options.missing)
    if (!RemoveFromBoard(root, tool, error)) return false;
  // This comes after the removals, so the program stays even if its name is also in the missing
  // list. A copy also works when the chosen path lies on another file system than kToolPath, where
  // a hard link would fail.
  if (!options.watchdogProgram.empty() && !root.CopyIn(tools.toolBinary, options.watchdogProgram, error))
    return false;
  return true;
}

// Runs the steps in list order, so a later one can build on or undo an earlier one, and stops at
// the first failure. The meaning of value depends on the kind: a host path for Copy and WriteFrom,
// the content for Write, the target for Link; Remove and Mkdir ignore it.
bool ApplySetup(const SimOptions& options, const BoardRoot& root, std::string& error) {
  for (const SetupAction& action : options.setup) {
    bool ok = true;
    std::string content;
    switch (action.kind) {
      case SetupAction::Kind::Remove: ok = root.Remove(action.boardPath, error); break;
      case SetupAction::Kind::Copy: ok = root.CopyIn(action.value, action.boardPath, error); break;
      case SetupAction::Kind::Write: ok = root.WriteFile(action.boardPath, action.value, 0644, error); break;
      case SetupAction::Kind::WriteFrom:
        // The host file gives only its content; the board file gets mode 0644 whatever the host's
        // mode was.
        ok = ReadFile(action.value, content);
        if (!ok) error = ErrnoText(action.value);
        ok = ok && root.WriteFile(action.boardPath, content, 0644, error);
        break;
      case SetupAction::Kind::Link: ok = root.MakeLink(action.boardPath, action.value, error); break;
      // Unlike MakeDirs, this sets the mode exactly, even on a directory that already exists.
      case SetupAction::Kind::Mkdir: ok = root.MakeDirectory(action.boardPath, 0755, error); break;
    }
    if (!ok) return false;
  }
  return true;
}

}  // namespace boardsim
