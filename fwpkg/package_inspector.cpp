/*
 * Reads a package front to back through one descriptor and records what it finds in a
 * PackageReport instead of failing on damage. InspectPackage opens the file and hands it to Walk,
 * which reads the outer header and then calls InspectEntry for one entry after another, each going
 * on where the last read ended. One buffer serves headers and data alike. FirstProblem and
 * VerdictText later turn the report into words.
 */
#include "fwpkg/package_inspector.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "upgradeFile/inner_file_information.h"
#include "upgradeFile/md5.h"
#include "upgradeFile/package_damage.h"
#include "upgradeFile/package_format.h"

namespace norv::fwpkg {

namespace {

using norv::upgradeFile::InnerFileInformation;

namespace damage = upgradeFile::damage;
namespace format = upgradeFile::format;
using format::kHeaderSize;
using format::kLargestPackage;

constexpr size_t kChunk = 64 * 1024;

// Reads up to `count` bytes, fewer only at the end of the file.
bool ReadUpTo(int fd, unsigned char* buffer, size_t count, size_t* got) {
  *got = 0;
  // read(2) may return fewer bytes than asked for before the end of the file, so a single call
  // would not do.
  while (*got < count) {
    ssize_t n = read(fd, buffer + *got, count - *got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    *got += static_cast<size_t>(n);
  }
  return true;
}

std::string UpToNul(const std::string& text) {
  return text.substr(0, text.find('\0'));
}

// Reads and judges the entry whose header starts at `offset`. Returns false
// when the walk cannot go on behind it; *readError tells a failed read(2)
// from damage.
bool InspectEntry(int fd, uint64_t offset, std::vector<unsigned char>* buffer,
                  EntryReport* entry, bool* readError) {
  entry->headerOffset = offset;
  entry->dataOffset = offset + kHeaderSize;
  size_t got = 0;
  if (!ReadUpTo(fd, buffer->data(), kHeaderSize, &got)) {
    *readError = true;
    return false;
  }
  if (got < kHeaderSize) {
    entry->verdict = EntryVerdict::kHeaderCut;
    entry->bytesPresent = got;
    return false;
  }
  InnerFileInformation information;
  // Without an entry header there is no length to step over, so the walk cannot find the next
  // entry.
  if (!information.ParseHeader(buffer->data(), kHeaderSize)) {
    entry->verdict = EntryVerdict::kNotAnEntry;
    return false;
  }
  entry->length = information.FileSize();
  entry->name = UpToNul(information.TextA());

  md5_digest_state state;
  // Must come before the data is read, which overwrites the header in the buffer.
  format::StartDigest(&state, buffer->data());
  uint64_t remaining = entry->length;
  while (remaining > 0) {
    size_t wanted = remaining < buffer->size() ? remaining : buffer->size();
    if (!ReadUpTo(fd, buffer->data(), wanted, &got)) {
      *readError = true;
      return false;
    }
    md5_append(&state, buffer->data(), static_cast<int>(got));
    entry->bytesPresent += got;
    remaining -= got;
    // ReadUpTo falls short only at the end of the file. A header that gives 3000 bytes with 2000
    // left ends here with bytesPresent 2000.
    if (got < wanted) {
      entry->verdict = EntryVerdict::kDataCut;
      return false;
    }
  }
  unsigned char digest[format::kDigest.width];
  md5_finish(&state, digest);
  // A digest that differs does not end the walk: the data was there in full, so the next header
  // can be looked for behind it.
  entry->verdict = information.ValidateMD5Hash(digest, sizeof digest)
                       ? EntryVerdict::kOk
                       : EntryVerdict::kDigestMismatch;
  return true;
}

bool Walk(int fd, PackageReport* report, std::string* error,
          const std::string& path) {
  std::vector<unsigned char> buffer(kChunk);
  size_t got = 0;
  if (!ReadUpTo(fd, buffer.data(), kHeaderSize, &got)) {
    *error = path + ": " + damage::CannotRead(errno);
    return false;
  }
  if (got < kHeaderSize) return true;
  report->headerComplete = true;
  report->headerOk = report->header.ParseHeader(buffer.data(), kHeaderSize);
  report->headerIdentity = report->header.IdentityValid();
  if (!report->headerOk) report->headerError = report->header.ErrorMessage();

  // The entries are walked even when the outer header was refused, since their positions follow
  // from their own lengths.
  uint64_t offset = kHeaderSize;
  for (;;) {
    // The file may end before the total is reached; totalMet then stays false.
    if (offset == report->fileSize) return true;  // ends at an entry boundary
    EntryReport entry;
    bool readError = false;
    bool goOn = InspectEntry(fd, offset, &buffer, &entry, &readError);
    if (readError) {
      *error = path + ": " + damage::CannotRead(errno);
      return false;
    }
    // Stored before goOn is looked at, so the entry that ends the walk is in the report as well.
    report->entries.push_back(entry);
    if (!goOn) return true;
    offset = entry.dataOffset + entry.length;
    report->sumOfLengths += entry.length;
    // Only a header with its identity gives a total to stop at; without
    // one the walk goes on to the end of the file.
    if (report->headerIdentity && report->sumOfLengths == report->header.FileSize()) {
      // With lengths 10 and 20 and a total of 30, the walk stops after the second entry, and
      // whatever lies behind it counts as trailing bytes.
      report->totalMet = true;
      report->trailingBytes = report->fileSize - offset;
      return true;
    }
  }
}

}  // namespace

std::string EntryReport::VerdictDetail() const {
  if (verdict == EntryVerdict::kHeaderCut) {
    return damage::CutShort(damage::kHeaderCut, bytesPresent, kHeaderSize);
  }
  if (verdict == EntryVerdict::kDataCut) return damage::CutShort(damage::kDataCut, bytesPresent, length);
  return VerdictText(verdict);
}

bool PackageReport::Whole() const { return FirstProblem().empty(); }

// The order of the tests matters: a cut entry also leaves the total unmet, and naming the entry
// tells more. Trailing bytes are not tested, so a package that has some can still be Whole.
std::string PackageReport::FirstProblem() const {
  // The installer refuses such a file before reading it.
  if (fileSize > kLargestPackage) return damage::TooLarge(fileSize);
  if (!headerComplete) return damage::OuterHeaderCut(fileSize);
  if (!headerOk) return damage::AtOuterHeader(headerError);
  for (size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].verdict != EntryVerdict::kOk) return damage::AtEntry(i, entries[i].VerdictDetail());
  }
  if (!totalMet) return damage::TotalNeverMet(sumOfLengths, header.FileSize());
  return "";
}

const char* VerdictText(EntryVerdict verdict) {
  switch (verdict) {
    case EntryVerdict::kOk: return "ok";
    case EntryVerdict::kDigestMismatch: return damage::kDigestMismatch;
    case EntryVerdict::kDataCut: return damage::kDataCut;
    case EntryVerdict::kHeaderCut: return damage::kHeaderCut;
    case EntryVerdict::kNotAnEntry: return damage::kNotAnEntry;
  }
  return "?";
}

std::string ReaderFailureLine(const std::string& path, const upgradeFile::UpgradeFile& reader) {
  const std::string logged = " (fwinstall logs \"Unable to parse file: " + reader.ErrorMessage() + "\")";
  // A failed read says nothing about the package's content, so this line leaves out "does not
  // verify".
  if (upgradeFile::damage::IsReadFailure(reader.Cause())) return path + ": " + reader.Cause() + logged;
  return path + ": does not verify: " + reader.Cause() + logged;
}

// On success the caller owns the descriptor and must close it; on failure *size is left alone.
int OpenPackageFile(const std::string& path, uint64_t* size, std::string* error) {
  int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    *error = path + ": cannot open: " + strerror(errno);
    return -1;
  }
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    *error = path + ": not a regular file";
    close(fd);
    return -1;
  }
  *size = static_cast<uint64_t>(st.st_size);
  return fd;
}

bool InspectPackage(const std::string& path, PackageReport* report,
                    std::string* error) {
  int fd = OpenPackageFile(path, &report->fileSize, error);
  if (fd < 0) return false;
  // Only a hint to the kernel about read-ahead, so its result is ignored.
  posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  bool ok = Walk(fd, report, error, path);
  close(fd);
  return ok;
}

}  // namespace norv::fwpkg
