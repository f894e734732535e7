#include "validator/treecheck_run.h"

#include <sqlite3.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdlib>

#include "utils/file_types.h"
#include "utils/free_space.h"
#include "utils/process.h"
#include "validator/log.h"
#include "validator/read_only_database.h"
#include "validator/staging_journal.h"
#include "validator/validator.h"

namespace norv::upgrader::treecheck {

namespace {

constexpr char kModulesPrefix[] = "/lib/modules/";
constexpr char kEraseCommand[] = "flash_eraseall /dev/mtd0";
constexpr char kKernelPartition[] = "/dev/mtd0";

// Closes the connection when the run ends, on every path.
class Database {
 public:
  Database() = default;
  ~Database() { sqlite3_close(handle_); }
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // Only read, and never with a journal or WAL file beside it.
  bool Open(const std::string& path) { return fsdb::OpenImmutable(path, &handle_) == SQLITE_OK; }
  void Close() {
    sqlite3_close(handle_);
    handle_ = nullptr;
  }
  sqlite3* Handle() const { return handle_; }
  const char* Error() const { return sqlite3_errmsg(handle_); }

 private:
  sqlite3* handle_ = nullptr;
};

bool ValidateAll(Validator& validator, const Database& database) {
  log::Log(LOG_INFO, "Beginning filesystem validation\n");
  if (validator.ValidateDirectories() && validator.ValidateFiles() && validator.ValidateLinks()) {
    return true;
  }
  log::Log(LOG_ERR, "Unable to validate filesystem for repair\n");
  log::Log(LOG_DEBUG, "SQL Error: %s\n", database.Error());
  return false;
}

bool EnoughSpace(const Validator& validator, const Platform& platform) {
  unsigned int freeBytes = 0;
  if (!platform.freeSpace(freeBytes)) {
    log::Log(LOG_ERR, "Unable to calculate free space\n");
    return false;
  }
  if (SpaceSuffices(validator.SpaceRequired(), freeBytes)) return true;
  log::Log(LOG_ERR, "Not enough free space to update file system\n");
  log::Log(LOG_ERR, "Space Free: %d\n Space Required: %d\n", static_cast<int>(freeBytes),
           static_cast<int>(validator.SpaceRequired()));
  return false;
}

// Writes the image to the kernel partition: only an image that fits is
// erased for, only an erased partition written, and the kernel counts as
// written once the partition reads back as the image. "Updated kernel" is
// logged only then; otherwise the first failure. The shell's statuses are
// taken as they are, also for the tool it runs.
bool WriteKernel(const std::string& kernelPath, const Platform& platform) {
  const utils::FlashTool erase{"flash_eraseall", [&platform] { return platform.shell(kEraseCommand); }};
  const utils::FlashTool write{"nandwrite", [&platform, &kernelPath] {
                                 return platform.runProgram(
                                     {"nandwrite", "-p", "-m", kKernelPartition, kernelPath});
                               }};
  std::string cause;
  if (!utils::FlashImage(kernelPath, kKernelPartition, erase, write, platform.flash, &cause)) {
    log::Log(LOG_ERR, "Unable to update kernel: %s\n", cause.c_str());
    return false;
  }
  log::Log(LOG_INFO, "Updated kernel\n");
  return true;
}

// The repair and the kernel flash, from "Beginning filesystem update" to
// "Updated links within filesystem": false when a repair method failed,
// after its "SQL Error" line. `kernelWritten` tells whether the kernel flash succeeded.
bool Update(Validator& validator, const Database& database, const std::string& kernelPath,
            const Platform& platform, bool& kernelWritten) {
  log::Log(LOG_INFO, "Beginning filesystem update\n");
  if (!validator.RepairDirectories()) {
    log::Log(LOG_DEBUG, "SQL Error: %s\n", database.Error());
    return false;
  }
  log::Log(LOG_INFO, "Updated directory structure\n");
  if (!validator.RepairFiles(kModulesPrefix)) {
    log::Log(LOG_DEBUG, "SQL Error: %s", database.Error());
    return false;
  }
  log::Log(LOG_INFO, "Updated new kernel modules\n");
  kernelWritten = WriteKernel(kernelPath, platform);
  if (!validator.RepairFiles()) {
    log::Log(LOG_DEBUG, "SQL Error: %s", database.Error());
    return false;
  }
  log::Log(LOG_INFO, "Updated filesystem\n");
  if (!validator.RepairLinks()) {
    log::Log(LOG_DEBUG, "SQL Error: %s\n", database.Error());
    return false;
  }
  log::Log(LOG_INFO, "Updated links within filesystem\n");
  return true;
}

// True when the repair emptied every work list and left no journal.
bool NothingLeft(const Validator& validator) {
  return validator.MissingDirectories().empty() && validator.DirectoryPermissions().empty() &&
         validator.FilesToReplace().empty() && validator.FilePermissions().empty() &&
         validator.LinksToCreate().empty() && validator.HeldItems().empty() &&
         validator.JournalsKept() == 0;
}

}  // namespace

bool SpaceSuffices(uint32_t spaceRequired, unsigned int freeBytes) {
  // Both exactly in double precision; a requirement of up to 120 % passes.
  return static_cast<double>(spaceRequired) <= static_cast<double>(freeBytes) * kFreeSpaceFactor;
}

Platform BoardPlatform() {
  Platform platform;
  platform.freeSpace = [](unsigned int& freeBytes) {
    return utils::MountFreeSpace("/", freeBytes);
  };
  platform.shell = [](const std::string& command) { return std::system(command.c_str()); };
  platform.runProgram = [](const std::vector<std::string>& argv) {
    return process::RunProgram(argv);
  };
  platform.sync = [] { ::sync(); };
  platform.flash = utils::BoardFlashAccess();
  return platform;
}

int Run(int argc, const char* const* argv, const Platform& platform) {
  log::Log(LOG_INFO, "FSUpg: V0.0.1: FS Upgrader started\n");
  if (argc < 3) {
    log::Log(LOG_ERR, "%s: No filesystem db specified\n", argc > 0 && argv[0] ? argv[0] : "");
    return 1;
  }
  const std::string kernelPath = argv[1];
  const std::string databasePath = argv[2];
  if (!utils::FileExists(kernelPath) || !utils::FileExists(databasePath)) {
    log::Log(LOG_ERR, "Unable to find kernel\n");
    return 1;
  }
  Database database;
  if (!database.Open(databasePath)) {
    log::Log(LOG_ERR, "Error opening packageDB");
    return 1;
  }
  // What an interrupted run left staged goes first: it holds space that the
  // free-space gate would otherwise miss.
  internal::RemoveStagingLeftovers();
  Validator validator(database.Handle(), false);
  if (!ValidateAll(validator, database)) return 1;
  uint32_t ignored = validator.PathsNotAbsolute();
  if (ignored != 0) {
    log::Log(LOG_ERR, "Ignored %u database rows whose path is not absolute\n", ignored);
  }
  for (const internal::HeldLink& link : validator.HeldLinks()) {
    log::Log(LOG_ERR, "Not following link %s where the database lists a directory\n",
             link.path.c_str());
  }
  if (!EnoughSpace(validator, platform)) return 1;
  bool kernelWritten = false;
  if (!Update(validator, database, kernelPath, platform, kernelWritten)) return 1;
  bool repaired = NothingLeft(validator);
  if (!repaired) validator.Report();
  database.Close();
  platform.sync();
  log::Log(LOG_INFO, "Updated system\n");
  return kernelWritten && repaired && ignored == 0 ? 0 : 1;
}

}  // namespace norv::upgrader::treecheck
