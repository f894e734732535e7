#include "validator/staging.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>

#include "utils/path_names.h"
#include "utils/print_line.h"
#include "validator/directory_links.h"

namespace norv::upgrader::internal {

namespace {

// The bounds of a batch's new content (BatchByteLimit), and at most this
// many files.
constexpr uint64_t kBatchMinBytes = 16u << 20;
constexpr uint64_t kBatchMaxBytes = 256u << 20;
constexpr size_t kBatchMaxFiles = 4096;

using paths::DirectoryOf;

// What the batch keeps of a target: 64 bits instead of the path, so that a
// batch of many files stays small (FNV-1a, 64 bits on every platform).
uint64_t TargetDigest(const std::string& target) {
  uint64_t digest = 14695981039346656037u;
  for (unsigned char c : target) digest = (digest ^ c) * 1099511628211u;
  return digest;
}

// True when `directory` is reached through a symbolic link: its real path
// is not its text.
bool ReachedThroughLink(const std::string& directory) {
  std::unique_ptr<char, decltype(&free)> real(realpath(directory.c_str(), nullptr), &free);
  return real != nullptr && FoldedPath(directory) != real.get();
}

bool IsLink(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

}  // namespace

uint64_t BatchByteLimit(uint64_t freeBytes) {
  return std::clamp(freeBytes / 4, kBatchMinBytes, kBatchMaxBytes);
}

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
    if (Holds(name)) {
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
  current_.throughLink = DirectoryThroughLink(DirectoryOf(target));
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
  if (entries_.empty()) StartLimit(current_.fd);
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
  targets_.insert(TargetDigest(entry.target));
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

// Free space is looked at once per batch, on the filesystem of its first file.
void StagingBatch::StartLimit(int fd) {
  struct statvfs vfs;
  uint64_t freeBytes = 0;
  if (fstatvfs(fd, &vfs) == 0) freeBytes = uint64_t{vfs.f_bavail} * vfs.f_frsize;
  byteLimit_ = BatchByteLimit(freeBytes);
}

bool StagingBatch::Full() const {
  return !entries_.empty() && (bytes_ >= byteLimit_ || entries_.size() >= kBatchMaxFiles);
}

bool StagingBatch::Holds(const std::string& target) const {
  return targets_.count(TargetDigest(target)) != 0;
}

bool StagingBatch::Meets(const std::string& target) const {
  if (entries_.empty()) return false;
  if ((replacesLink_ && ReachedThroughLink(DirectoryOf(target))) || (throughLink_ && IsLink(target))) {
    return true;
  }
  const std::string folded = FoldedPath(target);
  const uint64_t digest = TargetDigest(folded);
  if (folded_.count(digest) != 0 || holders_.count(digest) != 0) return true;
  for (size_t slash = folded.rfind('/'); slash != std::string::npos && slash > 0;
       slash = folded.rfind('/', slash - 1)) {
    if (folded_.count(TargetDigest(folded.substr(0, slash))) != 0) return true;
  }
  return false;
}

void StagingBatch::Remember(const std::string& target) {
  const std::string folded = FoldedPath(target);
  folded_.insert(TargetDigest(folded));
  // Every directory above, even where one is noted already: with digests,
  // a chance match must not leave the others out.
  for (size_t slash = folded.rfind('/'); slash != std::string::npos && slash > 0;
       slash = folded.rfind('/', slash - 1)) {
    holders_.insert(TargetDigest(folded.substr(0, slash)));
  }
}

std::vector<bool> StagingBatch::Commit() {
  SyncFilesystems();
  PlaceFiles();
  SyncRenames();
  CloseSyncDescriptors();
  std::vector<bool> placed;
  placed.reserve(entries_.size());
  for (const Entry& entry : entries_) placed.push_back(!entry.failed);
  entries_.clear();
  targets_.clear();
  folded_.clear();
  holders_.clear();
  replacesLink_ = false;
  throughLink_ = false;
  lastDirectory_.clear();
  bytes_ = 0;
  return placed;
}

bool StagingBatch::DirectoryThroughLink(const std::string& directory) {
  if (lastDirectory_.empty() || directory != lastDirectory_) {
    lastDirectory_ = directory;
    lastThroughLink_ = ReachedThroughLink(directory);
  }
  return lastThroughLink_;
}

// syncfs through a descriptor opened before any file of the batch was
// written reports every write-back error of the batch on that filesystem.
void StagingBatch::SyncFilesystems() {
  for (const Entry& entry : entries_) {
    if (entry.syncFd < 0 || SyncFilesystem(entry.syncFd) == 0) continue;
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

// One sync per filesystem makes the batch's renames there durable, through
// the descriptor kept for its first file; a rename whose sync fails counts
// as not done.
void StagingBatch::SyncRenames() {
  for (const Entry& entry : entries_) {
    if (entry.syncFd < 0) continue;
    bool renamed = false;
    std::string directory;
    for (const Entry& other : entries_) {
      if (other.device != entry.device || other.failed) continue;
      if (!renamed) directory = DirectoryOf(other.target);
      renamed = true;
    }
    if (!renamed || SyncFilesystem(entry.syncFd) == 0) continue;
    int error = errno;
    utils::PrintLine("Unable to sync \"", directory, "\": Error ", error);
    for (Entry& other : entries_) {
      if (other.device == entry.device) other.failed = true;
    }
  }
}

}  // namespace norv::upgrader::internal
