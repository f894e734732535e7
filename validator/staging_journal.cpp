#include "validator/staging_journal.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "utils/hex_text.h"
#include "utils/path_names.h"
#include "utils/print_line.h"
#include "validator/file_hash.h"

namespace norv::upgrader::internal {

const char kStagingPrefix[] = ".treecheck-";
const char kRecordPrefix[] = ".treecheck-journal-";
const char kRecordTarget[] = "treecheck staging:";

namespace {

constexpr size_t kIdBytes = 16;
constexpr size_t kIdLength = 2 * kIdBytes;
// Taken names are passed over; after this many in a row something else is
// wrong.
constexpr int kNameAttempts = 16;

std::string& JournalDirectoryValue() {
  static std::string directory = "/";
  return directory;
}

bool ReadRandom(unsigned char* bytes, size_t count) {
  if (getrandom(bytes, count, GRND_NONBLOCK) == static_cast<ssize_t>(count)) return true;
  int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  ssize_t got = read(fd, bytes, count);
  close(fd);
  return got == static_cast<ssize_t>(count);
}

// 128 random bits; early in a boot, when the kernel has none to give yet, a
// digest of the clock and the process id, which is still unique.
std::string NewSessionId() {
  unsigned char bytes[kIdBytes];
  if (ReadRandom(bytes, sizeof bytes)) return hex::HexText(bytes, sizeof bytes);
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return TextHash(std::to_string(now.tv_sec) + "." + std::to_string(now.tv_nsec) + "." +
                  std::to_string(getpid()))
      .substr(0, kIdLength);
}

bool IsId(const std::string& text) {
  if (text.size() != kIdLength) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool IsNumber(const std::string& text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The id of a name made of `prefix`, an id, "-" and a number; "" otherwise.
std::string IdOf(const std::string& name, const std::string& prefix) {
  if (name.compare(0, prefix.size(), prefix) != 0) return "";
  std::string id = name.substr(prefix.size(), kIdLength);
  size_t dash = prefix.size() + kIdLength;
  if (!IsId(id) || name.size() <= dash || name[dash] != '-') return "";
  return IsNumber(name.substr(dash + 1)) ? id : "";
}

std::string JoinPath(const std::string& directory, const std::string& name) {
  return directory.empty() || directory.back() == '/' ? directory + name : directory + "/" + name;
}

std::vector<std::string> NamesIn(int directoryFd) {
  std::vector<std::string> names;
  int listFd = dup(directoryFd);
  DIR* dir = listFd < 0 ? nullptr : fdopendir(listFd);
  if (dir == nullptr) {
    if (listFd >= 0) close(listFd);
    return names;
  }
  while (dirent* entry = readdir(dir)) names.push_back(entry->d_name);
  closedir(dir);
  return names;
}

// Removes the session's temporaries in one directory: regular files and
// links named ".treecheck-ID-N", nothing else. False when one stays.
bool RemoveTemporaries(const std::string& directory, const std::string& id) {
  int fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    // A directory that is gone, or is no directory now, holds none of them.
    return errno == ENOENT || errno == ENOTDIR || errno == ELOOP;
  }
  bool complete = true;
  bool removed = false;
  for (const std::string& name : NamesIn(fd)) {
    if (IdOf(name, kStagingPrefix) != id) continue;
    struct stat st;
    if (fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) continue;
    if (unlinkat(fd, name.c_str(), 0) == 0) {
      removed = true;
    } else if (errno != ENOENT) {
      int error = errno;
      utils::PrintLine("Unable to remove \"", JoinPath(directory, name), "\": Error ", error);
      complete = false;
    }
  }
  // The record goes only once the removals are durable.
  if (removed && fsync(fd) != 0) {
    int error = errno;
    utils::PrintLine("Unable to sync \"", directory, "\": Error ", error);
    complete = false;
  }
  close(fd);
  return complete;
}

// The directory a record names; "" when the link is not one of ours.
std::string RecordedDirectory(int journalFd, const std::string& name) {
  char target[4096];
  ssize_t length = readlinkat(journalFd, name.c_str(), target, sizeof target);
  if (length <= 0 || static_cast<size_t>(length) == sizeof target) return "";
  std::string text(target, static_cast<size_t>(length));
  if (text.compare(0, sizeof kRecordTarget - 1, kRecordTarget) != 0) return "";
  return text.substr(sizeof kRecordTarget - 1);
}

}  // namespace

const std::string& JournalDirectory() {
  return JournalDirectoryValue();
}

std::string SetJournalDirectory(const std::string& directory) {
  std::string previous = JournalDirectoryValue();
  JournalDirectoryValue() = directory;
  return previous;
}

StagingJournal::~StagingJournal() {
  End();
}

bool StagingJournal::Start() {
  if (directoryFd_ >= 0) return true;
  directoryFd_ = open(JournalDirectory().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (directoryFd_ < 0) return false;
  id_ = NewSessionId();
  return true;
}

bool StagingJournal::Expect(const std::vector<std::string>& directories) {
  if (!Start()) return false;
  std::vector<std::string> added;
  bool written = true;
  for (const std::string& directory : directories) {
    if (recorded_.count(directory) != 0) continue;
    std::string name = kRecordPrefix + id_ + "-" + std::to_string(records_.size());
    std::string target = kRecordTarget + directory;
    written = symlinkat(target.c_str(), directoryFd_, name.c_str()) == 0;
    if (!written) break;
    records_.push_back(name);
    recorded_.insert(directory);
    added.push_back(directory);
  }
  // The records must be on disk before the first temporary is: until then
  // the directories count as unrecorded.
  if (written && (added.empty() || fsync(directoryFd_) == 0)) return true;
  int error = errno;
  for (const std::string& directory : added) recorded_.erase(directory);
  errno = error;
  return false;
}

std::string StagingJournal::TemporaryFor(const std::string& target) {
  std::string directory = paths::DirectoryOf(target);
  if (recorded_.count(directory) == 0 && !Expect({directory})) return "";
  ++handedOut_;
  return JoinPath(directory, kStagingPrefix + id_ + "-" + std::to_string(handedOut_));
}

std::string StagingJournal::CreateTemporary(
    const std::string& target, const std::function<bool(const std::string& name)>& create) {
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    std::string name = TemporaryFor(target);
    if (name.empty()) return name;
    if (create(name)) return name;
    if (errno != EEXIST) return "";
  }
  return "";
}

bool StagingJournal::End() {
  if (directoryFd_ < 0) return true;
  // The renames and removals of the temporaries reach the disk before the
  // records that would let the next run clean up after them go.
  bool ended = handedOut_ == 0 || syncfs(directoryFd_) == 0;
  if (!ended) {
    int error = errno;
    utils::PrintLine("Unable to sync \"", JournalDirectory(), "\": Error ", error);
  }
  const bool synced = ended;
  for (size_t i = 0; synced && i < records_.size(); ++i) {
    if (unlinkat(directoryFd_, records_[i].c_str(), 0) == 0) continue;
    int error = errno;
    utils::PrintLine("Unable to remove \"", JoinPath(JournalDirectory(), records_[i]), "\": Error ", error);
    ended = false;
  }
  close(directoryFd_);
  directoryFd_ = -1;
  records_.clear();
  recorded_.clear();
  return ended;
}

void RemoveStagingLeftovers() {
  int journalFd = open(JournalDirectory().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (journalFd < 0) return;
  bool removed = false;
  for (const std::string& name : NamesIn(journalFd)) {
    std::string id = IdOf(name, kRecordPrefix);
    if (id.empty()) continue;
    std::string directory = RecordedDirectory(journalFd, name);
    if (directory.empty() || !RemoveTemporaries(directory, id)) continue;
    removed = unlinkat(journalFd, name.c_str(), 0) == 0 || removed;
  }
  if (removed) fsync(journalFd);
  close(journalFd);
}

}  // namespace norv::upgrader::internal
