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
#include "fwpkg/package_digests.h"
#include "fwpkg/package_signer.h"
#include "fwpkg/signing_key.h"
#include "upgradeFile/big_endian.h"
#include "upgradeFile/firmware_version.h"
#include "upgradeFile/package_signature.h"
#include "upgradeFile/signature_format.h"
#include "upgradeFile/trusted_keys.h"
#include "upgradeFile/upgrade_file.h"
#include "utils/test_temp_dir.h"

namespace norv::upgradeFile {
namespace {

// The stream is a temporary, closed at the end of the statement, so the bytes are on file before
// the caller opens the path. An existing file is replaced.
void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// The stream buffer iterators take the bytes as they are, whitespace included. A file that cannot
// be opened gives an empty string.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Uses EXPECT because the ASSERT macros return without a value and do not compile in a function
// that returns one. After a failure the test goes on with whatever key there is.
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

// Three entries with 11, 0 and 2500 data bytes, so an entry without data is covered too. The
// headers start at 128, 267 and 395, the last data at 523, and the package is 3023 bytes long.
std::string SmallPackage() {
  fwpkg::PackageBuilder builder;
  builder.AddEntry("first entry").AddEntry("").AddEntry(std::string(2500, 'x'), {0, 0, "third"});
  return builder.Bytes();
}

// A manifest and a signature as the entry data holds them.
std::string EntryData(const Manifest& manifest, const std::string& signature = std::string(64, 's')) {
  return EncodeSignatureEntry(EncodeManifest(manifest), signature);
}

// The format version, firmware version and downgrade flag stay at their defaults, which the first
// test below pins. The outer header bytes count up from 0 and the two digests differ, so a shifted
// or swapped field shows.
Manifest SampleManifest() {
  Manifest manifest;
  manifest.signerKey = "DER key bytes";
  for (size_t i = 0; i < kSignedOuterBytes; ++i) manifest.outerHeader[i] = static_cast<unsigned char>(i);
  manifest.entries = {{0, 11, Sha256{1}}, {1, 0, Sha256{2}}};
  return manifest;
}

// ---- The entry's format ----------------------------------------------------

TEST(SignatureFormatTest, EntryDataParsesBackToWhatWasEncoded) {
  // The signer key here is plain text and the signature three letters. Parsing accepts both,
  // because it looks at the layout and leaves the cryptography to the later check.
  const Manifest manifest = SampleManifest();
  SignatureEntry entry;
  std::string error;
  ASSERT_TRUE(ParseSignatureEntry(EntryData(manifest, "SIG"), &entry, &error)) << error;
  EXPECT_EQ(entry.manifestBytes, EncodeManifest(manifest));
  EXPECT_EQ(entry.signature, "SIG");
  EXPECT_EQ(entry.manifest.version, kUnversionedFormat);
  EXPECT_EQ(entry.manifest.firmwareVersion, 0u);
  EXPECT_FALSE(entry.manifest.allowDowngrade);
  EXPECT_EQ(entry.manifest.signerKey, manifest.signerKey);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(entry.manifest.outerHeader), kSignedOuterBytes),
            std::string(reinterpret_cast<const char*>(manifest.outerHeader), kSignedOuterBytes));
  ASSERT_EQ(entry.manifest.entries.size(), 2u);
  EXPECT_EQ(entry.manifest.entries[0].dataLength, 11u);
  EXPECT_EQ(entry.manifest.entries[1].index, 1u);
  EXPECT_EQ(entry.manifest.entries[1].digest, Sha256{2});
}

// Format 2 carries the firmware version and the flag; the rest of the
// manifest lies 12 bytes further on.
TEST(SignatureFormatTest, AVersionedManifestCarriesTheFirmwareVersionAndTheFlag) {
  // The largest value shows that all 64 bits survive, and version 0 shows that a versioned
  // manifest may carry the same number an unversioned one stands for.
  for (const auto& [version, allow] : {std::pair<uint64_t, bool>{0, false}, {7, true}, {UINT64_MAX, false}}) {
    Manifest manifest = SampleManifest();
    manifest.version = kVersionedFormat;
    manifest.firmwareVersion = version;
    manifest.allowDowngrade = allow;
    const std::string bytes = EncodeManifest(manifest);
    // The 12 bytes are the 8-byte firmware version and the 4-byte flags.
    ASSERT_EQ(bytes.size(), EncodeManifest(SampleManifest()).size() + 12);
    // The version follows the 8-byte magic and the 4-byte format number, so it fills bytes 12 to
    // 19 and the flags start at 20.
    EXPECT_EQ(ReadBigEndian64(reinterpret_cast<const unsigned char*>(bytes.data()) + 12), version);
    EXPECT_EQ(ReadBigEndian32(reinterpret_cast<const unsigned char*>(bytes.data()) + 20), allow ? 1u : 0u);
    SignatureEntry entry;
    std::string error;
    ASSERT_TRUE(ParseSignatureEntry(EncodeSignatureEntry(bytes, "SIG"), &entry, &error)) << error;
    EXPECT_EQ(entry.manifest.version, kVersionedFormat);
    EXPECT_EQ(entry.manifest.firmwareVersion, version);
    EXPECT_EQ(entry.manifest.allowDowngrade, allow);
    EXPECT_EQ(entry.manifest.signerKey, manifest.signerKey);
    EXPECT_EQ(entry.manifest.entries.size(), 2u);
    // Encoding the parsed manifest again must give the same bytes, which also covers fields not
    // compared one by one above.
    EXPECT_EQ(EncodeManifest(entry.manifest), bytes);
  }
}

// One way to break entry data, with the exact text the parser must give for it.
struct MalformedCase {
  const char* name;
  std::string data;
  const char* error;
};

// Takes the string by value, so the caller's copy stays intact for the next case. It overwrites
// four bytes in place, so offset + 4 must not pass the end.
std::string WithNumberAt(std::string bytes, size_t offset, uint32_t value) {
  WriteBigEndian32(value, reinterpret_cast<unsigned char*>(&bytes[offset]));
  return bytes;
}

TEST(SignatureFormatTest, MalformedEntryDataIsRefusedWithWhatIsWrong) {
  const std::string manifest = EncodeManifest(SampleManifest());
  const std::string good = EntryData(SampleManifest());
  // The key has no fixed length, so offsets behind it are counted from this. It is 13 here, which
  // puts the entry count at 124 + 13 = 137 in format 1 and at 149 in format 2.
  const size_t keyLength = SampleManifest().signerKey.size();
  Manifest sampleVersioned = SampleManifest();
  sampleVersioned.version = kVersionedFormat;
  sampleVersioned.firmwareVersion = 3;
  const std::string versioned = EncodeManifest(sampleVersioned);
  // Offsets into the whole entry data count from the manifest's 4-byte length, offsets into a
  // manifest from its magic. The format number is at 8 and the key length at 12 in format 1. In
  // format 2 the cut at 18 falls inside the version and the cut at 22 inside the flags. For the
  // format 1 manifest marked as format 2, the flags are read from bytes 20 to 23, which are the
  // key's characters "key ", so they are refused as unknown.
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
      {"another version", EncodeSignatureEntry(WithNumberAt(manifest, 8, 3), "s"),
       "unsupported signature format version 3"},
      // A format 1 manifest read as format 2: the key length and the key
      // taken for the version and the flags.
      {"format 1 marked as format 2", EncodeSignatureEntry(WithNumberAt(manifest, 8, 2), "s"),
       "malformed signature entry: unknown manifest flags"},
      {"versioned, cut in the version", EncodeSignatureEntry(versioned.substr(0, 18), "s"),
       "malformed signature entry: manifest cut short"},
      {"versioned, cut in the flags", EncodeSignatureEntry(versioned.substr(0, 22), "s"),
       "malformed signature entry: manifest cut short"},
      {"unknown flag", EncodeSignatureEntry(WithNumberAt(versioned, 20, 2), "s"),
       "malformed signature entry: unknown manifest flags"},
      {"a flag beside the known one", EncodeSignatureEntry(WithNumberAt(versioned, 20, 0x80000001u), "s"),
       "malformed signature entry: unknown manifest flags"},
      {"versioned, more entries than it holds",
       EncodeSignatureEntry(WithNumberAt(versioned, 136 + keyLength, 3), "s"),
       "malformed signature entry: manifest cut short"},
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
    // The whole text is compared, since several cases differ just in the reason and would pass for
    // one another if only the refusal were checked.
    EXPECT_EQ(error, c.error) << c.name;
  }
}

TEST(SignatureFormatTest, OnlyTheExactTextMarksASignatureEntry) {
  // A text field is read at its full width of 32 bytes, so the mark has to be padded with NUL
  // bytes to match.
  std::string text(format::entry::kTextA.width, '\0');
  // The sizeof counts the literal's closing NUL, hence the - 1. As many NUL bytes are replaced as
  // characters go in, so the string stays 32 bytes long.
  text.replace(0, sizeof kSignatureEntryText - 1, kSignatureEntryText);
  EXPECT_TRUE(IsSignatureEntryText(text));
  std::string longer = text;
  // Overwrites the first padding byte, giving a text that begins with the mark but goes on.
  longer[sizeof kSignatureEntryText - 1] = 's';
  EXPECT_FALSE(IsSignatureEntryText(longer));
  // The mark itself is intact here, but the field is one byte short of its width.
  EXPECT_FALSE(IsSignatureEntryText(text.substr(0, 31)));
}

// ---- The board's key files --------------------------------------------------

class TrustedKeysTest : public ::testing::Test {
 protected:
  // Creates the key directory on the first call. Later calls get an error from mkdir that is
  // ignored, because the directory is already there. A test that does not call this starts without
  // a directory.
  std::string Key(const std::string& name, const std::string& content) {
    mkdir(directory_.c_str(), 0755);
    WriteFile(directory_ + "/" + name, content);
    return directory_ + "/" + name;
  }
  testutil::TempDir scratch_;
  // Must stay below scratch_, which it is built from: members are initialised in the order of
  // their declaration. It is a path and creates nothing.
  std::string directory_ = scratch_ / "keys";
};

TEST_F(TrustedKeysTest, NoDirectoryOrAnEmptyOneHoldsNoKey) {
  TrustedKeys missing;
  missing.LoadDirectory(directory_);
  // No directory at all means signatures are not required, unlike a path that exists but cannot be
  // listed, which a later test covers.
  EXPECT_FALSE(missing.Required());
  mkdir(directory_.c_str(), 0755);
  TrustedKeys empty;
  empty.LoadDirectory(directory_ + "/");
  EXPECT_FALSE(empty.Required());
}

TEST_F(TrustedKeysTest, EveryUsableKeyIsTrustedAndEveryOtherFileNamed) {
  // The file names start with letters in rising order because the expected keys and failures below
  // are listed by name.
  const fwpkg::SigningKey ed25519 = NewKey(), p256 = NewKey("ecdsa-p256");
  Key("a-release.pub", PublicPem(ed25519));
  Key("b-token.pub", PublicPem(p256));
  // A valid PEM file, but of a private key. It must be reported as a failure and not yield a key,
  // whatever its extension.
  Key("c-private.key", [&] {
    std::string pem, error;
    ed25519.PrivatePem(&pem, &error);
    return pem;
  }());
  Key("d-empty.pub", "");
  // One byte more than 64 KiB. The reason expected below is the size, not the PEM error that the
  // same content would give in a small file.
  Key("d-huge.pub", std::string(64 * 1024 + 1, 'k'));
  // Well-formed PEM of a public key on another curve, so the refusal has to come from the key type
  // and not from the parsing.
  EVP_PKEY* p384 = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-384");
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PUBKEY(bio, p384);
  char* pem = nullptr;
  // Points pem into the memory BIO's own buffer, so the bytes have to be copied to the file before
  // BIO_free.
  const long pemLength = BIO_get_mem_data(bio, &pem);
  Key("e-p384.pub", std::string(pem, static_cast<size_t>(pemLength)));
  BIO_free(bio);
  EVP_PKEY_free(p384);
  mkdir((directory_ + "/f-directory").c_str(), 0755);

  TrustedKeys keys;
  keys.LoadDirectory(directory_);
  // Two usable keys are enough to require signatures, and the five failures beside them must not
  // keep those two from loading.
  EXPECT_TRUE(keys.Required());
  ASSERT_EQ(keys.Keys().size(), 2u);
  EXPECT_STREQ(keys.Keys()[0].Algorithm(), "ed25519");
  EXPECT_STREQ(keys.Keys()[1].Algorithm(), "ecdsa-p256");
  EXPECT_EQ(keys.Keys()[0].Fingerprint(), ed25519.Public().Fingerprint());
  // Keys are looked up by their DER bytes, the form in which a manifest names its signer.
  EXPECT_NE(keys.Find(p256.Public().Der()), nullptr);
  EXPECT_EQ(keys.Find(NewKey().Public().Der()), nullptr);

  std::vector<std::string> failed;
  for (const KeyFileFailure& failure : keys.Failures()) failed.push_back(failure.path);
  EXPECT_EQ(failed, (std::vector<std::string>{directory_ + "/c-private.key", directory_ + "/d-empty.pub",
                                              directory_ + "/d-huge.pub", directory_ + "/e-p384.pub",
                                              directory_ + "/f-directory"}));
  // OpenSSL's own words follow.
  EXPECT_EQ(keys.Failures()[0].reason.rfind("no PEM public key: ", 0), 0u) << keys.Failures()[0].reason;
  EXPECT_EQ(keys.Failures()[1].reason.rfind("no PEM public key: ", 0), 0u) << keys.Failures()[1].reason;
  EXPECT_EQ(keys.Failures()[2].reason, "too large for a key");
  EXPECT_EQ(keys.Failures()[3].reason, "unsupported key type EC (Ed25519 or ECDSA P-256 only)");
  EXPECT_EQ(keys.Failures()[4].reason, "not a regular file");
}

// Whatever stands where the key directory belongs and cannot be listed may
// have held keys: signatures are still required, and nothing is trusted.
TEST_F(TrustedKeysTest, AKeyDirectoryThatCannotBeListedTrustsNothing) {
  // Lies beside the key directory and serves as the target of the links. The dangling case relies
  // on it not existing, which the clean-up at the end of each round ensures.
  const std::string elsewhere = directory_ + "-elsewhere";
  // The reasons are the system's error texts. A dangling link gives the same "No such file or
  // directory" as a missing path, yet it must require signatures where a missing directory does
  // not.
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
    // An ASSERT inside a plant function leaves just that function, so the checks below still run
    // after a failed set-up and report under the case's name.
    c.plant();
    // A trailing slash makes the system resolve a link before looking at it, so both spellings are
    // tried and must give the same outcome.
    for (const std::string& path : {directory_, directory_ + "/"}) {
      TrustedKeys keys;
      keys.LoadDirectory(path);
      EXPECT_TRUE(keys.Required());
      EXPECT_TRUE(keys.Keys().empty());
      ASSERT_EQ(keys.Failures().size(), 1u);
      // The path is reported as it was passed in, with its slash if it had one.
      EXPECT_EQ(keys.Failures()[0].path, path);
      EXPECT_EQ(keys.Failures()[0].reason, c.reason);
    }
    // Removes the planted file, FIFO or link itself, not a link's target, so that the next case
    // can create its own. The second call simply fails where no target was made.
    unlink(directory_.c_str());
    unlink(elsewhere.c_str());
  }
}

// A link to a directory of keys is that directory.
TEST_F(TrustedKeysTest, ALinkToAKeyDirectoryIsFollowed) {
  // The keys lie outside the path that is loaded, so finding one proves that the link was
  // followed.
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
  // Loads a single file without a directory. The file yields no key, but its failure is recorded,
  // and that alone makes signatures required.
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
  std::string Sign(const std::string& package, const fwpkg::SigningKey& key, const fwpkg::FirmwareTerms& terms = {}) {
    // The same two paths serve each call, so signing again overwrites the earlier result. The
    // caller gets the bytes and does not depend on the file.
    WriteFile(unsigned_, package);
    fwpkg::SignReport report;
    std::string error;
    EXPECT_TRUE(fwpkg::SignPackageFile(unsigned_, signed_, key, terms, &report, &error)) << error;
    return ReadFile(signed_);
  }

  // The board's check of `package` under `key`; the cause, or "" when it
  // holds, with the signed manifest in *manifest.
  std::string Check(const std::string& package, const fwpkg::SigningKey& key, bool keepDigests = true,
                    Manifest* manifest = nullptr) {
    // Goes through a file because the reader takes a path. Tests can therefore alter the bytes of
    // a signed package and pass them in.
    WriteFile(checked_, package);
    UpgradeFile file(checked_);
    // Has to be called before ParseFile, since the digests are taken during that pass.
    if (keepDigests) file.KeepEntryDigests();
    testing::internal::CaptureStdout();
    const bool parsed = file.ParseFile();
    // Ends the capture before any return. GoogleTest allows one capture of stdout at a time, so
    // one left open would break the next call.
    testing::internal::GetCapturedStdout();
    // The prefix keeps a package the reader refuses apart from one that parses but fails the
    // signature check.
    if (!parsed) return "does not parse: " + file.ErrorMessage();
    TrustedKeys keys;
    keys.Add(key.Public());
    std::string signer, cause;
    Manifest signedManifest;
    if (!VerifyPackageSignature(file, keys, &signer, &signedManifest, &cause)) return cause;
    // Written just when the check holds, so on a failure the caller's manifest keeps its old
    // content.
    if (manifest) *manifest = signedManifest;
    return "";
  }

  testutil::TempDir scratch_;
  std::string unsigned_ = scratch_ / "unsigned", signed_ = scratch_ / "signed", checked_ = scratch_ / "checked";
  // GoogleTest builds a new fixture for each test, so each test signs with its own key.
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
  // Equal sizes show that the old entry was replaced and not followed by a second one. This works
  // because both keys are Ed25519, whose encoded keys and signatures have fixed lengths.
  EXPECT_EQ(twice.size(), once.size());
  EXPECT_EQ(Check(twice, newKey), "");
  // The fingerprint differs on each run, so just the start of the text is compared.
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
    // Offsets() gives the start of an entry's data, and its 128-byte header lies directly before.
    // For the first entry that is 256 - 128 = 128, right behind the outer header.
    const size_t header = file.Offsets()[i] - 128;
    // Stops at 112 to leave out the header's own MD5 field.
    std::string covered = package.substr(header, 112) + package.substr(file.Offsets()[i], file.InnerFiles()[i].FileSize());
    Sha256 expected{};
    // Computed with OpenSSL directly, so the expected value does not come from the reader's code
    // under test.
    EVP_Digest(covered.data(), covered.size(), expected.data(), nullptr, EVP_sha256(), nullptr);
    EXPECT_EQ(file.Digests().Entries()[i], expected) << i;
  }
  // The outer header is kept whole, its digest field included.
  EXPECT_EQ(file.Digests().OuterHeader(), package.substr(0, 128));
}

TEST_F(PackageSignatureTest, TheCheckHandsOnTheSignedFirmwareTerms) {
  const struct {
    fwpkg::FirmwareTerms terms;
    uint32_t format;
  } cases[] = {
      {{}, kUnversionedFormat},
      {{true, 0, false}, kVersionedFormat},
      {{true, 41, true}, kVersionedFormat},
      {{true, UINT64_MAX, false}, kVersionedFormat},
  };
  for (const auto& c : cases) {
    Manifest manifest;
    ASSERT_EQ(Check(Sign(SmallPackage(), key_, c.terms), key_, true, &manifest), "") << c.terms.version;
    EXPECT_EQ(manifest.version, c.format);
    EXPECT_EQ(manifest.firmwareVersion, c.terms.version);
    EXPECT_EQ(manifest.allowDowngrade, c.terms.allowDowngrade);
  }
  // The version is signed: changing it breaks the signature.
  std::string package = Sign(SmallPackage(), key_, {true, 5, false});
  // Skips the magic and format number, 12 bytes, and goes to the last of the version's 8
  // big-endian bytes. Writing 4 there turns version 5 into 4.
  const size_t versionAt = package.find(kManifestMagic) + 12 + 7;
  package[versionAt] = 4;
  // The MD5 digests must fit the altered bytes again, or the reader would refuse the package
  // before its signature is looked at.
  fwpkg::MendDigests(&package);
  EXPECT_EQ(Check(package, key_), "bad signature");
}

// ---- The firmware version rule ----------------------------------------------

TEST(FirmwareVersionTest, OnlyASignedDowngradeInstallsBelowTheInstalledVersion) {
  const struct {
    uint32_t format;
    uint64_t version;
    bool allow;
    InstalledVersion installed;
    VersionVerdict verdict;
  } cases[] = {
      {kVersionedFormat, 0, false, {false, 0}, VersionVerdict::kInstall},
      {kVersionedFormat, 3, false, {false, 0}, VersionVerdict::kInstall},
      {kVersionedFormat, 5, false, {true, 5}, VersionVerdict::kInstall},
      {kVersionedFormat, 6, false, {true, 5}, VersionVerdict::kInstall},
      {kVersionedFormat, 4, false, {true, 5}, VersionVerdict::kOlder},
      {kVersionedFormat, 4, true, {true, 5}, VersionVerdict::kDowngrade},
      {kVersionedFormat, 9, true, {true, 5}, VersionVerdict::kInstall},
      {kVersionedFormat, UINT64_MAX - 1, false, {true, UINT64_MAX}, VersionVerdict::kOlder},
      {kVersionedFormat, UINT64_MAX, false, {true, UINT64_MAX}, VersionVerdict::kInstall},
      // Format 1 is version 0.
      {kUnversionedFormat, 0, false, {false, 0}, VersionVerdict::kInstall},
      {kUnversionedFormat, 0, false, {true, 0}, VersionVerdict::kInstall},
      {kUnversionedFormat, 0, false, {true, 1}, VersionVerdict::kOlder},
  };
  for (const auto& c : cases) {
    Manifest manifest;
    manifest.version = c.format;
    manifest.firmwareVersion = c.version;
    manifest.allowDowngrade = c.allow;
    EXPECT_EQ(JudgeFirmwareVersion(manifest, c.installed), c.verdict)
        << c.version << (c.allow ? " allowing a downgrade" : "") << " over " << c.installed.version;
  }
  EXPECT_EQ(OlderVersionCause(UINT64_MAX - 1, UINT64_MAX),
            "version 18446744073709551614 is older than the installed version 18446744073709551615");
}

TEST_F(PackageSignatureTest, APackageReadWithoutDigestsIsNeverTakenAsSigned) {
  // The package is signed correctly and the key matches, so the missing digests are the sole
  // reason for the refusal.
  EXPECT_EQ(Check(Sign(SmallPackage(), key_), key_, false), "the package was read without its digests");
}

TEST_F(PackageSignatureTest, ASignatureEntryTooLargeToKeepIsRefused) {
  fwpkg::PackageBuilder builder;
  // Marked as a signature entry, alone and in last place, so the checks on count and position pass
  // and the size, one byte over the limit, decides.
  builder.AddEntry("data").AddEntry(std::string(kLargestSignatureEntry + 1, 'x'), {0, 0, kSignatureEntryText});
  EXPECT_EQ(Check(builder.Bytes(), key_), "malformed signature entry: too large");
}

TEST_F(PackageSignatureTest, TheSignerRefusesPackagesItCannotSign) {
  // The first builder puts the marked entry ahead of the data. The second has it last, where a
  // real one belongs, but with content that is no signature entry. The signer must refuse it
  // rather than replace someone's file.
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
    EXPECT_FALSE(fwpkg::SignPackageFile(unsigned_, signed_, key_, {}, &report, &error)) << c.name;
    EXPECT_EQ(error, c.error) << c.name;
    // Nothing in this test signs successfully, so a file at this path could only be left over from
    // a refused signing.
    EXPECT_EQ(access(signed_.c_str(), F_OK), -1) << c.name;
  }
}

}  // namespace
}  // namespace norv::upgradeFile
