// Fuzz target of the signature entry and the board's check of a signed
// package. The first input byte chooses what the rest is:
// - even: the data of a signature entry. The parser must take exactly the
//   one encoding of what it accepts (encoding it again gives the same
//   bytes), and a manifest of format 1 carries version 0 and no flag. A
//   package with it as its signature entry is refused; so is one whose
//   entry carries the same manifest under a signature that holds, unless
//   that manifest is the one the signer writes for the package, firmware
//   version and flag included.
// - odd: changes to a package signed at start-up with a firmware version
//   and the downgrade flag, three bytes each (an offset, big-endian, and a
//   mask that is XORed there), after which every MD5 digest is made right
//   again. The check accepts the result only when it is the signed package
//   byte for byte, with the signed version and flag, and then every entry
//   extracts.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "fuzz/confine.h"
#include "fuzz/whole_file.h"
#include "fwpkg/package_builder.h"
#include "fwpkg/package_digests.h"
#include "fwpkg/package_signer.h"
#include "fwpkg/signing_key.h"
#include "upgradeFile/package_signature.h"
#include "upgradeFile/signature_format.h"
#include "upgradeFile/upgrade_file.h"

namespace {

using norv::fuzz::ReadWhole;
using norv::fuzz::WriteWhole;
using norv::upgradeFile::UpgradeFile;

const char kUnsigned[] = "/unsigned";  // in the confined root
const char kSigned[] = "/signed";
const char kChecked[] = "/checked";
const char kTarget[] = "/entry";

[[noreturn]] void Fault(const std::string& what) {
  std::fprintf(stderr, "signature fuzz target: %s\n", what.c_str());
  std::abort();
}

norv::fwpkg::PackageBuilder Entries() {
  norv::fwpkg::PackageBuilder builder;
  builder.AddEntry("first entry").AddEntry("").AddEntry(std::string(1500, 'k'), {1, 2, "kernel"});
  return builder;
}

// Distinct bytes, so that a change anywhere in the version shows.
constexpr norv::fwpkg::FirmwareTerms kTerms = {true, 0x0102030405060708ull, true};

struct Fixture {
  norv::fwpkg::SigningKey key;
  norv::upgradeFile::TrustedKeys trusted;
  std::string signedPackage;
  std::string manifest;  // the one the signer writes for Entries()
};

const Fixture& Prepared() {
  static const Fixture fixture = [] {
    Fixture f;
    std::string error;
    if (!f.key.Generate("ed25519", &error)) Fault(error);
    f.trusted.Add(f.key.Public());
    if (!WriteWhole(kUnsigned, Entries().Bytes())) Fault("cannot write the package");
    norv::fwpkg::SignReport report;
    if (!norv::fwpkg::SignPackageFile(kUnsigned, kSigned, f.key, kTerms, &report, &error)) Fault(error);
    f.signedPackage = ReadWhole(kSigned);
    UpgradeFile file(kSigned);
    file.KeepEntryDigests();
    norv::upgradeFile::SignatureEntry entry;
    if (!file.ParseFile() || !norv::upgradeFile::FindSignatureEntry(file, &entry, &error)) Fault("signed: " + error);
    f.manifest = entry.manifestBytes;
    return f;
  }();
  return fixture;
}

// The board's check of `package`; `file` is left parsed for extraction,
// *manifest holds the signed manifest once the check holds.
bool Accepted(const std::string& package, UpgradeFile* file, norv::upgradeFile::Manifest* manifest) {
  if (!WriteWhole(kChecked, package)) Fault("cannot write the package to check");
  file->KeepEntryDigests();
  if (!file->ParseFile(kChecked)) return false;
  std::string signer, cause;
  const bool verified =
      norv::upgradeFile::VerifyPackageSignature(*file, Prepared().trusted, &signer, manifest, &cause);
  if (!verified && cause.empty()) Fault("a refusal without a cause");
  return verified;
}

std::string WithSignatureEntry(const std::string& data) {
  return Entries().AddEntry(data, {0, 0, norv::upgradeFile::kSignatureEntryText}).Bytes();
}

void CheckEntryData(const std::string& data) {
  norv::upgradeFile::SignatureEntry entry;
  std::string error;
  if (norv::upgradeFile::ParseSignatureEntry(data, &entry, &error)) {
    if (norv::upgradeFile::EncodeSignatureEntry(entry.manifestBytes, entry.signature) != data ||
        norv::upgradeFile::EncodeManifest(entry.manifest) != entry.manifestBytes) {
      Fault("the parser accepted an encoding the encoder does not write");
    }
    if (entry.manifest.version == norv::upgradeFile::kUnversionedFormat &&
        (entry.manifest.firmwareVersion != 0 || entry.manifest.allowDowngrade)) {
      Fault("a manifest without a version carried one");
    }
  } else if (error.empty()) {
    Fault("a refused entry without a reason");
  }
  UpgradeFile file;
  norv::upgradeFile::Manifest manifest;
  if (Accepted(WithSignatureEntry(data), &file, &manifest)) {
    Fault("a signature entry made up by the input was accepted");
  }
  if (!error.empty()) return;

  std::string signature;
  if (!Prepared().key.Sign(entry.manifestBytes, &signature, &error)) Fault(error);
  UpgradeFile resigned;
  const bool accepted = Accepted(WithSignatureEntry(
                                     norv::upgradeFile::EncodeSignatureEntry(entry.manifestBytes, signature)),
                                 &resigned, &manifest);
  if (accepted != (entry.manifestBytes == Prepared().manifest)) Fault("a signed manifest was judged wrongly");
  if (accepted && (manifest.firmwareVersion != entry.manifest.firmwareVersion ||
                   manifest.allowDowngrade != entry.manifest.allowDowngrade)) {
    Fault("the check handed on other firmware terms than it verified");
  }
}

void CheckChangedPackage(const uint8_t* changes, size_t size) {
  std::string package = Prepared().signedPackage;
  for (size_t at = 0; at + 3 <= size; at += 3) {
    const size_t offset = ((size_t{changes[at]} << 8) | changes[at + 1]) % package.size();
    package[offset] = static_cast<char>(package[offset] ^ changes[at + 2]);
  }
  norv::fwpkg::MendDigests(&package);
  UpgradeFile file;
  norv::upgradeFile::Manifest manifest;
  if (!Accepted(package, &file, &manifest)) return;
  if (package != Prepared().signedPackage) Fault("a changed package was accepted");
  if (manifest.version != norv::upgradeFile::kVersionedFormat || manifest.firmwareVersion != kTerms.version ||
      manifest.allowDowngrade != kTerms.allowDowngrade) {
    Fault("the signed package was accepted with other firmware terms");
  }
  for (unsigned int i = 0; i < file.InnerFiles().size(); ++i) {
    unlink(kTarget);
    if (!file.ExtractFile(i, kTarget)) Fault("an entry of the signed package did not extract: " + file.ErrorMessage());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  norv::fuzz::ConfineOrAbort();
  // The reader's progress lines; the signer lets them through again.
  std::cout.setstate(std::ios::badbit);
  if (size == 0) return 0;
  if (data[0] % 2 == 0) {
    CheckEntryData(std::string(reinterpret_cast<const char*>(data) + 1, size - 1));
  } else {
    CheckChangedPackage(data + 1, size - 1);
  }
  return 0;
}
