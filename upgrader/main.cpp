// fwinstall: installs the upgrade file found in /tmp/ramdisk/ or /tmp/ on an
// i.MX6ULL board. Its one argument is the path of the watchdog program that
// runs beside the upgrade and is stopped and deleted when the run ends.
//
// Exit status: 1 when the run went through to its end, 0 after every stop.
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "cleanup/cleanup_imx6ull.h"
#include "upgradeFile/board_contract.h"
#include "upgradeFile/package_signature.h"
#include "upgradeFile/trusted_keys.h"
#include "upgradeFile/upgrade_file.h"
#include "upgrader/board_type.h"
#include "upgrader/remove_tree.h"
#include "upgrader/stale_packages.h"
#include "upgrader/treecheck_outcome.h"
#include "upgrader/upgrade_search.h"
#include "upgrader/watchdog_program.h"
#include "utils/process.h"
#include "utils/sysfs.h"

namespace {

// Fixed command texts of this program, run through the shell and waited
// for; a value taken from outside is started with separate arguments
// instead (utils/process.h). The result of system(): 0 when the shell ran
// and the command exited with 0.
int RunFixedCommand(const char* command) { return std::system(command); }

// Ends every run: stops and deletes the watchdog program and hands the
// hardware watchdog to the system's daemon. Returns the status unchanged.
int FinishUpgrade(const std::string& watchdogPath, int status) {
  sync();
  // Empty for an empty path or one that yields no process name.
  std::vector<std::string> kill = norv::upgrader::WatchdogKillCommand(watchdogPath);
  if (!kill.empty()) norv::upgrader::process::RunProgram(kill);
  unlink(watchdogPath.c_str());
  RunFixedCommand("watchdog /dev/watchdog -T 5");
  return status;
}

// The keys of the board's key directory. A key file that cannot be used is
// logged and not trusted.
norv::upgradeFile::TrustedKeys LoadBoardKeys() {
  norv::upgradeFile::TrustedKeys keys;
  keys.LoadDirectory(norv::upgradeFile::kTrustedKeyDirectory);
  for (const norv::upgradeFile::KeyFileFailure& failure : keys.Failures()) {
    syslog(LOG_ERR, "Unable to read trusted key %s: %s\n", failure.path.c_str(), failure.reason.c_str());
  }
  return keys;
}

// Whether a parsed package is signed under one of the board's keys; logs
// the cause when it is not.
bool SignedForBoard(const norv::upgradeFile::UpgradeFile& upgradeFile,
                    const norv::upgradeFile::TrustedKeys& keys) {
  std::string signer, cause;
  if (!norv::upgradeFile::VerifyPackageSignature(upgradeFile, keys, &signer, &cause)) {
    syslog(LOG_ERR, "%s", norv::upgradeFile::SignatureRefusal(cause).c_str());
    return false;
  }
  syslog(LOG_INFO, "Package signed by trusted key %s\n", signer.c_str());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const char* programName = argc > 0 && argv[0] ? argv[0] : "";
  syslog(LOG_ERR, "Upg: V0.0.1: Beginning upgrade %s\n", programName);
  if (argc <= 1) {
    syslog(LOG_ERR, "%s: No watchdog provided\n", programName);
    return FinishUpgrade("", 0);
  }
  const std::string watchdogPath = argv[1];

  // Device preparation.
  RunFixedCommand("touch /etc/upgrade_started");
  std::string boardText;
  if (!norv::upgrader::utils::ReadStringFromSysFSHandle("/sys/kernel/tarnix/board", boardText)) {
    syslog(LOG_ERR, "%s: Unable to read boardtype\n", programName);
    return FinishUpgrade("", 0);
  }
  const uint32_t boardType = norv::upgrader::ParseBoardType(boardText);
  const norv::upgrader::BoardModel* board = norv::upgrader::FindBoardModel(boardType);
  if (!board) {
    syslog(LOG_ERR, "%s: Read invalid board type %d\n", programName, static_cast<int>(boardType));
    return FinishUpgrade("", 0);
  }
  RunFixedCommand("touch /tmp/ramdisk/pelo-wait-during-startup");
  sleep(1);
  sync();
  RunFixedCommand("pkill -SIGINT service-manager");
  norv::upgrader::RemoveStalePackages(norv::upgradeFile::kTmpDirectory,
                                      norv::upgrader::StalePackageTimeStamp(time(nullptr)));
  norv::upgrader::process::StartProgram(norv::upgrader::WatchdogStartCommand(watchdogPath));

  // As much room as the smallest upgrade file takes.
  norv::upgrader::cleanup::CleanupIMX6ULL cleanup(norv::upgradeFile::kMinimumUpgradeFileSize);
  bool cleanupNeeded = false;
  if (cleanup.RequireCleanup(cleanupNeeded) && cleanupNeeded) {
    syslog(LOG_INFO, "Running cleanup to allow for upgrade\n");
    bool enoughSpace = false;
    if (!cleanup.PerformCleanup(enoughSpace) || !enoughSpace) {
      syslog(LOG_ERR, "Unable to sufficiently cleanup the OS\n");
      return FinishUpgrade(watchdogPath, 0);
    }
  }

  // Search, verification and unpacking.
  std::string upgradeFilePath;
  if (!norv::upgrader::FindUpgradeFile(norv::upgradeFile::kRamdiskDirectory, upgradeFilePath)) {
    syslog(LOG_ERR, "Did not find upgrade file in ramdisk\n");
    if (!norv::upgrader::FindUpgradeFile(norv::upgradeFile::kTmpDirectory, upgradeFilePath)) {
      syslog(LOG_ERR, "Did not find upgrade file in tmp\n");
      syslog(LOG_ERR, "Unable to locate upgrade file\n");
      return FinishUpgrade(watchdogPath, 0);
    }
  }
  syslog(LOG_ERR, "Trying to parse %s\n", upgradeFilePath.c_str());
  norv::upgradeFile::UpgradeFile upgradeFile(upgradeFilePath);
  // With a key on the board, only a package signed for it is unpacked.
  const norv::upgradeFile::TrustedKeys trustedKeys = LoadBoardKeys();
  if (trustedKeys.Required()) upgradeFile.KeepEntryDigests();
  if (!upgradeFile.ParseFile()) {
    syslog(LOG_ERR, "Unable to parse file: %s\n", upgradeFile.ErrorMessage().c_str());
    return FinishUpgrade(watchdogPath, 0);
  }
  if (trustedKeys.Required() && !SignedForBoard(upgradeFile, trustedKeys)) {
    return FinishUpgrade(watchdogPath, 0);
  }
  // A package without every entry is refused before anything is written;
  // otherwise the unpacking stops at the first entry that cannot be written.
  const bool extracted =
      upgradeFile.CheckEntryCount(norv::upgradeFile::EntriesNeeded()) &&
      std::all_of(std::begin(norv::upgradeFile::kExtractionTargets),
                  std::end(norv::upgradeFile::kExtractionTargets),
                  [&upgradeFile](const norv::upgradeFile::ExtractionTarget& target) {
                    return upgradeFile.ExtractFile(target.entry, target.path, target.write);
                  });

  // Hand-off to treecheck and the device-tree flash. The device tree is
  // flashed even when treecheck failed, since the kernel may already be the
  // new one; the marker then stays, as the filesystem is not the new one.
  bool installed = false;
  if (extracted) {
    unlink(upgradeFilePath.c_str());
    sync();
    for (const char* name : {"/usr/lib/libsqlite3.so", "/usr/lib/libsqlite3.so.0"}) {
      RunFixedCommand((std::string("ln -rs ") + norv::upgradeFile::kSqliteLibraryPath + " " + name).c_str());
    }
    norv::upgrader::ReplaceLinkWithDirectory("/var/log");
    const std::string treecheckFailure = norv::upgrader::TreecheckFailure(
        RunFixedCommand(norv::upgradeFile::TreecheckCommand().c_str()));
    if (!treecheckFailure.empty()) syslog(LOG_ERR, "%s", treecheckFailure.c_str());
    installed = treecheckFailure.empty();
    RunFixedCommand("flash_erase /dev/mtd1 0 0");
    if (RunFixedCommand(norv::upgrader::FlashCommand(*board).c_str()) == 0 && installed) {
      RunFixedCommand("rm /etc/upgrade_started");
    }
  } else {
    syslog(LOG_DEBUG, "Unable to extract files: %s\n", upgradeFile.ErrorMessage().c_str());
  }

  // Service configuration, on both branches.
  sync();
  RunFixedCommand("systemctl preset-all");
  RunFixedCommand("systemctl mask user@example.com");
  // A failed extraction or filesystem update is a failed run, whatever came
  // after it.
  if (!installed) return FinishUpgrade(watchdogPath, 0);
  syslog(LOG_DEBUG, "Successfully upgraded firmware\n");
  return FinishUpgrade(watchdogPath, 1);
}
