#include "fwpkg/package_signer.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <vector>

#include "fwpkg/atomic_output.h"
#include "fwpkg/cli_support.h"
#include "fwpkg/package_inspector.h"
#include "upgradeFile/package_format.h"
#include "upgradeFile/package_signature.h"
#include "upgradeFile/upgrade_file.h"
#include "utils/io.h"

namespace norv::fwpkg {

namespace {

using upgradeFile::UpgradeFile;

namespace format = upgradeFile::format;
using format::kHeaderSize;

constexpr uint64_t kLargestField = UINT32_MAX;

bool ReadPackage(const std::string& path, UpgradeFile* package, std::string* error) {
  uint64_t size = 0;
  int fd = OpenPackageFile(path, &size, error);
  if (fd < 0) return false;
  close(fd);
  package->KeepEntryDigests();
  QuietStandardOutput quiet(false);
  if (package->ParseFile(path)) return true;
  *error = path + ": does not verify: " + package->ErrorMessage();
  return false;
}

// The entries to sign: all but a signature entry at the end.
bool EntriesToSign(const UpgradeFile& package, SignReport* report, std::string* error) {
  const auto& entries = package.InnerFiles();
  // With two files and a signature entry at the end, count goes from 3 to 2 and the loop below
  // looks at entries 0 and 1. A second signature entry in front of the last is therefore refused,
  // not signed as a file.
  size_t count = entries.size();
  if (upgradeFile::IsSignatureEntryText(entries.back().Information().TextA())) {
    // Only a signature entry is replaced, never a file that has its name.
    upgradeFile::SignatureEntry old;
    std::string why;
    if (!upgradeFile::ParseSignatureEntry(package.Digests().SignatureData(), &old, &why) ||
        package.Digests().SignatureTooLarge()) {
      *error = package.Path() + ": entry " + std::to_string(count - 1) + " has the text of a signature entry but is none";
      return false;
    }
    --count;
    report->replaced = true;
  }
  for (size_t i = 0; i < count; ++i) {
    if (upgradeFile::IsSignatureEntryText(entries[i].Information().TextA())) {
      *error = package.Path() + ": entry " + std::to_string(i) + " is a signature entry but not the last entry";
      return false;
    }
  }
  // Reached by a package that holds nothing but a signature entry. SignedParts and SignPackageFile
  // index entry count - 1, so zero must not get through.
  if (count == 0) {
    *error = package.Path() + ": no entry to sign";
    return false;
  }
  report->signedEntries = count;
  return true;
}

upgradeFile::Manifest ManifestOf(const UpgradeFile& package, size_t count, const SigningKey& key,
                                 const FirmwareTerms& terms) {
  upgradeFile::Manifest manifest;
  if (terms.versioned) {
    manifest.version = upgradeFile::kVersionedFormat;
    manifest.firmwareVersion = terms.version;
    manifest.allowDowngrade = terms.allowDowngrade;
  }
  manifest.signerKey = key.Public().Der();
  upgradeFile::SignedOuterBytes(reinterpret_cast<const unsigned char*>(package.Digests().OuterHeader().data()),
                                manifest.outerHeader);
  for (size_t i = 0; i < count; ++i) {
    manifest.entries.push_back(
        {static_cast<uint32_t>(i), package.InnerFiles()[i].FileSize(), package.Digests().Entries()[i]});
  }
  return manifest;
}

// The outer header with a total that counts the signature entry, and the
// signature entry with its header.
bool SignedParts(const UpgradeFile& package, size_t count, const std::string& entryData, std::string* outer,
                 std::string* entry, uint64_t* packageSize, std::string* error) {
  // Summed in 64 bits and checked below, before the casts to 32. Kept entries of 100 and 200 bytes
  // with 50 bytes of signature data give a total of 350; headers count in *packageSize but not
  // here.
  uint64_t total = entryData.size();
  for (size_t i = 0; i < count; ++i) total += package.InnerFiles()[i].FileSize();
  *packageSize = package.Offsets()[count - 1] + uint64_t{package.InnerFiles()[count - 1].FileSize()} +
                 kHeaderSize + entryData.size();
  if (total > kLargestField || *packageSize > kLargestField) {
    *error = package.Path() + ": too large to hold a signature entry as well";
    return false;
  }
  *outer = package.Digests().OuterHeader();
  unsigned char* outerBytes = reinterpret_cast<unsigned char*>(&(*outer)[0]);
  format::PutNumberAt(outerBytes, format::outer::kTotalDataLength, static_cast<uint32_t>(total));
  // Comes after the new total is in place, since the digest has to match the header as written.
  format::Seal(outerBytes);

  *entry = upgradeFile::SignatureEntryHeaderBytes(static_cast<uint32_t>(entryData.size()));
  // Cuts the header or pads it with NULs to its exact size, because the data appended below must
  // start right behind a full header.
  entry->resize(kHeaderSize);
  format::Seal(reinterpret_cast<unsigned char*>(&(*entry)[0]),
               reinterpret_cast<const unsigned char*>(entryData.data()), entryData.size());
  *entry += entryData;
  return true;
}

bool WriteBytes(int fd, const void* bytes, size_t count, const std::string& path, std::string* error) {
  if (upgrader::io::WriteAll(fd, bytes, count)) return true;
  *error = path + ": cannot write: " + strerror(errno);
  return false;
}

// Copies bytes [from, to) of `path` to `out`.
bool CopyRange(const std::string& path, uint64_t from, uint64_t to, int out, const std::string& outPath,
               std::string* error) {
  int in = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) {
    *error = path + ": cannot open: " + strerror(errno);
    return false;
  }
  std::vector<char> buffer(64 * 1024);
  bool ok = true;
  // The position is kept in `from`, so an interrupted read is simply repeated. A range of 160000
  // bytes is read as 65536, 65536 and 28928.
  while (ok && from < to) {
    size_t wanted = to - from < buffer.size() ? static_cast<size_t>(to - from) : buffer.size();
    ssize_t n = pread(in, buffer.data(), wanted, static_cast<off_t>(from));
    if (n < 0 && errno == EINTR) continue;
    // Zero means the file ended before `to`. That sets no errno, hence a text of its own.
    if (n <= 0) {
      *error = path + ": cannot read: " + (n == 0 ? "the package became shorter" : strerror(errno));
      ok = false;
    } else {
      ok = WriteBytes(out, buffer.data(), static_cast<size_t>(n), outPath, error);
    }
    from += n > 0 ? static_cast<uint64_t>(n) : 0;
  }
  close(in);
  return ok;
}

// What was written must pass the board's own check under the key.
bool CheckSigned(const std::string& path, const SigningKey& key, const std::string& name, std::string* error) {
  UpgradeFile written(path);
  std::string why;
  if (!ReadPackage(path, &written, &why)) {
    *error = name + ": the signed package does not verify: " + why;
    return false;
  }
  upgradeFile::TrustedKeys keys;
  // Only the signing key is added, so a signature made with another key does not pass.
  keys.Add(key.Public());
  std::string signer;
  // The entries were copied in a second read of the input. If it changed in between, even to a
  // package whose own digests match, the copied entries no longer fit the manifest.
  if (!upgradeFile::VerifyPackageSignature(written, keys, &signer, &why)) {
    *error = name + ": the package changed while it was signed (" + why + ")";
    return false;
  }
  return true;
}

}  // namespace

bool SignPackageFile(const std::string& inputPath, const std::string& outputPath, const SigningKey& key,
                     const FirmwareTerms& terms, SignReport* report, std::string* error) {
  *report = SignReport();
  UpgradeFile package(inputPath);
  if (!ReadPackage(inputPath, &package, error) || !EntriesToSign(package, report, error)) return false;
  const size_t count = report->signedEntries;
  const std::string manifest = upgradeFile::EncodeManifest(ManifestOf(package, count, key, terms));
  std::string signature, outer, entry;
  if (!key.Sign(manifest, &signature, error)) return false;
  if (!SignedParts(package, count, upgradeFile::EncodeSignatureEntry(manifest, signature), &outer, &entry,
                   &report->packageSize, error)) {
    return false;
  }
  const uint64_t end = package.Offsets()[count - 1] + uint64_t{package.InnerFiles()[count - 1].FileSize()};

  AtomicOutput output;
  if (!output.Open(outputPath, error)) return false;
  if (!WriteBytes(output.Fd(), outer.data(), outer.size(), outputPath, error) ||
      !CopyRange(inputPath, kHeaderSize, end, output.Fd(), outputPath, error) ||
      !WriteBytes(output.Fd(), entry.data(), entry.size(), outputPath, error)) {
    return false;
  }
  if (!CheckSigned(output.TempPath(), key, outputPath, error)) return false;
  report->fingerprint = key.Public().Fingerprint();
  return output.Commit(error);
}

FirmwareTerms TermsOf(const upgradeFile::Manifest& manifest) {
  return {manifest.version == upgradeFile::kVersionedFormat, manifest.firmwareVersion, manifest.allowDowngrade};
}

std::string FirmwareTermsText(const FirmwareTerms& terms) {
  if (!terms.versioned) return "no firmware version (version 0)";
  return "firmware version " + std::to_string(terms.version) + (terms.allowDowngrade ? ", downgrade allowed" : "");
}

}  // namespace norv::fwpkg
