#include "upgradeFile/upgrade_file.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <utility>

#include "upgradeFile/md5.h"
#include "upgradeFile/package_damage.h"
#include "upgradeFile/package_format.h"
#include "upgradeFile/read_ahead.h"
#include "utils/io.h"
#include "utils/path_names.h"
#include "utils/print_line.h"
#include "utils/remove_entry.h"

namespace norv::upgradeFile {

using norv::upgrader::utils::PrintLine;

namespace {

using format::kDigestedBytes;
using format::kHeaderSize;
// The unit of entry data in the pass: a read that cannot complete one
// ends it. Whole chunks already read ahead are taken and digested together.
constexpr uint32_t kBufferSize = 1024;
// What one read(2) of the pass or of ExtractFile asks for at most: the
// buffer each allocates once.
constexpr uint32_t kReadAheadSize = 64 * 1024;

// One read(2), retried only when a signal interrupted it before any byte
// was transferred. Returns the count, or -1 with errno set.
ssize_t ReadOnce(int fd, unsigned char* buffer, uint32_t count) {
  ssize_t n;
  do {
    n = read(fd, buffer, count);
  } while (n < 0 && errno == EINTR);
  return n;
}

// Read-only, for one front-to-back pass. Leaving the access time alone
// spares each of the many small reads its bookkeeping; only the owner or a
// privileged process may ask for that, anyone else opens plainly.
int OpenForOnePass(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOATIME);
  if (fd < 0 && errno == EPERM) fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  return fd;
}

std::string WithSystemError(const std::string& text, const std::string& path,
                            int error) {
  return text + path + ": error: " + strerror(error);
}

// Closes fd without letting close(2) disturb errno of an earlier failure.
void CloseKeepingErrno(int fd) {
  int saved = errno;
  close(fd);
  errno = saved;
}

// Fills `count` bytes unless the file ends first; false on a short or
// failed read.
bool ReadFully(int fd, unsigned char* buffer, uint32_t count) {
  uint32_t got = 0;
  while (got < count) {
    ssize_t n = ReadOnce(fd, buffer + got, count - got);
    if (n <= 0) return false;
    got += static_cast<uint32_t>(n);
  }
  return true;
}

// The cause behind "Unable to read inner file header" for entry `index`: a
// failed read, a header cut short, or, when the file ends where an entry
// would begin, lengths that never met the outer total. `position` counts
// the bytes consumed, this read's included.
std::string EntryHeaderShort(ssize_t n, int readError, size_t index, uint32_t position,
                             uint32_t total) {
  if (n < 0) return damage::CannotRead(readError);
  if (n > 0) {
    return damage::AtEntry(index, damage::CutShort(damage::kHeaderCut, static_cast<uint64_t>(n),
                                                   kHeaderSize));
  }
  // The outer header and one header for each accepted entry lie before it.
  const uint64_t sumOfLengths = position - uint64_t{kHeaderSize} * (index + 1);
  return damage::TotalNeverMet(sumOfLengths, total);
}

}  // namespace

const char kReplacementPrefix[] = ".upgrade-";

std::string ReplacementStagingPath(const std::string& targetPath) {
  return upgrader::paths::DirectoryOf(targetPath) + "/" + kReplacementPrefix +
         upgrader::paths::BaseNameOf(targetPath);
}

UpgradeFile::UpgradeFile() : valid(false) {}

UpgradeFile::UpgradeFile(const std::string& path) : path(path), valid(false) {}

bool UpgradeFile::ParseFile() { return ParseFile(std::string()); }

bool UpgradeFile::ParseFile(const std::string& newPath) {
  if (!newPath.empty()) path = newPath;
  cause.clear();
  if (path.empty()) return Refused("No file specified", "No file specified");

  // A new pass describes only the file it reads.
  header = UpgradeFileInformation();
  offsets.clear();
  innerFiles.clear();
  digests.Clear();
  valid = false;

  int fd = OpenForOnePass(path);
  if (fd < 0) {
    Failed("Couldn't open file ", path);
    cause = errorMessage;
    return false;
  }
  struct stat status;
  if (fstat(fd, &status) != 0) {
    Failed("Couldn't open file ", path);
    cause = errorMessage;
    close(fd);
    return false;
  }
  if (static_cast<uint64_t>(status.st_size) > format::kLargestPackage) {
    Refused("Upgrade file too large", damage::TooLarge(static_cast<uint64_t>(status.st_size)));
    close(fd);
    return false;
  }
  bool ok = ReadHeaderAndEntries(fd);
  close(fd);
  if (ok) valid = true;
  return ok;
}

bool UpgradeFile::ReadHeaderAndEntries(int fd) {
  ReadAhead reader(fd, kReadAheadSize);
  const unsigned char* bytes;
  ssize_t n = reader.Take(kHeaderSize, &bytes);
  if (n < static_cast<ssize_t>(kHeaderSize)) {
    return Refused("Unable to read header bytes",
                   n < 0 ? damage::CannotRead(errno) : damage::OuterHeaderCut(static_cast<uint64_t>(n)));
  }
  if (!header.ParseHeader(bytes, kHeaderSize)) {
    return Refused("Unable to parse header", damage::AtOuterHeader(header.ErrorMessage()));
  }
  PrintLine("Upgrade file size", header.FileSize());
  digests.KeepOuterHeader(bytes);

  uint32_t position = kHeaderSize;
  uint32_t headerCount = kHeaderSize;
  for (;;) {
    uint32_t dataOffset = position + kHeaderSize;
    InnerFile entry;
    // Where the run ends if this entry is its last.
    uint32_t runEnd = headerCount + kHeaderSize + header.FileSize();
    if (!ReadEntry(reader, &entry, &position, runEnd)) return false;
    offsets.push_back(dataOffset);
    innerFiles.push_back(entry);
    digests.RecordEntry();
    headerCount += kHeaderSize;
    // The entries end where their data lengths add up to the outer total.
    if (position == headerCount + header.FileSize()) return true;
  }
}

// Reads one entry header and its data, checking its digest. `position`
// counts the bytes consumed from the file; the run of entries ends at
// `runEnd` if this entry ends there.
bool UpgradeFile::ReadEntry(ReadAhead& reader, InnerFile* entry, uint32_t* position,
                            uint32_t runEnd) {
  md5_digest_state state;
  md5_init(&state);
  const size_t index = innerFiles.size();

  const unsigned char* bytes;
  ssize_t n = reader.Take(kHeaderSize, &bytes);
  const int readError = errno;
  // A failed read consumed nothing; it shows as a count of 0.
  uint32_t count = n > 0 ? static_cast<uint32_t>(n) : 0;
  *position += count;
  PrintLine("Read ", count, " bytes: Total ", *position);
  if (n < static_cast<ssize_t>(kHeaderSize)) {
    return Refused("Unable to read inner file header",
                   EntryHeaderShort(n, readError, index, *position, header.FileSize()));
  }

  md5_append(&state, bytes, kDigestedBytes);
  digests.BeginEntry(bytes);
  if (!entry->ParseHeader(bytes, kHeaderSize)) {
    return Refused("Unable to parse inner header", damage::AtEntry(index, damage::kNotAnEntry));
  }
  PrintLine("Bytes to read ", entry->FileSize());

  uint32_t remaining = entry->FileSize();
  // The data, and the next entry's header unless the run ends here.
  bool last = *position + remaining == runEnd;
  reader.Expect(uint64_t{remaining} + (last ? 0 : kHeaderSize));
  while (remaining > 0) {
    uint32_t wanted = remaining < kBufferSize ? remaining : kBufferSize;
    n = reader.TakeChunks(kBufferSize, remaining, &bytes);
    if (n < static_cast<ssize_t>(wanted)) {
      const uint64_t present = entry->FileSize() - remaining + static_cast<uint64_t>(n > 0 ? n : 0);
      return Refused("Unable to read bytes",
                     n < 0 ? damage::CannotRead(errno)
                           : damage::AtEntry(index, damage::CutShort(damage::kDataCut, present,
                                                                     entry->FileSize())));
    }
    md5_append(&state, bytes, static_cast<int>(n));
    digests.Append(bytes, static_cast<size_t>(n));
    *position += static_cast<uint32_t>(n);
    remaining -= static_cast<uint32_t>(n);
  }

  unsigned char digest[format::kDigest.width];
  md5_finish(&state, digest);
  if (!entry->ValidateMD5Hash(digest, sizeof digest)) {
    return Refused("Header MD5 check failed", damage::AtEntry(index, damage::kDigestMismatch));
  }
  return true;
}

bool UpgradeFile::CheckEntryCount(size_t count) {
  if (offsets.size() >= count) return true;
  errorMessage = "Invalid offset";
  return false;
}

bool UpgradeFile::ExtractFile(unsigned int index, const std::string& targetPath,
                              TargetWrite write) {
  if (index >= offsets.size()) {
    errorMessage = "Invalid offset";
    return false;
  }

  int source = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (source < 0) {
    errorMessage = WithSystemError("Couldn't open upgrade file ", path, errno);
    return false;
  }
  // From the entry header on: the digest covers its first bytes.
  if (lseek(source, static_cast<off_t>(offsets[index] - kHeaderSize), SEEK_SET) < 0) {
    errorMessage =
        WithSystemError("Unable to find internal file in ", path, errno);
    CloseKeepingErrno(source);
    return false;
  }
  bool ok = false;
  switch (write) {
    case TargetWrite::kInPlace: ok = WriteInPlace(source, index, targetPath); break;
    case TargetWrite::kFresh: ok = WriteFresh(source, index, targetPath); break;
    case TargetWrite::kReplace: ok = Replace(source, index, targetPath); break;
  }
  close(source);
  return ok;
}

bool UpgradeFile::WriteInPlace(int source, unsigned int index,
                               const std::string& targetPath) {
  // Targets live in world-writable places such as /tmp: a symbolic link
  // planted at the target path must not redirect the write, and a FIFO
  // planted there must not block the upgrade (opening it without a reader
  // fails; writing to a full one fails instead of waiting). Regular files
  // ignore O_NONBLOCK.
  int target = open(targetPath.c_str(),
                    O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0755);
  if (target < 0) return Failed("Couldn't open extraction file ", targetPath);
  CopyResult copied = CopyEntry(source, target, index, targetPath);
  close(target);
  // Bytes that do not verify are not left for anyone to use.
  if (copied == CopyResult::kChanged) unlink(targetPath.c_str());
  return copied == CopyResult::kComplete;
}

bool UpgradeFile::WriteFresh(int source, unsigned int index, const std::string& targetPath) {
  int directory = open(upgrader::paths::DirectoryOf(targetPath).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (directory < 0) return Failed("Couldn't open extraction file ", targetPath);
  const std::string name = upgrader::paths::BaseNameOf(targetPath);
  int target = CreateFresh(directory, name, targetPath);
  CopyResult copied = target < 0 ? CopyResult::kFailed : CopyEntry(source, target, index, targetPath);
  if (target >= 0) close(target);
  // Bytes that do not verify are not left for anyone to use.
  if (copied == CopyResult::kChanged) unlinkat(directory, name.c_str(), 0);
  close(directory);
  return copied == CopyResult::kComplete;
}

// A new file `name` in `directory`, once whatever stood there is gone; -1
// on failure. Should anyone make the name again meanwhile, the open fails.
int UpgradeFile::CreateFresh(int directory, const std::string& name, const std::string& targetPath) {
  if (!upgrader::utils::RemoveEntryAt(directory, name.c_str()) && errno != ENOENT) {
    Failed("Couldn't clear extraction file ", targetPath);
    return -1;
  }
  int target = openat(directory, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0755);
  if (target < 0) Failed("Couldn't open extraction file ", targetPath);
  return target;
}

bool UpgradeFile::Replace(int source, unsigned int index, const std::string& targetPath) {
  const std::string stagingPath = ReplacementStagingPath(targetPath);
  unlink(stagingPath.c_str());
  int staged = open(stagingPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0755);
  if (staged < 0) return Failed("Couldn't open extraction file ", stagingPath);
  bool ok = CopyEntry(source, staged, index, stagingPath) == CopyResult::kComplete &&
            FinishStaged(staged, stagingPath, targetPath);
  if (close(staged) != 0 && ok) ok = Failed("Couldn't write extraction file ", stagingPath);
  if (ok && rename(stagingPath.c_str(), targetPath.c_str()) != 0) {
    ok = Failed("Couldn't rename extraction file ", stagingPath + " to " + targetPath);
  }
  if (!ok) unlink(stagingPath.c_str());
  return ok;
}

// Gives the staged file the mode of the file it replaces (a new one keeps
// 0755 less the umask) and makes its data durable before it is renamed.
bool UpgradeFile::FinishStaged(int staged, const std::string& stagingPath,
                               const std::string& targetPath) {
  struct stat old;
  if (lstat(targetPath.c_str(), &old) == 0 && S_ISREG(old.st_mode) &&
      fchmod(staged, old.st_mode & 07777) != 0) {
    return Failed("Couldn't set the mode of extraction file ", stagingPath);
  }
  if (fsync(staged) != 0) return Failed("Couldn't write extraction file ", stagingPath);
  return true;
}

UpgradeFile::CopyResult UpgradeFile::CopyEntry(int source, int target, unsigned int index,
                                               const std::string& targetPath) {
  const InnerFile& entry = innerFiles[index];
  PrintLine("Bytes to extract ", entry.FileSize());
  std::unique_ptr<unsigned char[]> allocated(new unsigned char[kReadAheadSize]);
  unsigned char* buffer = allocated.get();
  if (!ReadFully(source, buffer, kHeaderSize)) {
    errorMessage = "Error reading internal file to extract";
    return CopyResult::kFailed;
  }
  md5_digest_state state;
  md5_init(&state);
  md5_append(&state, buffer, kDigestedBytes);
  EntryDigest sha256(digests.Enabled());
  sha256.Append(buffer, kDigestedBytes);

  uint32_t remaining = entry.FileSize();
  while (remaining > 0) {
    uint32_t wanted = remaining < kReadAheadSize ? remaining : kReadAheadSize;
    ssize_t n = ReadOnce(source, buffer, wanted);
    if (n <= 0) {
      errorMessage = "Error reading internal file to extract";
      return CopyResult::kFailed;
    }
    md5_append(&state, buffer, static_cast<int>(n));
    sha256.Append(buffer, static_cast<size_t>(n));
    if (!upgrader::io::WriteAll(target, buffer, static_cast<size_t>(n))) {
      Failed("Couldn't write extraction file ", targetPath);
      return CopyResult::kFailed;
    }
    remaining -= static_cast<uint32_t>(n);
  }

  unsigned char digest[format::kDigest.width];
  md5_finish(&state, digest);
  if (!entry.ValidateMD5Hash(digest, sizeof digest) || !digests.Matches(index, sha256.Finish())) {
    errorMessage = "Internal file changed after verification";
    return CopyResult::kChanged;
  }
  return CopyResult::kComplete;
}

// Sets the error text of a failed pass and its cause; returns false.
bool UpgradeFile::Refused(const char* text, std::string why) {
  errorMessage = text;
  cause = std::move(why);
  return false;
}

// Sets the error text of a failed call on `path` and returns false.
bool UpgradeFile::Failed(const char* text, const std::string& path) {
  errorMessage = WithSystemError(text, path, errno);
  return false;
}

}  // namespace norv::upgradeFile
