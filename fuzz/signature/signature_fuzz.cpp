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
//   again; the rest of the first byte chooses what stands at the board's
//   key directory (the directory with the key, nothing, an empty
//   directory, a dangling link, a link to a file, a FIFO, a file, a link to
//   a directory with the key, the key among files that are none). The
//   board's keys are loaded from there: signatures are required unless
//   nothing or an empty directory stands there, and the key is trusted only
//   where a directory holds it. Where signatures are required, the board
//   accepts the result only when it is the signed package byte for byte,
//   with the signed version and flag, and the key is trusted, and then
//   always; an accepted package's entries all extract.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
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
#include "upgradeFile/board_contract.h"
#include "upgradeFile/package_signature.h"
#include "upgradeFile/signature_format.h"
#include "upgradeFile/trusted_keys.h"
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
  std::string publicPem;
  std::string signedPackage;
  std::string manifest;  // the one the signer writes for Entries()
};

const Fixture& Prepared() {
  static const Fixture fixture = [] {
    Fixture f;
    std::string error;
    if (!f.key.Generate("ed25519", &error)) Fault(error);
    f.trusted.Add(f.key.Public());
    if (!f.key.PublicPem(&f.publicPem, &error)) Fault(error);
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

// The board's check of `package` under `trusted`, as fwinstall makes it:
// with no key file, every package that parses. `file` is left parsed for
// extraction; *manifest holds the signed manifest once a signature holds.
bool Accepted(const std::string& package, UpgradeFile* file, norv::upgradeFile::Manifest* manifest,
              const norv::upgradeFile::TrustedKeys& trusted = Prepared().trusted) {
  if (!WriteWhole(kChecked, package)) Fault("cannot write the package to check");
  if (trusted.Required()) file->KeepEntryDigests();
  if (!file->ParseFile(kChecked)) return false;
  if (!trusted.Required()) return true;
  std::string signer, cause;
  const bool verified = norv::upgradeFile::VerifyPackageSignature(*file, trusted, &signer, manifest, &cause);
  if (!verified && cause.empty()) Fault("a refusal without a cause");
  return verified;
}

// ---- The board's key directory -------------------------------------------

enum class KeyDirectory {
  kWithTheKey,
  kMissing,
  kEmpty,
  kDanglingLink,
  kLinkToAFile,
  kFifo,
  kFile,
  kLinkToADirectoryWithTheKey,
  kWithOtherFilesToo,
  kForms,
};

const std::string kKeyPath = [] {
  std::string path = norv::upgradeFile::kTrustedKeyDirectory;
  return path.substr(0, path.find_last_not_of('/') + 1);
}();
const std::string kKeyParent = kKeyPath.substr(0, kKeyPath.rfind('/'));

void MakeDirectories(const std::string& path) {
  for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
    if (mkdir(path.substr(0, slash).c_str(), 0755) != 0 && errno != EEXIST) Fault("mkdir " + path);
    if (slash == std::string::npos) return;
  }
}

void Write(const std::string& path, const std::string& bytes) {
  if (!WriteWhole(path.c_str(), bytes)) Fault("cannot write " + path);
}

// Puts `form` where the board's key directory belongs, in a fresh parent.
void PlantKeyDirectory(KeyDirectory form) {
  std::string error;
  MakeDirectories(kKeyParent);
  if (!norv::fuzz::EmptyDirectory(kKeyParent, &error)) Fault(error);
  const std::string& pem = Prepared().publicPem;
  auto fail = [](const char* what) { Fault(std::string(what) + " " + kKeyPath); };
  switch (form) {
    case KeyDirectory::kWithTheKey:
      MakeDirectories(kKeyPath);
      Write(kKeyPath + "/release.pub", pem);
      break;
    case KeyDirectory::kMissing: break;
    case KeyDirectory::kEmpty: MakeDirectories(kKeyPath); break;
    case KeyDirectory::kDanglingLink:
      if (symlink("elsewhere", kKeyPath.c_str()) != 0) fail("symlink");
      break;
    case KeyDirectory::kLinkToAFile:
      Write(kKeyParent + "/release.pub", pem);
      if (symlink("release.pub", kKeyPath.c_str()) != 0) fail("symlink");
      break;
    case KeyDirectory::kFifo:
      if (mkfifo(kKeyPath.c_str(), 0644) != 0) fail("mkfifo");
      break;
    case KeyDirectory::kFile: Write(kKeyPath, pem); break;
    case KeyDirectory::kLinkToADirectoryWithTheKey:
      MakeDirectories(kKeyParent + "/real");
      Write(kKeyParent + "/real/release.pub", pem);
      if (symlink("real", kKeyPath.c_str()) != 0) fail("symlink");
      break;
    case KeyDirectory::kWithOtherFilesToo:
      MakeDirectories(kKeyPath + "/a-directory");
      Write(kKeyPath + "/b-garbage.pub", "not a key\n");
      if (mkfifo((kKeyPath + "/c-fifo").c_str(), 0644) != 0) fail("mkfifo in");
      Write(kKeyPath + "/d-release.pub", pem);
      break;
    case KeyDirectory::kForms: break;
  }
}

// The board's keys, loaded as fwinstall loads them, checked against what
// stands there.
norv::upgradeFile::TrustedKeys BoardKeys(KeyDirectory form) {
  PlantKeyDirectory(form);
  norv::upgradeFile::TrustedKeys keys;
  keys.LoadDirectory(norv::upgradeFile::kTrustedKeyDirectory);
  const bool required = form != KeyDirectory::kMissing && form != KeyDirectory::kEmpty;
  const bool trusted = form == KeyDirectory::kWithTheKey || form == KeyDirectory::kLinkToADirectoryWithTheKey ||
                       form == KeyDirectory::kWithOtherFilesToo;
  const std::string which = " for key directory form " + std::to_string(static_cast<int>(form));
  if (keys.Required() != required) Fault("signatures required wrongly" + which);
  if (keys.Keys().size() != (trusted ? 1u : 0u) || (trusted && !keys.Find(Prepared().key.Public().Der())))
    Fault("the keys trusted are wrong" + which);
  if (required && !trusted && keys.Failures().empty()) Fault("an unusable key directory without a failure");
  return keys;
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

void CheckChangedPackage(KeyDirectory form, const uint8_t* changes, size_t size) {
  std::string package = Prepared().signedPackage;
  for (size_t at = 0; at + 3 <= size; at += 3) {
    const size_t offset = ((size_t{changes[at]} << 8) | changes[at + 1]) % package.size();
    package[offset] = static_cast<char>(package[offset] ^ changes[at + 2]);
  }
  norv::fwpkg::MendDigests(&package);
  const norv::upgradeFile::TrustedKeys keys = BoardKeys(form);
  UpgradeFile file;
  norv::upgradeFile::Manifest manifest;
  const bool accepted = Accepted(package, &file, &manifest, keys);
  const bool original = package == Prepared().signedPackage;
  if (keys.Required() && accepted && !original) Fault("a changed package was accepted");
  if (keys.Required() && accepted && keys.Keys().empty()) Fault("a package was accepted without a trusted key");
  if (!keys.Keys().empty() && original && !accepted) Fault("the signed package was refused");
  if (!accepted) return;
  if (keys.Required() && (manifest.version != norv::upgradeFile::kVersionedFormat ||
                          manifest.firmwareVersion != kTerms.version ||
                          manifest.allowDowngrade != kTerms.allowDowngrade)) {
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
    const auto form = static_cast<KeyDirectory>((data[0] >> 1) % static_cast<int>(KeyDirectory::kForms));
    CheckChangedPackage(form, data + 1, size - 1);
  }
  return 0;
}
