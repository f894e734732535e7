// The signature entry's format, the board's key files, the digests the
// reader takes in its pass, and the check of a parsed package, each on
// small packages signed with keys made here.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fwpkg/package_builder.h"
#include "fwpkg/package_signer.h"
#include "fwpkg/signing_key.h"
#include "upgradeFile/big_endian.h"
#include "upgradeFile/package_signature.h"
#include "upgradeFile/signature_format.h"
#include "upgradeFile/trusted_keys.h"
#include "upgradeFile/upgrade_file.h"
#include "utils/test_temp_dir.h"

namespace norv::upgradeFile {
namespace {

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

fwpkg::SigningKey NewKey(const std::string& algorithm = "ed25519") {
  fwpkg::SigningKey key;
  std::string error;
  EXPECT_TRUE(key.Generate(algorithm, &error)) << error;
  return key;
}

std::string PublicPem(const fwpkg::SigningKey& key) {
  std::string pem, error;
  EXPECT_TRUE(key.PublicPem(&pem, &error)) << error;
  return pem;
}

std::string SmallPackage() {
  fwpkg::PackageBuilder builder;
  builder.AddEntry("first entry").AddEntry("").AddEntry(std::string(2500, 'x'), {0, 0, "third"});
  return builder.Bytes();
}

// A manifest and a signature as the entry data holds them.
std::string EntryData(const Manifest& manifest, const std::string& signature = std::string(64, 's')) {
  return EncodeSignatureEntry(EncodeManifest(manifest), signature);
}

Manifest SampleManifest() {
  Manifest manifest;
  manifest.signerKey = "DER key bytes";
  for (size_t i = 0; i < kSignedOuterBytes; ++i) manifest.outerHeader[i] = static_cast<unsigned char>(i);
  manifest.entries = {{0, 11, Sha256{1}}, {1, 0, Sha256{2}}};
  return manifest;
}

// ---- The entry's format ----------------------------------------------------

TEST(SignatureFormatTest, EntryDataParsesBackToWhatWasEncoded) {
  const Manifest manifest = SampleManifest();
  SignatureEntry entry;
  std::string error;
  ASSERT_TRUE(ParseSignatureEntry(EntryData(manifest, "SIG"), &entry, &error)) << error;
  EXPECT_EQ(entry.manifestBytes, EncodeManifest(manifest));
  EXPECT_EQ(entry.signature, "SIG");
  EXPECT_EQ(entry.manifest.version, kSignatureFormatVersion);
  EXPECT_EQ(entry.manifest.signerKey, manifest.signerKey);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(entry.manifest.outerHeader), kSignedOuterBytes),
            std::string(reinterpret_cast<const char*>(manifest.outerHeader), kSignedOuterBytes));
  ASSERT_EQ(entry.manifest.entries.size(), 2u);
  EXPECT_EQ(entry.manifest.entries[0].dataLength, 11u);
  EXPECT_EQ(entry.manifest.entries[1].index, 1u);
  EXPECT_EQ(entry.manifest.entries[1].digest, Sha256{2});
}

struct MalformedCase {
  const char* name;
  std::string data;
  const char* error;
};

std::string WithNumberAt(std::string bytes, size_t offset, uint32_t value) {
  WriteBigEndian32(value, reinterpret_cast<unsigned char*>(&bytes[offset]));
  return bytes;
}

TEST(SignatureFormatTest, MalformedEntryDataIsRefusedWithWhatIsWrong) {
  const std::string manifest = EncodeManifest(SampleManifest());
  const std::string good = EntryData(SampleManifest());
  const size_t keyLength = SampleManifest().signerKey.size();
  const MalformedCase cases[] = {
      {"empty", "", "malformed signature entry: manifest cut short"},
      {"manifest longer than the data", WithNumberAt(good, 0, 100000), "malformed signature entry: manifest cut short"},
      {"no signature length", std::string(good, 0, 4 + manifest.size()),
       "malformed signature entry: signature cut short or too long"},
      {"signature too long", EncodeSignatureEntry(manifest, std::string(kLargestSignature + 1, 's')),
       "malformed signature entry: signature cut short or too long"},
      {"bytes after the signature", good + "x", "malformed signature entry: bytes after the signature"},
      {"no manifest magic", EncodeSignatureEntry("UPGSIGMX" + manifest.substr(8), "s"),
       "malformed signature entry: no manifest"},
      {"another version", EncodeSignatureEntry(WithNumberAt(manifest, 8, 2), "s"),
       "unsupported signature format version 2"},
      {"key too long", EncodeSignatureEntry(WithNumberAt(manifest, 12, kLargestPublicKey + 1), "s"),
       "malformed signature entry: signer key too long"},
      {"more entries than it holds", EncodeSignatureEntry(WithNumberAt(manifest, 124 + keyLength, 3), "s"),
       "malformed signature entry: manifest cut short"},
      {"bytes after the entries", EncodeSignatureEntry(manifest + "x", "s"),
       "malformed signature entry: bytes after the manifest's entries"},
      {"too large", std::string(kLargestSignatureEntry + 1, '\0'), "malformed signature entry: too large"},
  };
  for (const MalformedCase& c : cases) {
    SignatureEntry entry;
    std::string error;
    EXPECT_FALSE(ParseSignatureEntry(c.data, &entry, &error)) << c.name;
    EXPECT_EQ(error, c.error) << c.name;
  }
}

TEST(SignatureFormatTest, OnlyTheExactTextMarksASignatureEntry) {
  std::string text(format::entry::kTextA.width, '\0');
  text.replace(0, sizeof kSignatureEntryText - 1, kSignatureEntryText);
  EXPECT_TRUE(IsSignatureEntryText(text));
  std::string longer = text;
  longer[sizeof kSignatureEntryText - 1] = 's';
  EXPECT_FALSE(IsSignatureEntryText(longer));
  EXPECT_FALSE(IsSignatureEntryText(text.substr(0, 31)));
}

// ---- The board's key files --------------------------------------------------

class TrustedKeysTest : public ::testing::Test {
 protected:
  std::string Key(const std::string& name, const std::string& content) {
    mkdir(directory_.c_str(), 0755);
    WriteFile(directory_ + "/" + name, content);
    return directory_ + "/" + name;
  }
  testutil::TempDir scratch_;
  std::string directory_ = scratch_ / "keys";
};

TEST_F(TrustedKeysTest, NoDirectoryOrAnEmptyOneHoldsNoKey) {
  TrustedKeys missing;
  missing.LoadDirectory(directory_);
  EXPECT_FALSE(missing.Required());
  mkdir(directory_.c_str(), 0755);
  TrustedKeys empty;
  empty.LoadDirectory(directory_ + "/");
  EXPECT_FALSE(empty.Required());
}

TEST_F(TrustedKeysTest, EveryUsableKeyIsTrustedAndEveryOtherFileNamed) {
  const fwpkg::SigningKey ed25519 = NewKey(), p256 = NewKey("ecdsa-p256");
  Key("a-release.pub", PublicPem(ed25519));
  Key("b-token.pub", PublicPem(p256));
  Key("c-private.key", [&] {
    std::string pem, error;
    ed25519.PrivatePem(&pem, &error);
    return pem;
  }());
  Key("d-empty.pub", "");
  EVP_PKEY* p384 = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-384");
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PUBKEY(bio, p384);
  char* pem = nullptr;
  const long pemLength = BIO_get_mem_data(bio, &pem);
  Key("e-p384.pub", std::string(pem, static_cast<size_t>(pemLength)));
  BIO_free(bio);
  EVP_PKEY_free(p384);
  mkdir((directory_ + "/f-directory").c_str(), 0755);

  TrustedKeys keys;
  keys.LoadDirectory(directory_);
  EXPECT_TRUE(keys.Required());
  ASSERT_EQ(keys.Keys().size(), 2u);
  EXPECT_STREQ(keys.Keys()[0].Algorithm(), "ed25519");
  EXPECT_STREQ(keys.Keys()[1].Algorithm(), "ecdsa-p256");
  EXPECT_EQ(keys.Keys()[0].Fingerprint(), ed25519.Public().Fingerprint());
  EXPECT_NE(keys.Find(p256.Public().Der()), nullptr);
  EXPECT_EQ(keys.Find(NewKey().Public().Der()), nullptr);

  std::vector<std::string> failed;
  for (const KeyFileFailure& failure : keys.Failures()) failed.push_back(failure.path);
  EXPECT_EQ(failed, (std::vector<std::string>{directory_ + "/c-private.key", directory_ + "/d-empty.pub",
                                              directory_ + "/e-p384.pub", directory_ + "/f-directory"}));
  EXPECT_EQ(keys.Failures()[2].reason, "unsupported key type EC (Ed25519 or ECDSA P-256 only)");
  EXPECT_EQ(keys.Failures()[3].reason, "not a regular file");
}

// Whatever stands where the key directory belongs and cannot be listed may
// have held keys: signatures are still required, and nothing is trusted.
TEST_F(TrustedKeysTest, AKeyDirectoryThatCannotBeListedTrustsNothing) {
  const std::string elsewhere = directory_ + "-elsewhere";
  const struct {
    const char* name;
    std::function<void()> plant;
    const char* reason;
  } cases[] = {
      {"a file", [&] { WriteFile(directory_, "a file where the directory belongs"); }, "Not a directory"},
      {"a FIFO", [&] { ASSERT_EQ(mkfifo(directory_.c_str(), 0644), 0); }, "Not a directory"},
      {"a link to a file", [&] {
         WriteFile(elsewhere, "a file");
         ASSERT_EQ(symlink(elsewhere.c_str(), directory_.c_str()), 0);
       }, "Not a directory"},
      {"a dangling link", [&] { ASSERT_EQ(symlink(elsewhere.c_str(), directory_.c_str()), 0); },
       "No such file or directory"},
      {"a link to itself", [&] { ASSERT_EQ(symlink(directory_.c_str(), directory_.c_str()), 0); },
       "Too many levels of symbolic links"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.plant();
    for (const std::string& path : {directory_, directory_ + "/"}) {
      TrustedKeys keys;
      keys.LoadDirectory(path);
      EXPECT_TRUE(keys.Required());
      EXPECT_TRUE(keys.Keys().empty());
      ASSERT_EQ(keys.Failures().size(), 1u);
      EXPECT_EQ(keys.Failures()[0].path, path);
      EXPECT_EQ(keys.Failures()[0].reason, c.reason);
    }
    unlink(directory_.c_str());
    unlink(elsewhere.c_str());
  }
}

// A link to a directory of keys is that directory.
TEST_F(TrustedKeysTest, ALinkToAKeyDirectoryIsFollowed) {
  const std::string real = directory_ + "-real";
  ASSERT_EQ(mkdir(real.c_str(), 0755), 0);
  const fwpkg::SigningKey key = NewKey();
  WriteFile(real + "/release.pub", PublicPem(key));
  ASSERT_EQ(symlink(real.c_str(), directory_.c_str()), 0);
  TrustedKeys keys;
  keys.LoadDirectory(directory_ + "/");
  EXPECT_TRUE(keys.Required());
  ASSERT_EQ(keys.Keys().size(), 1u);
  EXPECT_TRUE(keys.Failures().empty());
}

TEST_F(TrustedKeysTest, AnUnreadableKeyStillMakesSignaturesRequired) {
  TrustedKeys keys;
  EXPECT_FALSE(keys.LoadFile(Key("bad.pub", "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n")));
  EXPECT_TRUE(keys.Required());
  EXPECT_TRUE(keys.Keys().empty());
  EXPECT_EQ(keys.Failures().size(), 1u);
}

// ---- Signed packages ----------------------------------------------------------

class PackageSignatureTest : public ::testing::Test {
 protected:
  // `package` signed with `key` by the signer fwpkg uses.
  std::string Sign(const std::string& package, const fwpkg::SigningKey& key) {
    WriteFile(unsigned_, package);
    fwpkg::SignReport report;
    std::string error;
    EXPECT_TRUE(fwpkg::SignPackageFile(unsigned_, signed_, key, &report, &error)) << error;
    return ReadFile(signed_);
  }

  // The board's check of `package` under `key`; the cause, or "" when it holds.
  std::string Check(const std::string& package, const fwpkg::SigningKey& key, bool keepDigests = true) {
    WriteFile(checked_, package);
    UpgradeFile file(checked_);
    if (keepDigests) file.KeepEntryDigests();
    testing::internal::CaptureStdout();
    const bool parsed = file.ParseFile();
    testing::internal::GetCapturedStdout();
    if (!parsed) return "does not parse: " + file.ErrorMessage();
    TrustedKeys keys;
    keys.Add(key.Public());
    std::string signer, cause;
    if (VerifyPackageSignature(file, keys, &signer, &cause)) return "";
    return cause;
  }

  testutil::TempDir scratch_;
  std::string unsigned_ = scratch_ / "unsigned", signed_ = scratch_ / "signed", checked_ = scratch_ / "checked";
  fwpkg::SigningKey key_ = NewKey();
};

TEST_F(PackageSignatureTest, BothKindsOfKeySignAndTheCheckHolds) {
  for (const char* algorithm : {"ed25519", "ecdsa-p256"}) {
    const fwpkg::SigningKey key = NewKey(algorithm);
    EXPECT_EQ(Check(Sign(SmallPackage(), key), key), "") << algorithm;
  }
}

TEST_F(PackageSignatureTest, SigningAgainReplacesTheSignatureEntry) {
  const fwpkg::SigningKey newKey = NewKey();
  const std::string once = Sign(SmallPackage(), key_);
  const std::string twice = Sign(once, newKey);
  EXPECT_EQ(twice.size(), once.size());
  EXPECT_EQ(Check(twice, newKey), "");
  EXPECT_EQ(Check(twice, key_).rfind("unknown key sha256:", 0), 0u);
}

// The per-entry SHA-256 of the pass is that of the header bytes 0 to 111
// and the data, as anyone can compute it.
TEST_F(PackageSignatureTest, ThePassTakesEachEntrysSha256) {
  const std::string package = SmallPackage();
  WriteFile(checked_, package);
  UpgradeFile file(checked_);
  file.KeepEntryDigests();
  testing::internal::CaptureStdout();
  ASSERT_TRUE(file.ParseFile());
  testing::internal::GetCapturedStdout();
  ASSERT_EQ(file.Digests().Entries().size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    const size_t header = file.Offsets()[i] - 128;
    std::string covered = package.substr(header, 112) + package.substr(file.Offsets()[i], file.InnerFiles()[i].FileSize());
    Sha256 expected{};
    EVP_Digest(covered.data(), covered.size(), expected.data(), nullptr, EVP_sha256(), nullptr);
    EXPECT_EQ(file.Digests().Entries()[i], expected) << i;
  }
  EXPECT_EQ(file.Digests().OuterHeader(), package.substr(0, 128));
}

TEST_F(PackageSignatureTest, APackageReadWithoutDigestsIsNeverTakenAsSigned) {
  EXPECT_EQ(Check(Sign(SmallPackage(), key_), key_, false), "the package was read without its digests");
}

TEST_F(PackageSignatureTest, ASignatureEntryTooLargeToKeepIsRefused) {
  fwpkg::PackageBuilder builder;
  builder.AddEntry("data").AddEntry(std::string(kLargestSignatureEntry + 1, 'x'), {0, 0, kSignatureEntryText});
  EXPECT_EQ(Check(builder.Bytes(), key_), "malformed signature entry: too large");
}

TEST_F(PackageSignatureTest, TheSignerRefusesPackagesItCannotSign) {
  fwpkg::PackageBuilder moved;
  moved.AddEntry("x", {0, 0, kSignatureEntryText}).AddEntry("data");
  fwpkg::PackageBuilder namedLikeOne;
  namedLikeOne.AddEntry("data").AddEntry("a file of that name", {0, 0, kSignatureEntryText});
  const struct {
    const char* name;
    std::string package;
    std::string error;
  } cases[] = {
      {"damaged", SmallPackage().substr(0, 2000), unsigned_ + ": does not verify: Unable to read bytes"},
      {"signature entry first", moved.Bytes(),
       unsigned_ + ": entry 0 is a signature entry but not the last entry"},
      {"a file with the name of one", namedLikeOne.Bytes(),
       unsigned_ + ": entry 1 has the text of a signature entry but is none"},
  };
  for (const auto& c : cases) {
    WriteFile(unsigned_, c.package);
    fwpkg::SignReport report;
    std::string error;
    EXPECT_FALSE(fwpkg::SignPackageFile(unsigned_, signed_, key_, &report, &error)) << c.name;
    EXPECT_EQ(error, c.error) << c.name;
    EXPECT_EQ(access(signed_.c_str(), F_OK), -1) << c.name;
  }
}

}  // namespace
}  // namespace norv::upgradeFile
