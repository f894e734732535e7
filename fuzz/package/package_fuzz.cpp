// Fuzz target of the upgrade package reader. Each input is taken as a
// package file and checked against what the format promises:
// - the outer and the entry header parsers accept exactly the headers with
//   their identity (and, for the outer one, its digest), and take the data
//   length from its field;
// - ParseFile accepts exactly the packages that fwpkg's inspector (the
//   reader behind `fwpkg info`) judges whole, with the same entries;
// - every accepted entry is extracted byte for byte, in place and as a
//   replacement, and matches its digest;
// - once a byte of an entry changes after the parse, its extraction fails
//   with "Internal file changed after verification" and leaves nothing.
// A custom mutator mends the digests of half the mutated inputs, so that
// mutated valid packages get past the digests into the deeper checks.
#include <fcntl.h>
#include <unistd.h>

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
#include "upgradeFile/inner_file_information.h"
#include "upgradeFile/md5.h"
#include "upgradeFile/upgrade_file.h"
#include "upgradeFile/upgrade_file_information.h"

extern "C" size_t LLVMFuzzerMutate(uint8_t* data, size_t size, size_t maxSize) __attribute__((weak));

namespace {

using norv::fuzz::ReadWhole;
using norv::fuzz::WriteWhole;
using norv::upgradeFile::InnerFileInformation;
using norv::upgradeFile::ReadBigEndian32;
using norv::upgradeFile::TargetWrite;
using norv::upgradeFile::UpgradeFile;
using norv::upgradeFile::UpgradeFileInformation;

constexpr size_t kHeader = 128;
constexpr size_t kDigested = 112;
const char kPackage[] = "/package";  // in the confined root
const char kTarget[] = "/entry";
const unsigned char kOuterIdentity[] = {0x55, 0xDE, 0xAD, 0xBE, 0xEF, 0x55};
const unsigned char kEntryIdentity[] = {0xF1, 0xE2, 0xD3, 0xC4};

[[noreturn]] void Fault(const std::string& what) {
  std::fprintf(stderr, "package fuzz target: %s\n", what.c_str());
  std::abort();
}

void Digest(const unsigned char* first, size_t firstSize, const unsigned char* second, size_t secondSize,
            unsigned char out[16]) {
  md5_digest_state state;
  md5_init(&state);
  md5_append(&state, first, static_cast<int>(firstSize));
  md5_append(&state, second, static_cast<int>(secondSize));
  md5_finish(&state, out);
}

bool Exists(const char* path) { return access(path, F_OK) == 0; }

void CheckHeaderParsers(const unsigned char* data, size_t size) {
  const size_t length = size < kHeader ? size : kHeader;
  UpgradeFileInformation outer;
  InnerFileInformation entry;
  const bool outerAccepted = outer.ParseHeader(data, static_cast<unsigned int>(length));
  const bool entryAccepted = entry.ParseHeader(data, static_cast<unsigned int>(length));
  if (length < kHeader) {
    if (outerAccepted || entryAccepted) Fault("a header shorter than 128 bytes was accepted");
    return;
  }
  unsigned char digest[16];
  Digest(data, kDigested, nullptr, 0, digest);
  const bool outerValid =
      std::memcmp(data, kOuterIdentity, sizeof kOuterIdentity) == 0 && std::memcmp(digest, data + kDigested, 16) == 0;
  if (outerAccepted != outerValid) Fault("the outer header parser judged a header wrongly");
  if (outerAccepted && outer.FileSize() != ReadBigEndian32(data + 88)) Fault("outer total data length");
  if (entryAccepted != (std::memcmp(data, kEntryIdentity, sizeof kEntryIdentity) == 0))
    Fault("the entry header parser judged a header wrongly");
  if (entryAccepted && entry.FileSize() != ReadBigEndian32(data + 12)) Fault("entry data length");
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
    for (TargetWrite write : {TargetWrite::kInPlace, TargetWrite::kReplace}) {
      unlink(kTarget);
      if (!package.ExtractFile(i, kTarget, write)) Fault("extraction failed: " + package.ErrorMessage());
      if (ReadWhole(kTarget) != data) Fault("extracted entry " + std::to_string(i) + " differs");
    }
    unsigned char digest[16];
    Digest(reinterpret_cast<const unsigned char*>(bytes.data()) + offset - kHeader, kDigested,
           reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
    if (std::memcmp(digest, package.InnerFiles()[i].Information().MD5Hash(), 16) != 0)
      Fault("entry " + std::to_string(i) + " does not match its digest");
  }
}

// Flips one byte of an accepted entry (chosen by the input's last byte) in
// the file: that entry must no longer be installed.
void CheckChangeAfterVerification(UpgradeFile& package, std::string bytes) {
  const size_t entries = package.InnerFiles().size();
  const unsigned char choice = static_cast<unsigned char>(bytes.back());
  const unsigned int index = static_cast<unsigned int>(choice % entries);
  const size_t header = package.Offsets()[index] - kHeader;
  const size_t covered = kDigested + package.InnerFiles()[index].FileSize();
  size_t at = header + (choice * 7919u) % covered;
  if (at >= header + kDigested) at += kHeader - kDigested;  // skip the digest field
  bytes[at] = static_cast<char>(bytes[at] ^ 0x20);
  if (!WriteWhole(kPackage, bytes)) Fault("cannot rewrite the package");
  for (TargetWrite write : {TargetWrite::kInPlace, TargetWrite::kReplace}) {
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
  CheckChangeAfterVerification(package, bytes);
  return 0;
}
