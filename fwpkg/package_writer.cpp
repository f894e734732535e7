// Streams files on disk into a package.
#include "fwpkg/header_encoding.h"
#include "fwpkg/package_writer.h"

#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "fwpkg/atomic_output.h"
#include "upgradeFile/md5.h"
#include "upgradeFile/package_format.h"
#include "utils/io.h"

namespace norv::fwpkg {

namespace {

constexpr uint64_t kMaxFieldValue = UINT32_MAX;
constexpr size_t kCopyBufferSize = 64 * 1024;

// Reads errno, so it must be called straight after the call that failed.
std::string SystemFailure(const std::string& path, const char* what) {
  return path + ": " + what + ": " + strerror(errno);
}

// Writes at a given offset and leaves the file position alone, so a digest can be put into an
// earlier header while the next entry still goes to the end of the file. A write that places 10 of
// 16 bytes goes on with the other 6 at offset + 10.
bool PWriteAll(int fd, const unsigned char* data, size_t count, off_t offset) {
  while (count > 0) {
    ssize_t n = pwrite(fd, data, count, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A return of zero sets no errno, and the caller builds its message from errno.
      if (n == 0) errno = EIO;
      return false;
    }
    data += n;
    offset += n;
    count -= static_cast<size_t>(n);
  }
  return true;
}

// Sizes every source and checks that each entry, the total data length and
// every offset in the package fit the format's 32-bit fields.
bool PlanEntries(const std::string& outputPath,
                 const std::vector<FileEntry>& entries,
                 std::vector<uint32_t>* sizes, uint32_t* total,
                 std::string* error) {
  uint64_t sum = 0;
  uint64_t packageSize = kHeaderSize;
  for (const auto& entry : entries) {
    uint64_t size = 0;
    if (!RegularFileSize(entry.sourcePath, entry.sourcePath, &size, error)) return false;
    if (size > kMaxFieldValue) {
      *error = entry.sourcePath + ": " + std::to_string(size) +
               " bytes is more than an entry can hold (4294967295)";
      return false;
    }
    // One size per entry in the same order, as WriteEntries pairs sizes[i] with entries[i]. The
    // test above makes the cast lossless.
    sizes->push_back(static_cast<uint32_t>(size));
    sum += size;
    packageSize += kHeaderSize + size;
  }
  if (sum > kMaxFieldValue) {
    *error = outputPath + ": total data length " + std::to_string(sum) +
             " does not fit the 32-bit total field";
    return false;
  }
  // Headers count here, so data of exactly 4294967295 bytes passes the test of the total and is
  // refused by this one.
  if (packageSize > kMaxFieldValue) {
    *error = outputPath + ": package of " + std::to_string(packageSize) +
             " bytes does not fit the 32-bit offsets of the format";
    return false;
  }
  *total = static_cast<uint32_t>(sum);
  return true;
}

// What the copy of every entry shares: the buffer and the count of bytes
// written so far, which goes to the caller's progress function.
struct Copying {
  std::vector<unsigned char> buffer = std::vector<unsigned char>(kCopyBufferSize);
  uint64_t written = 0;
  uint64_t packageSize = 0;
  const PackageProgress* progress = nullptr;

  // `progress` must be set before the first call, as the pointer is followed without a test; the
  // function it points to may be empty. Digests put into headers later are not reported, as those
  // bytes were counted with the header.
  void Wrote(uint64_t count) {
    written += count;
    if (*progress) (*progress)(written, packageSize);
  }
};

// Copies exactly `size` bytes of `sourcePath` to `out`, feeding them to the
// digest; a source that is shorter or longer than planned is an error.
bool CopySource(const std::string& sourcePath, uint32_t size, int out,
                const std::string& outPath, md5_digest_state* state, Copying* copying,
                std::string* error) {
  std::vector<unsigned char>* buffer = &copying->buffer;
  int in = open(sourcePath.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) {
    *error = SystemFailure(sourcePath, "cannot open");
    return false;
  }
  posix_fadvise(in, 0, 0, POSIX_FADV_SEQUENTIAL);
  uint64_t copied = 0;
  bool ok = true;
  // Reading does not stop at exactly `size` bytes: one more read has to return zero, so a source
  // that has grown is noticed.
  for (;;) {
    ssize_t n = read(in, buffer->data(), buffer->size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *error = SystemFailure(sourcePath, "cannot read");
      ok = false;
      break;
    }
    if (n == 0) break;
    copied += static_cast<uint64_t>(n);
    // Leaves before the surplus is written. With 100 bytes planned and a first read of 150,
    // nothing is written and the test behind the loop reports the change.
    if (copied > size) break;
    md5_append(state, buffer->data(), static_cast<int>(n));
    if (!upgrader::io::WriteAll(out, buffer->data(), static_cast<size_t>(n))) {
      *error = SystemFailure(outPath, "cannot write");
      ok = false;
      break;
    }
    copying->Wrote(static_cast<uint64_t>(n));
  }
  close(in);
  // Looked at only when ok, so an earlier message is not replaced. A source that ended early
  // arrives here with copied below size.
  if (ok && copied != size) {
    *error = sourcePath + ": changed size while being packed";
    ok = false;
  }
  return ok;
}

bool WriteEntries(int out, const std::string& outPath,
                  const std::vector<FileEntry>& entries,
                  const std::vector<uint32_t>& sizes, Copying* copying, std::string* error) {
  // Where the current entry's header starts. An entry of 10 bytes moves it from kHeaderSize to 2 *
  // kHeaderSize + 10.
  off_t headerOffset = kHeaderSize;
  for (size_t i = 0; i < entries.size(); ++i) {
    unsigned char header[kHeaderSize];
    if (!EncodeEntryHeader(entries[i].fields, sizes[i], header, error)) {
      *error = entries[i].sourcePath + ": " + *error;
      return false;
    }
    md5_digest_state state;
    upgradeFile::format::StartDigest(&state, header);
    // The digest covers the data, so the header goes out with a zero digest
    // and the digest is written into it once the data has been copied.
    if (!upgrader::io::WriteAll(out, header, kHeaderSize)) {
      *error = SystemFailure(outPath, "cannot write");
      return false;
    }
    copying->Wrote(kHeaderSize);
    if (!CopySource(entries[i].sourcePath, sizes[i], out, outPath, &state, copying, error)) {
      return false;
    }
    unsigned char digest[upgradeFile::format::kDigest.width];
    md5_finish(&state, digest);
    if (!PWriteAll(out, digest, sizeof digest, headerOffset + upgradeFile::format::kDigest.offset)) {
      *error = SystemFailure(outPath, "cannot write");
      return false;
    }
    headerOffset += kHeaderSize + sizes[i];
  }
  return true;
}

}  // namespace

// Opens `path` but uses `name` in the messages. O_NONBLOCK keeps the open from waiting for a
// writer when the path is a FIFO, which is then refused as not regular.
bool RegularFileSize(const std::string& path, const std::string& name, uint64_t* size,
                     std::string* error) {
  int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    *error = name + ": cannot open: " + strerror(errno);
    return false;
  }
  struct stat st;
  int statResult = fstat(fd, &st);
  // Saved because close may change errno.
  int statError = errno;
  close(fd);
  if (statResult != 0) {
    *error = name + ": cannot read: " + strerror(statError);
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    *error = name + ": not a regular file";
    return false;
  }
  *size = static_cast<uint64_t>(st.st_size);
  return true;
}

bool WritePackageFile(const std::string& outputPath,
                      const PackageHeaderFields& header,
                      const std::vector<FileEntry>& entries,
                      std::string* error, const PackageProgress& progress) {
  if (entries.empty()) {
    *error = outputPath + ": a package needs at least one entry";
    return false;
  }
  std::vector<uint32_t> sizes;
  uint32_t total = 0;
  // Sizes come first because the outer header, written ahead of the entries, carries their total.
  // The output is not opened until the plan and the outer header have succeeded.
  if (!PlanEntries(outputPath, entries, &sizes, &total, error)) return false;

  unsigned char outer[kHeaderSize];
  if (!EncodeOuterHeader(header, total, outer, error)) {
    *error = outputPath + ": " + *error;
    return false;
  }

  AtomicOutput output;
  if (!output.Open(outputPath, error)) return false;
  if (!upgrader::io::WriteAll(output.Fd(), outer, kHeaderSize)) {
    *error = SystemFailure(outputPath, "cannot write");
    return false;
  }
  Copying copying;
  copying.progress = &progress;
  // One header for each entry and one for the package: entries of 10 and 20 bytes give 3 *
  // kHeaderSize + 30. The written count reaches this value with the last entry.
  copying.packageSize = uint64_t{kHeaderSize} * (entries.size() + 1) + total;
  copying.Wrote(kHeaderSize);
  if (!WriteEntries(output.Fd(), outputPath, entries, sizes, &copying, error)) return false;
  return output.Commit(error);
}

}  // namespace norv::fwpkg
