// Fuzz target of the upgrade package reader. Each input is taken as a
// package file and checked against what the format promises:
// - the outer and the entry header parsers accept exactly the headers with
//   their identity (and, for the outer one, its digest), and take the data
//   length from its field;
// - ParseFile accepts exactly the packages that fwpkg's inspector (the
//   reader behind `fwpkg info`) judges whole, with the same entries;
// - every accepted entry is extracted byte for byte, in place, as a fresh
//   file and as a replacement, and matches its digest;
// - at fwinstall's targets in /tmp, whatever the input plants first (a
//   file, links to a file, to a directory or to nothing, a FIFO, a
//   directory with all of these in it), an entry becomes a fresh file of
//   this process, mode 0755 less the umask, and nothing a link leads to
//   changes;
// - once a byte of an entry changes after the parse, its extraction fails
//   with "Internal file changed after verification" and leaves nothing.
// A custom mutator mends the digests of half the mutated inputs, so that
// mutated valid packages get past the digests into the deeper checks.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include "fuzz/confine.h"
#include "fuzz/whole_file.h"
#include "fwpkg/package_digests.h"
#include "fwpkg/package_inspector.h"
#include "upgradeFile/big_endian.h"
#include "upgradeFile/board_contract.h"
#include "upgradeFile/inner_file_information.h"
#include "upgradeFile/package_format.h"
#include "upgradeFile/upgrade_file.h"
#include "upgradeFile/upgrade_file_information.h"

extern "C" size_t LLVMFuzzerMutate(uint8_t* data, size_t size, size_t maxSize) __attribute__((weak));

namespace {

namespace format = norv::upgradeFile::format;
using format::kDigest;
using format::kDigestedBytes;
using format::kHeaderSize;
using norv::fuzz::ReadWhole;
using norv::fuzz::WriteWhole;
using norv::upgradeFile::InnerFileInformation;
using norv::upgradeFile::ReadBigEndian32;
using norv::upgradeFile::TargetWrite;
using norv::upgradeFile::UpgradeFile;
using norv::upgradeFile::UpgradeFileInformation;

const char kPackage[] = "/package";  // in the confined root
const char kTarget[] = "/entry";
constexpr TargetWrite kWrites[] = {TargetWrite::kInPlace, TargetWrite::kFresh, TargetWrite::kReplace};
// What a link planted at a target leads to; none may change.
const char kVictim[] = "/victim";
const char kVictimDirectory[] = "/victim-directory";
const char kNowhere[] = "/created-through-a-link";

[[noreturn]] void Fault(const std::string& what) {
  std::fprintf(stderr, "package fuzz target: %s\n", what.c_str());
  std::abort();
}

bool Exists(const char* path) { return access(path, F_OK) == 0; }

void CheckHeaderParsers(const unsigned char* data, size_t size) {
  const size_t length = size < kHeaderSize ? size : kHeaderSize;
  UpgradeFileInformation outer;
  InnerFileInformation entry;
  const bool outerAccepted = outer.ParseHeader(data, static_cast<unsigned int>(length));
  const bool entryAccepted = entry.ParseHeader(data, static_cast<unsigned int>(length));
  if (length < kHeaderSize) {
    if (outerAccepted || entryAccepted) Fault("a header shorter than 128 bytes was accepted");
    return;
  }
  unsigned char digest[kDigest.width];
  format::DigestOf(data, nullptr, 0, digest);
  const bool outerValid =
      format::HasOuterIdentity(data) && std::memcmp(digest, data + kDigest.offset, kDigest.width) == 0;
  if (outerAccepted != outerValid) Fault("the outer header parser judged a header wrongly");
  if (outerAccepted && outer.FileSize() != format::NumberAt(data, format::outer::kTotalDataLength))
    Fault("outer total data length");
  if (entryAccepted != format::HasEntryIdentity(data)) Fault("the entry header parser judged a header wrongly");
  if (entryAccepted && entry.FileSize() != format::NumberAt(data, format::entry::kDataLength))
    Fault("entry data length");
}

// Both readers of the package must come to the same verdict and entries.
void CheckReadersAgree(const UpgradeFile& package, bool parsed) {
  norv::fwpkg::PackageReport report;
  std::string error;
  if (!norv::fwpkg::InspectPackage(kPackage, &report, &error)) Fault("inspector: " + error);
  if (report.Whole() != parsed) {
    Fault("verify says " + std::string(parsed ? "ok" : package.ErrorMessage()) + ", info says " +
          (report.Whole() ? "whole" : report.FirstProblem()));
  }
  // And name the same fault in the same words.
  if (!parsed && package.Cause() != report.FirstProblem()) {
    Fault("the reader's cause is " + package.Cause() + ", info says " + report.FirstProblem());
  }
  if (!parsed) return;
  if (report.entries.size() != package.InnerFiles().size()) Fault("entry counts differ");
  for (size_t i = 0; i < report.entries.size(); ++i) {
    if (report.entries[i].dataOffset != package.Offsets()[i] ||
        report.entries[i].length != package.InnerFiles()[i].FileSize())
      Fault("entry " + std::to_string(i) + " differs");
  }
}

void CheckExtraction(UpgradeFile& package, const std::string& bytes) {
  for (unsigned int i = 0; i < package.InnerFiles().size(); ++i) {
    const size_t offset = package.Offsets()[i];
    const std::string data = bytes.substr(offset, package.InnerFiles()[i].FileSize());
    for (TargetWrite write : kWrites) {
      unlink(kTarget);
      if (!package.ExtractFile(i, kTarget, write)) Fault("extraction failed: " + package.ErrorMessage());
      if (ReadWhole(kTarget) != data) Fault("extracted entry " + std::to_string(i) + " differs");
    }
    unsigned char digest[kDigest.width];
    format::DigestOf(reinterpret_cast<const unsigned char*>(bytes.data()) + offset - kHeaderSize,
                     reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
    if (std::memcmp(digest, package.InnerFiles()[i].Information().MD5Hash(), kDigest.width) != 0)
      Fault("entry " + std::to_string(i) + " does not match its digest");
  }
}

// ---- fwinstall's targets in /tmp --------------------------------------------

enum class Planted { kNothing, kFile, kLinkToAFile, kLinkToADirectory, kDanglingLink, kFifo, kDirectory, kKinds };

void Plant(Planted kind, const std::string& path) {
  bool ok = true;
  switch (kind) {
    case Planted::kNothing: break;
    case Planted::kFile: ok = WriteWhole(path.c_str(), "planted") && chmod(path.c_str(), 0666) == 0; break;
    case Planted::kLinkToAFile: ok = symlink(kVictim, path.c_str()) == 0; break;
    case Planted::kLinkToADirectory: ok = symlink(kVictimDirectory, path.c_str()) == 0; break;
    case Planted::kDanglingLink: ok = symlink(kNowhere, path.c_str()) == 0; break;
    case Planted::kFifo: ok = mkfifo(path.c_str(), 0666) == 0; break;
    case Planted::kDirectory:
      ok = mkdir(path.c_str(), 0777) == 0 && mkdir((path + "/sub").c_str(), 0777) == 0 &&
           WriteWhole((path + "/sub/file").c_str(), "planted") && mkfifo((path + "/fifo").c_str(), 0666) == 0 &&
           symlink(kVictim, (path + "/file-link").c_str()) == 0 &&
           symlink(kVictimDirectory, (path + "/directory-link").c_str()) == 0 &&
           symlink(kNowhere, (path + "/dangling-link").c_str()) == 0;
      break;
    case Planted::kKinds: break;
  }
  if (!ok) Fault("cannot plant at " + path);
}

// The confined root holds /tmp already when the working directory, bound in
// at its own path, lies below it (a checkout under /tmp).
void PrepareTmp() {
  static const bool prepared = [] {
    std::string victims = std::string(kVictimDirectory) + "/kept";
    return (mkdir("/tmp", 01777) == 0 || errno == EEXIST) && chmod("/tmp", 01777) == 0 &&
           WriteWhole(kVictim, "precious") && mkdir(kVictimDirectory, 0755) == 0 &&
           WriteWhole(victims.c_str(), "precious");
  }();
  if (!prepared) Fault("cannot prepare /tmp and the victims");
}

// Each /tmp target of the board gets an entry (the one it gets on the board
// when the package has it) over what the input chooses to plant there.
void CheckFreshTargets(UpgradeFile& package, const std::string& bytes) {
  PrepareTmp();
  const mode_t mask = umask(0);
  umask(mask);
  size_t choice = 0;
  for (const norv::upgradeFile::ExtractionTarget& target : norv::upgradeFile::kExtractionTargets) {
    if (target.write != TargetWrite::kFresh) continue;
    const unsigned int index = target.entry % package.InnerFiles().size();
    // Each target another kind, from the last byte on.
    const auto kind = static_cast<Planted>((static_cast<unsigned char>(bytes.back()) + choice++) %
                                           static_cast<unsigned>(Planted::kKinds));
    Plant(kind, target.path);
    if (!package.ExtractFile(index, target.path, target.write))
      Fault(std::string(target.path) + ": " + package.ErrorMessage());
    struct stat status;
    if (lstat(target.path, &status) != 0 || !S_ISREG(status.st_mode) || status.st_nlink != 1 ||
        status.st_uid != geteuid() || (status.st_mode & 07777) != (0755 & ~mask))
      Fault(std::string(target.path) + " is not a fresh file of this process");
    if (ReadWhole(target.path) != bytes.substr(package.Offsets()[index], package.InnerFiles()[index].FileSize()))
      Fault(std::string(target.path) + " does not hold its entry");
    if (ReadWhole(kVictim) != "precious" || ReadWhole((std::string(kVictimDirectory) + "/kept").c_str()) != "precious" ||
        Exists(kNowhere))
      Fault("a link at " + std::string(target.path) + " was followed");
    unlink(target.path);
  }
}

// Flips one byte of an accepted entry (chosen by the input's last byte) in
// the file: that entry must no longer be installed.
void CheckChangeAfterVerification(UpgradeFile& package, std::string bytes) {
  const size_t entries = package.InnerFiles().size();
  const unsigned char choice = static_cast<unsigned char>(bytes.back());
  const unsigned int index = static_cast<unsigned int>(choice % entries);
  const size_t header = package.Offsets()[index] - kHeaderSize;
  const size_t covered = kDigestedBytes + package.InnerFiles()[index].FileSize();
  size_t at = header + (choice * 7919u) % covered;
  if (at >= header + kDigestedBytes) at += kHeaderSize - kDigestedBytes;  // skip the digest field
  bytes[at] = static_cast<char>(bytes[at] ^ 0x20);
  if (!WriteWhole(kPackage, bytes)) Fault("cannot rewrite the package");
  for (TargetWrite write : kWrites) {
    unlink(kTarget);
    if (package.ExtractFile(index, kTarget, write)) Fault("a changed entry was extracted");
    if (package.ErrorMessage() != "Internal file changed after verification")
      Fault("changed entry: " + package.ErrorMessage());
    if (Exists(kTarget)) Fault("a changed entry was left at its target");
  }
}

}  // namespace

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size, size_t maxSize, unsigned int seed) {
  size = LLVMFuzzerMutate(data, size, maxSize);
  if (seed % 2 == 0) norv::fwpkg::MendDigests(data, size);
  return size;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  norv::fuzz::ConfineOrAbort();
  static bool quiet = [] {
    std::cout.setstate(std::ios::badbit);  // the reader's progress lines
    return true;
  }();
  (void)quiet;

  CheckHeaderParsers(data, size);
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  if (!WriteWhole(kPackage, bytes)) Fault("cannot write the package");
  UpgradeFile package(kPackage);
  const bool parsed = package.ParseFile();
  if (parsed != package.Valid()) Fault("Valid() disagrees with ParseFile");
  CheckReadersAgree(package, parsed);
  if (!parsed) return 0;
  CheckExtraction(package, bytes);
  CheckFreshTargets(package, bytes);
  CheckChangeAfterVerification(package, bytes);
  return 0;
}
