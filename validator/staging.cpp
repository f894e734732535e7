#include "validator/staging.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <set>

#include "utils/path_names.h"
#include "utils/print_line.h"
#include "validator/directory_links.h"

namespace norv::upgrader::internal {

namespace {

// A batch holds at most this much new content, which bounds the extra space
// the staging needs beside the old files, and at most this many files.
constexpr uint64_t kBatchMaxBytes = 16u << 20;
constexpr size_t kBatchMaxFiles = 512;

using paths::DirectoryOf;

// True when the directory of `target` is reached through a symbolic link:
// its real path is not its text.
bool ThroughLink(const std::string& target) {
  const std::string directory = DirectoryOf(target);
  std::unique_ptr<char, decltype(&free)> real(realpath(directory.c_str(), nullptr), &free);
  return real != nullptr && FoldedPath(directory) != real.get();
}

bool IsLink(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

}  // namespace

StagingBatch::~StagingBatch() {
  Abandon();
  CloseSyncDescriptors();
  for (const Entry& entry : entries_) unlink(entry.temporary.c_str());
}

int StagingBatch::Begin(const std::string& target) {
  Abandon();
  if (target.empty()) {
    errno = ENOENT;
    return -1;
  }
  struct stat old;
  bool exists = lstat(target.c_str(), &old) == 0;
  if (target.back() == '/' || (exists && S_ISDIR(old.st_mode))) {
    errno = EISDIR;
    return -1;
  }
  int fd = -1;
  std::string temporary = journal_.CreateTemporary(target, [&](const std::string& name) {
    // Another file of the batch is renamed to this name before this one
    // would leave it.
    if (targets_.count(name) != 0) {
      errno = EEXIST;
      return false;
    }
    // O_EXCL: whatever has this name already, a file or a link, is never
    // touched or followed.
    fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    return fd >= 0;
  });
  if (temporary.empty()) return -1;
  current_.fd = fd;
  current_.target = target;
  current_.temporary = temporary;
  current_.replacesFile = exists && S_ISREG(old.st_mode);
  current_.replacesLink = exists && S_ISLNK(old.st_mode);
  current_.throughLink = ThroughLink(target);
  if (current_.replacesFile) {
    current_.owner = old.st_uid;
    current_.group = old.st_gid;
  }
  return fd;
}

bool StagingBatch::Finish(const utils::FileAttributes& wanted, uint64_t bytes) {
  utils::Owner owner = wanted.owner;
  if (current_.replacesFile && owner.uid == utils::Owner::kNoUid) owner.uid = current_.owner;
  if (current_.replacesFile && owner.gid == utils::Owner::kNoGid) owner.gid = current_.group;
  struct stat staged;
  bool ok = fstat(current_.fd, &staged) == 0;
  // The owner first: changing it clears set-id bits, which the mode sets.
  if (ok && !owner.Matches(staged.st_uid, staged.st_gid)) {
    ok = fchown(current_.fd, owner.uid, owner.gid) == 0;
  }
  // Exactly the database's bits: no file-creation mask applies to fchmod.
  ok = ok && fchmod(current_.fd, static_cast<mode_t>(wanted.mode & 07777)) == 0;
  if (!ok) {
    Abandon();
    return false;
  }
  Entry entry;
  entry.target = std::move(current_.target);
  entry.temporary = std::move(current_.temporary);
  entry.device = staged.st_dev;
  bool firstOnDevice = true;
  for (const Entry& other : entries_) firstOnDevice = firstOnDevice && other.device != entry.device;
  if (firstOnDevice) {
    entry.syncFd = current_.fd;
  } else if (close(current_.fd) != 0) {
    unlink(entry.temporary.c_str());
    current_ = Current();
    return false;
  }
  replacesLink_ = replacesLink_ || current_.replacesLink;
  throughLink_ = throughLink_ || current_.throughLink;
  current_ = Current();
  targets_.insert(entry.target);
  Remember(entry.target);
  entries_.push_back(std::move(entry));
  bytes_ += bytes;
  return true;
}

void StagingBatch::Abandon() {
  if (current_.fd < 0) return;
  close(current_.fd);
  unlink(current_.temporary.c_str());
  current_ = Current();
}

bool StagingBatch::Full() const {
  return bytes_ >= kBatchMaxBytes || entries_.size() >= kBatchMaxFiles;
}

bool StagingBatch::Holds(const std::string& target) const {
  return targets_.count(target) != 0;
}

bool StagingBatch::Meets(const std::string& target) const {
  if (entries_.empty()) return false;
  if ((replacesLink_ && ThroughLink(target)) || (throughLink_ && IsLink(target))) return true;
  const std::string folded = FoldedPath(target);
  if (folded_.count(folded) != 0 || holders_.count(folded) != 0) return true;
  for (size_t slash = folded.rfind('/'); slash != std::string::npos && slash > 0;
       slash = folded.rfind('/', slash - 1)) {
    if (folded_.count(folded.substr(0, slash)) != 0) return true;
  }
  return false;
}

void StagingBatch::Remember(const std::string& target) {
  const std::string folded = FoldedPath(target);
  folded_.insert(folded);
  for (size_t slash = folded.rfind('/'); slash != std::string::npos && slash > 0;
       slash = folded.rfind('/', slash - 1)) {
    if (!holders_.insert(folded.substr(0, slash)).second) break;
  }
}

std::vector<bool> StagingBatch::Commit() {
  SyncFilesystems();
  CloseSyncDescriptors();
  PlaceFiles();
  SyncDirectories();
  std::vector<bool> placed;
  placed.reserve(entries_.size());
  for (const Entry& entry : entries_) placed.push_back(!entry.failed);
  entries_.clear();
  targets_.clear();
  folded_.clear();
  holders_.clear();
  replacesLink_ = false;
  throughLink_ = false;
  bytes_ = 0;
  return placed;
}

// syncfs through a descriptor opened before any file of the batch was
// written reports every write-back error of the batch on that filesystem.
void StagingBatch::SyncFilesystems() {
  for (const Entry& entry : entries_) {
    if (entry.syncFd < 0 || syncfs(entry.syncFd) == 0) continue;
    int error = errno;
    utils::PrintLine("Unable to sync \"", DirectoryOf(entry.temporary), "\": Error ", error);
    for (Entry& other : entries_) {
      if (other.device == entry.device) other.failed = true;
    }
  }
}

void StagingBatch::CloseSyncDescriptors() {
  for (Entry& entry : entries_) {
    if (entry.syncFd < 0) continue;
    close(entry.syncFd);
    entry.syncFd = -1;
  }
}

void StagingBatch::PlaceFiles() {
  for (Entry& entry : entries_) {
    if (!entry.failed && rename(entry.temporary.c_str(), entry.target.c_str()) != 0) {
      int error = errno;
      utils::PrintLine("Unable to replace \"", entry.target, "\": Error ", error);
      entry.failed = true;
    }
    if (entry.failed) unlink(entry.temporary.c_str());
  }
}

void StagingBatch::SyncDirectories() {
  std::set<std::string> directories;
  for (const Entry& entry : entries_) {
    if (!entry.failed) directories.insert(DirectoryOf(entry.target));
  }
  for (const std::string& directory : directories) {
    int fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    bool synced = fd >= 0 && fsync(fd) == 0;
    int error = errno;
    if (fd >= 0) close(fd);
    if (synced) continue;
    utils::PrintLine("Unable to sync \"", directory, "\": Error ", error);
    for (Entry& entry : entries_) {
      if (DirectoryOf(entry.target) == directory) entry.failed = true;
    }
  }
}

}  // namespace norv::upgrader::internal
