#include "upgrader/fwinstall_run.h"

#include <syslog.h>
#include <unistd.h>

#include <cstdlib>

#include "cleanup/cleanup_imx6ull.h"
#include "upgradeFile/package_signature.h"
#include "upgrader/board_type.h"
#include "upgrader/installed_version.h"
#include "upgrader/remove_tree.h"
#include "upgrader/stale_packages.h"
#include "upgrader/treecheck_outcome.h"
#include "upgrader/upgrade_search.h"
#include "upgrader/watchdog_program.h"
#include "utils/process.h"
#include "utils/sysfs.h"

namespace norv::upgrader::fwinstall {

namespace {

using upgradeFile::ExtractionTarget;
using upgradeFile::TrustedKeys;
using upgradeFile::UpgradeFile;

constexpr char kBoardTypeNode[] = "/sys/kernel/tarnix/board";
constexpr char kVarLogPath[] = "/var/log";
const char* const kSqliteLibraryNames[] = {"/usr/lib/libsqlite3.so", "/usr/lib/libsqlite3.so.0"};

// What a board with a key records once the package is installed.
struct VersionToRecord {
  bool needed = false;  // no record yet, or another version
  uint64_t version = 0;
};

// How the part of the run from the search to the flash ended.
enum class Outcome {
  kStopped,       // before anything was unpacked: the run ends there
  kNotInstalled,  // the unpacking, treecheck or the device-tree flash failed
  kInstalled,
};

// The board type from the kernel's node, when it is one this upgrade
// supports; otherwise logs why not and returns nullptr.
const BoardModel* ReadBoardModel(const std::string& programName, const Platform& platform) {
  std::string boardText;
  if (!platform.readSysfs(kBoardTypeNode, boardText)) {
    platform.log(LOG_ERR, programName + ": Unable to read boardtype\n");
    return nullptr;
  }
  const uint32_t boardType = ParseBoardType(boardText);
  const BoardModel* board = FindBoardModel(boardType);
  if (!board) {
    platform.log(LOG_ERR, programName + ": Read invalid board type " +
                              std::to_string(static_cast<int>(boardType)) + "\n");
  }
  return board;
}

// As much room as the smallest upgrade file takes; false when the cleanup
// was needed and did not make it.
bool MakeRoom(const Platform& platform) {
  std::unique_ptr<cleanup::CleanupBase> cleanup =
      platform.makeCleanup(upgradeFile::kMinimumUpgradeFileSize);
  bool cleanupNeeded = false;
  if (!cleanup->RequireCleanup(cleanupNeeded) || !cleanupNeeded) return true;
  platform.log(LOG_INFO, "Running cleanup to allow for upgrade\n");
  bool enoughSpace = false;
  if (cleanup->PerformCleanup(enoughSpace) && enoughSpace) return true;
  platform.log(LOG_ERR, "Unable to sufficiently cleanup the OS\n");
  return false;
}

// After the board-type gate: the start-up wait file, the service stop, the
// stale packages and the watchdog program.
void PrepareDevice(const std::string& watchdogPath, const Platform& platform) {
  platform.shell("touch /tmp/ramdisk/pelo-wait-during-startup");
  platform.sleep(1);
  platform.sync();
  platform.shell("pkill -SIGINT service-manager");
  platform.removeStalePackages(upgradeFile::kTmpDirectory, StalePackageTimeStamp(platform.now()));
  platform.startProgram(WatchdogStartCommand(watchdogPath));
}

// The ramdisk first, then /tmp/.
bool FindPackage(const Platform& platform, std::string& upgradeFilePath) {
  if (platform.findUpgradeFile(upgradeFile::kRamdiskDirectory, upgradeFilePath)) return true;
  platform.log(LOG_ERR, "Did not find upgrade file in ramdisk\n");
  if (platform.findUpgradeFile(upgradeFile::kTmpDirectory, upgradeFilePath)) return true;
  platform.log(LOG_ERR, "Did not find upgrade file in tmp\n");
  platform.log(LOG_ERR, "Unable to locate upgrade file\n");
  return false;
}

// The keys of the board's key directory. A key file that cannot be used is
// logged and not trusted.
TrustedKeys LoadBoardKeys(const Platform& platform) {
  TrustedKeys keys = platform.loadKeys(upgradeFile::kTrustedKeyDirectory);
  for (const upgradeFile::KeyFileFailure& failure : keys.Failures()) {
    platform.log(LOG_ERR, "Unable to read trusted key " + failure.path + ": " + failure.reason + "\n");
  }
  return keys;
}

// Whether the firmware version of a package signed for the board may
// replace the one the board runs; logs why not. A board that cannot tell
// its version takes no package.
bool VersionAdmitted(const upgradeFile::Manifest& manifest, const Platform& platform,
                     upgradeFile::InstalledVersion* installed, upgradeFile::VersionVerdict* verdict) {
  std::string cause;
  if (!platform.readInstalledVersion(upgradeFile::kInstalledVersionPath, installed, &cause)) {
    platform.log(LOG_ERR, upgradeFile::SignatureRefusal(cause));
    return false;
  }
  *verdict = upgradeFile::JudgeFirmwareVersion(manifest, *installed);
  if (*verdict != upgradeFile::VersionVerdict::kOlder) return true;
  platform.log(LOG_ERR, upgradeFile::SignatureRefusal(
                            upgradeFile::OlderVersionCause(manifest.firmwareVersion, installed->version)));
  return false;
}

// Whether a parsed package is signed under one of the board's keys, for a
// version the board may install; logs the cause when it is not, and a
// signed downgrade as one.
bool SignedForBoard(const UpgradeFile& package, const TrustedKeys& keys, const Platform& platform,
                    VersionToRecord* record) {
  std::string signer, cause;
  upgradeFile::Manifest manifest;
  if (!upgradeFile::VerifyPackageSignature(package, keys, &signer, &manifest, &cause)) {
    platform.log(LOG_ERR, upgradeFile::SignatureRefusal(cause));
    return false;
  }
  upgradeFile::InstalledVersion installed;
  upgradeFile::VersionVerdict verdict;
  if (!VersionAdmitted(manifest, platform, &installed, &verdict)) return false;
  platform.log(LOG_INFO, "Package signed by trusted key " + signer + "\n");
  const uint64_t version = manifest.firmwareVersion;
  if (verdict == upgradeFile::VersionVerdict::kDowngrade) {
    platform.log(LOG_WARNING, "Installing older firmware version " + std::to_string(version) + " over " +
                                  std::to_string(installed.version) + "\n");
  }
  record->needed = !installed.recorded || installed.version != version;
  record->version = version;
  return true;
}

// Parses the package and, with a key on the board, checks that it is
// signed for it; logs why it cannot be unpacked otherwise.
bool VerifyPackage(UpgradeFile& package, const Platform& platform, VersionToRecord* record) {
  // With a key on the board, only a package signed for it is unpacked.
  const TrustedKeys trustedKeys = LoadBoardKeys(platform);
  if (trustedKeys.Required()) package.KeepEntryDigests();
  if (!package.ParseFile()) {
    platform.log(LOG_ERR, "Unable to parse file: " + package.ErrorMessage() + "\n");
    return false;
  }
  return !trustedKeys.Required() || SignedForBoard(package, trustedKeys, platform, record);
}

// A package without every entry is refused before anything is written;
// otherwise the unpacking stops at the first entry that cannot be written.
bool Unpack(UpgradeFile& package, const Platform& platform) {
  if (!package.CheckEntryCount(upgradeFile::EntriesNeeded())) return false;
  for (const ExtractionTarget& target : upgradeFile::kExtractionTargets) {
    if (!platform.extract(package, target)) return false;
  }
  return true;
}

// Writes the board's device tree as utils::FlashImage does: nothing is
// erased for an image that does not fit, nothing written after a failed
// erase, and it counts as written once the partition reads back as the
// image. Logs the first failure.
bool FlashDeviceTree(const BoardModel& board, const Platform& platform) {
  const utils::FlashTool erase{
      "flash_erase",
      [&platform] { return platform.shell(std::string("flash_erase ") + kDeviceTreePartition + " 0 0"); },
      true};
  const utils::FlashTool write{"nandwrite", [&] { return platform.shell(FlashCommand(board)); },
                               true};
  std::string cause;
  if (utils::FlashImage(board.deviceTreeImage, kDeviceTreePartition, erase, write, platform.flash,
                        &cause)) {
    return true;
  }
  platform.log(LOG_ERR, "Unable to update device tree: " + cause + "\n");
  return false;
}

// Hand-off to treecheck and the device-tree flash; true when both
// succeeded. The device tree is flashed even when treecheck failed, since
// the kernel may already be the new one; the marker stays unless both
// succeeded.
bool HandOff(const std::string& upgradeFilePath, const BoardModel& board, const Platform& platform) {
  platform.removeFile(upgradeFilePath);
  platform.sync();
  for (const char* name : kSqliteLibraryNames) {
    platform.shell(std::string("ln -rs ") + upgradeFile::kSqliteLibraryPath + " " + name);
  }
  // Not a stop: no later step depends on /var/log.
  const std::string varLogFailure = platform.replaceLinkWithDirectory(kVarLogPath);
  if (!varLogFailure.empty()) {
    platform.log(LOG_ERR, std::string("Unable to replace the link ") + kVarLogPath + " with a directory: " +
                              varLogFailure + "\n");
  }
  const std::string treecheckFailure =
      TreecheckFailure(platform.shell(upgradeFile::TreecheckCommand()));
  if (!treecheckFailure.empty()) platform.log(LOG_ERR, treecheckFailure);
  const bool installed = treecheckFailure.empty();
  const bool flashed = FlashDeviceTree(board, platform);
  if (flashed && installed) platform.shell("rm /etc/upgrade_started");
  return installed && flashed;
}

// From the search to the flash.
Outcome Install(const BoardModel& board, const Platform& platform, VersionToRecord* record) {
  std::string upgradeFilePath;
  if (!FindPackage(platform, upgradeFilePath)) return Outcome::kStopped;
  platform.log(LOG_ERR, "Trying to parse " + upgradeFilePath + "\n");
  UpgradeFile package(upgradeFilePath);
  if (!VerifyPackage(package, platform, record)) return Outcome::kStopped;
  if (!Unpack(package, platform)) {
    platform.log(LOG_DEBUG, "Unable to extract files: " + package.ErrorMessage() + "\n");
    return Outcome::kNotInstalled;
  }
  return HandOff(upgradeFilePath, board, platform) ? Outcome::kInstalled : Outcome::kNotInstalled;
}

// Once the board runs the new firmware: the version it runs from now on.
void RecordVersion(const VersionToRecord& record, const Platform& platform) {
  if (!record.needed) return;
  std::string cause;
  if (!platform.writeInstalledVersion(upgradeFile::kInstalledVersionPath, record.version, &cause)) {
    platform.log(LOG_ERR, "Unable to record the installed version " + std::to_string(record.version) + ": " +
                              cause + "\n");
  }
}

}  // namespace

Platform BoardPlatform() {
  Platform platform;
  platform.log = [](int priority, const std::string& message) {
    syslog(priority, "%s", message.c_str());
  };
  // Fixed command texts of this program, run through the shell and waited
  // for; a value taken from outside is started with separate arguments
  // instead (utils/process.h).
  platform.shell = [](const std::string& command) { return std::system(command.c_str()); };
  platform.runProgram = [](const std::vector<std::string>& argv) {
    return process::RunProgram(argv);
  };
  platform.startProgram = [](const std::vector<std::string>& argv) {
    return process::StartProgram(argv);
  };
  platform.readSysfs = [](const std::string& path, std::string& value) {
    return utils::ReadStringFromSysFSHandle(path, value);
  };
  platform.now = [] { return time(nullptr); };
  platform.sleep = [](unsigned int seconds) { ::sleep(seconds); };
  platform.sync = [] { ::sync(); };
  platform.removeFile = [](const std::string& path) { unlink(path.c_str()); };
  platform.removeStalePackages = [](const std::string& directory, uint32_t timeStamp) {
    RemoveStalePackages(directory, timeStamp);
  };
  platform.makeCleanup = [](unsigned int spaceRequired) {
    return std::unique_ptr<cleanup::CleanupBase>(new cleanup::CleanupIMX6ULL(spaceRequired));
  };
  platform.findUpgradeFile = [](const std::string& directory, std::string& upgradeFilePath) {
    return FindUpgradeFile(directory, upgradeFilePath);
  };
  platform.loadKeys = [](const std::string& directory) {
    TrustedKeys keys;
    keys.LoadDirectory(directory);
    return keys;
  };
  platform.extract = [](UpgradeFile& package, const ExtractionTarget& target) {
    return package.ExtractFile(target.entry, target.path, target.write);
  };
  platform.replaceLinkWithDirectory = [](const std::string& path) {
    std::string failure;
    ReplaceLinkWithDirectory(path, &failure);
    return failure;
  };
  platform.readInstalledVersion = ReadInstalledVersion;
  platform.writeInstalledVersion = WriteInstalledVersion;
  platform.flash = utils::BoardFlashAccess();
  return platform;
}

int FinishUpgrade(const std::string& watchdogPath, int status, const Platform& platform) {
  platform.sync();
  // Empty for an empty path or one that yields no process name.
  const std::vector<std::string> kill = WatchdogKillCommand(watchdogPath);
  if (!kill.empty()) platform.runProgram(kill);
  platform.removeFile(watchdogPath);
  platform.shell("watchdog /dev/watchdog -T 5");
  return status;
}

int Run(int argc, const char* const* argv, const Platform& platform) {
  const std::string programName = argc > 0 && argv[0] ? argv[0] : "";
  platform.log(LOG_ERR, "Upg: V0.0.1: Beginning upgrade " + programName + "\n");
  if (argc <= 1) {
    platform.log(LOG_ERR, programName + ": No watchdog provided\n");
    return FinishUpgrade("", 0, platform);
  }
  const std::string watchdogPath = argv[1];
  platform.shell("touch /etc/upgrade_started");
  const BoardModel* board = ReadBoardModel(programName, platform);
  if (!board) return FinishUpgrade("", 0, platform);
  PrepareDevice(watchdogPath, platform);
  if (!MakeRoom(platform)) return FinishUpgrade(watchdogPath, 0, platform);
  VersionToRecord record;
  const Outcome outcome = Install(*board, platform, &record);
  if (outcome == Outcome::kStopped) return FinishUpgrade(watchdogPath, 0, platform);

  // Service configuration, after an unpacking that failed too.
  platform.sync();
  platform.shell("systemctl preset-all");
  platform.shell("systemctl mask user@example.com");
  // A failed extraction, filesystem update or device-tree flash is a failed
  // run, whatever came after it.
  if (outcome != Outcome::kInstalled) return FinishUpgrade(watchdogPath, 0, platform);
  platform.log(LOG_DEBUG, "Successfully upgraded firmware\n");
  // Only a run that logged its success records the version.
  RecordVersion(record, platform);
  return FinishUpgrade(watchdogPath, 1, platform);
}

}  // namespace norv::upgrader::fwinstall
