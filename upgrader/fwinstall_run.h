// The run of fwinstall: the device preparation, the search, the check and
// unpacking of the upgrade file, the hand-off to treecheck, the device-tree
// flash and the service configuration, in one fixed sequence that every
// stop leaves through the finish routine.
#ifndef NORV_UPGRADER_FWINSTALL_RUN_H
#define NORV_UPGRADER_FWINSTALL_RUN_H

#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cleanup/cleanup_base.h"
#include "upgradeFile/board_contract.h"
#include "upgradeFile/firmware_version.h"
#include "upgradeFile/trusted_keys.h"
#include "upgradeFile/upgrade_file.h"
#include "utils/flash_image.h"

namespace norv::upgrader::fwinstall {

// Everything the run does to the board goes through these.
struct Platform {
  // The system log: one message, already formatted, with its priority.
  std::function<void(int priority, const std::string& message)> log;
  // Runs a fixed command through the shell and returns system()'s status.
  std::function<int(const std::string& command)> shell;
  // Runs a program with separate arguments, no shell, and returns its wait
  // status, or -1 when it could not be started.
  std::function<int(const std::vector<std::string>& argv)> runProgram;
  // Starts a program with separate arguments in the background; false when
  // it could not be started.
  std::function<bool(const std::vector<std::string>& argv)> startProgram;
  // The first line of a kernel attribute file; false when it cannot be read.
  std::function<bool(const std::string& path, std::string& value)> readSysfs;
  // The time in seconds since the epoch.
  std::function<time_t()> now;
  std::function<void(unsigned int seconds)> sleep;
  // Flushes the filesystems.
  std::function<void()> sync;
  // Deletes a file; the outcome is not looked at.
  std::function<void(const std::string& path)> removeFile;

  // The steps on the board's fixed paths.
  std::function<void(const std::string& directory, uint32_t timeStamp)> removeStalePackages;
  // The space cleanup of "/" for `spaceRequired` bytes.
  std::function<std::unique_ptr<cleanup::CleanupBase>(unsigned int spaceRequired)> makeCleanup;
  // The search of one directory (FindUpgradeFile).
  std::function<bool(const std::string& directory, std::string& upgradeFilePath)> findUpgradeFile;
  // The keys of a key directory, with the key files that cannot be used.
  std::function<upgradeFile::TrustedKeys(const std::string& directory)> loadKeys;
  // Writes one entry of a parsed package to its target.
  std::function<bool(upgradeFile::UpgradeFile& package, const upgradeFile::ExtractionTarget& target)>
      extract;
  // Turns a symbolic link at `path` into a directory (ReplaceLinkWithDirectory):
  // "" when that was done or no link was there, else why it failed.
  std::function<std::string(const std::string& path)> replaceLinkWithDirectory;
  // The record of the firmware version a board with a key runs
  // (upgrader/installed_version.h): false with *cause when it cannot be
  // told; replaced whole.
  std::function<bool(const std::string& path, upgradeFile::InstalledVersion* installed, std::string* cause)>
      readInstalledVersion;
  std::function<bool(const std::string& path, uint64_t version, std::string* cause)> writeInstalledVersion;
  // The sizes of the device-tree image and partition, and the read-back.
  utils::FlashAccess flash;
};

// The real board: syslog, system(), the programs, the kernel's attribute
// files, the clock and the filesystem.
Platform BoardPlatform();

// The finish routine that ends every run: flushes the filesystems, stops
// the watchdog program by name, deletes it and hands the hardware watchdog
// to the system's daemon. Returns the status unchanged.
int FinishUpgrade(const std::string& watchdogPath, int status, const Platform& platform);

// Runs the whole sequence for fwinstall's command line and returns its exit
// status: 1 when the run went through to its end, 0 after every stop and
// after a run that did not install the upgrade (the unpacking, treecheck or
// the device-tree flash failed: "Unable to update device tree: CAUSE").
int Run(int argc, const char* const* argv, const Platform& platform);

}  // namespace norv::upgrader::fwinstall

#endif
