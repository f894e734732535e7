// fwpkg keygen, sign, build --sign, verify --key and info's signature line,
// run as built on scratch files.
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fwpkg/board_file_fixtures.h"
#include "fwpkg/fwpkg_test_support.h"
#include "fwpkg/package_builder.h"
#include "fwpkg/package_digests.h"
#include "fwpkg/signing_key.h"
#include "upgradeFile/signature_key.h"

namespace norv::fwpkg {
namespace {

using testing::Exists;
using testing::FirstLine;
using testing::LastLine;
using testing::Lines;
using testing::ReadFile;
using testing::RunFwpkg;
using testing::RunResult;
using testing::ScratchDirectory;
using testing::WriteFile;

// Gives each test a scratch directory of its own with two key pairs, "release" and "other", and an
// unsigned package of two entries. Tests sign with one pair and use the other as the foreign key.
class SigningTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"release", "other"}) {
      // keygen takes the name without an extension and adds .key and .pub itself, hence the empty
      // extension here.
      RunResult result = RunFwpkg({"keygen", Key(name, "")});
      ASSERT_EQ(result.exitStatus, 0) << result.err;
      // The fingerprint is the last word of the output: "sha256:" has 7 characters and the hex
      // digest 64, together 71. Taking just these leaves out the line end.
      fingerprints_.push_back(result.out.substr(result.out.rfind(' ') + 1, 71));
    }
    PackageBuilder builder;
    builder.AddEntry("first").AddEntry(std::string(5000, 'y'), {0, 0, "second"});
    WriteFile(package_, builder.Bytes());
  }

  std::string Key(const std::string& name, const char* extension) const { return scratch_.Path(name + extension); }

  // fwpkg sign of the package with the release key and `options`.
  RunResult SignWith(const std::vector<std::string>& options) const {
    // The package goes last, behind the options, so a case can pass an empty list and still form a
    // valid command.
    std::vector<std::string> sign = {"sign", "-k", Key("release", ".key")};
    sign.insert(sign.end(), options.begin(), options.end());
    sign.push_back(package_);
    return RunFwpkg(sign);
  }

  // Has to stay above package_, whose initializer calls scratch_.Path(): members are initialized
  // in the order of their declaration.
  ScratchDirectory scratch_;
  std::string package_ = scratch_.Path("ud.pkg");
  std::vector<std::string> fingerprints_;  // release, other
};

TEST_F(SigningTest, KeygenWritesAPrivateKeyForTheOwnerOnlyAndAPublicKey) {
  struct stat status;
  ASSERT_EQ(stat(Key("release", ".key").c_str(), &status), 0);
  // The mask keeps the permission bits with setuid, setgid and sticky, and drops the file type
  // that st_mode also holds.
  EXPECT_EQ(status.st_mode & 07777, 0600u);
  ASSERT_EQ(stat(Key("release", ".pub").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0644u);  // 0666 less the umask of the tests
  // The two files are one key pair: the private key (PKCS#8 PEM, as
  // written back) and its public half, whose fingerprint keygen printed.
  SigningKey privateKey;
  std::string error;
  ASSERT_TRUE(privateKey.Load(Key("release", ".key"), &error)) << error;
  std::string pem;
  ASSERT_TRUE(privateKey.PrivatePem(&pem, &error)) << error;
  // Loading the key and encoding it again has to give the same bytes, which shows that the file
  // holds the unencrypted PEM form that PrivatePem writes and nothing besides.
  EXPECT_EQ(pem, ReadFile(Key("release", ".key")));
  upgradeFile::PublicKey publicKey;
  ASSERT_TRUE(upgradeFile::PublicKey::FromPem(ReadFile(Key("release", ".pub")), &publicKey, &error)) << error;
  EXPECT_EQ(publicKey.Fingerprint(), privateKey.Public().Fingerprint());
  EXPECT_EQ(publicKey.Fingerprint(), fingerprints_[0]);
  // rfind with position 0 can match only at the start, so this tests for a prefix without
  // searching the rest. Other tests here use the same form.
  EXPECT_EQ(fingerprints_[0].rfind("sha256:", 0), 0u);
  EXPECT_NE(fingerprints_[0], fingerprints_[1]);

  // Covers the long option and the second key type; the fixture's keys are made without --type and
  // so cover the default.
  RunResult p256 = RunFwpkg({"keygen", "--type", "ecdsa-p256", Key("token", "")});
  EXPECT_EQ(p256.exitStatus, 0) << p256.err;
  EXPECT_EQ(FirstLine(p256.out), Key("token", ".key") + ": private key, ecdsa-p256");
}

TEST_F(SigningTest, KeygenNeverReplacesAKeyAndRefusesUnknownTypes) {
  // Kept so that the refusal is proved by the file's bytes and not only by the message.
  const std::string key = ReadFile(Key("release", ".key"));
  RunResult again = RunFwpkg({"keygen", Key("release", "")});
  EXPECT_EQ(again.exitStatus, 1);
  EXPECT_EQ(again.err, "fwpkg: " + Key("release", ".key") + ": exists; not replacing it\n");
  EXPECT_EQ(ReadFile(Key("release", ".key")), key);

  RunResult rsa = RunFwpkg({"keygen", "-t", "rsa", Key("rsa", "")});
  // Status 2 marks a usage error, unlike the 1 above for a command that was well formed but could
  // not be carried out.
  EXPECT_EQ(rsa.exitStatus, 2);
  EXPECT_EQ(FirstLine(rsa.err), "fwpkg keygen: unknown key type 'rsa' (ed25519 or ecdsa-p256)");
  // The full list shows that the refused type left neither an rsa file nor a temporary one behind.
  EXPECT_EQ(scratch_.Names(), (std::vector<std::string>{"other.key", "other.pub", "release.key", "release.pub",
                                                        "ud.pkg"}));
}

TEST_F(SigningTest, ASignedPackageVerifiesUnderItsKeyOnly) {
  RunResult sign = RunFwpkg({"sign", "--key", Key("release", ".key"), package_});
  ASSERT_EQ(sign.exitStatus, 0) << sign.err;
  // Only the start is compared, since the package size and the firmware terms follow. The count is
  // 2 because the signature entry is named apart from the entries it covers.
  EXPECT_EQ(sign.out.rfind(package_ + ": signed by " + fingerprints_[0] + " (ed25519), 2 entries", 0), 0u) << sign.out;

  // The first key is not the signer's, so this also shows that one matching key among several is
  // enough, whatever its place.
  RunResult trusted = RunFwpkg({"verify", "-k", Key("other", ".pub"), "--key", Key("release", ".pub"), package_});
  EXPECT_EQ(trusted.exitStatus, 0) << trusted.err;
  // The signed package has 3 entries. Its data bytes are the file size less four headers: the
  // outer one and one for each entry.
  EXPECT_EQ(trusted.out, package_ + ": signed by trusted key " + fingerprints_[0] +
                             ", no firmware version (version 0)\n" + package_ +
                             ": ok, 3 entries, " + std::to_string(ReadFile(package_).size() - 4 * kHeaderSize) +
                             " data bytes\n");

  // The keys tried, with their fingerprints, the line fwinstall logs and
  // what to do.
  RunResult foreign = RunFwpkg({"verify", "-k", Key("other", ".pub"), package_});
  EXPECT_EQ(foreign.exitStatus, 1);
  EXPECT_EQ(foreign.out, "");
  // The whole of standard error is compared: the verdict with the line for the board's log, then
  // each key tried, then the advice. The last two appear because the signer is known but not among
  // the keys.
  EXPECT_EQ(foreign.err,
            "fwpkg: " + package_ + ": signature does not verify: unknown key " + fingerprints_[0] +
                " (fwinstall logs \"Unable to verify package signature: unknown key " + fingerprints_[0] +
                "\")\n"
                "fwpkg: key tried: " + Key("other", ".pub") + ", " + fingerprints_[1] + " (ed25519)\n"
                "fwpkg: " + package_ + " is signed by " + fingerprints_[0] +
                ": check it with that key's .pub, or sign it with the private key of a key the boards hold "
                "(fwpkg sign --key NAME.key " + package_ + ")\n");

  // As on a board: a key file that cannot be used is named and trusts nothing.
  RunResult unusable = RunFwpkg({"verify", "-k", Key("release", ".key"), package_});
  EXPECT_EQ(unusable.exitStatus, 1);
  // No key loaded here, so the verdict follows the hint directly, without a list of keys tried or
  // advice about the signer.
  EXPECT_EQ(unusable.err, "fwpkg: " + Key("release", ".key") + ": this is a private key; give its .pub (" +
                              Key("release", ".pub") + ")\n"
                              "fwpkg: " + package_ + ": signature does not verify: no trusted key could be read "
                              "(fwinstall logs \"Unable to verify package signature: no trusted key could be "
                              "read\")\n");

  // Without a key, verify says what it always said.
  RunResult plain = RunFwpkg({"verify", package_});
  EXPECT_EQ(plain.exitStatus, 0);
  // A single line means that the signature is not mentioned, although the package carries one.
  EXPECT_EQ(Lines(plain.out).size(), 1u);
}

// Giving a key demands a signature: a package that is otherwise in order fails when it has none.
TEST_F(SigningTest, AnUnsignedPackageDoesNotVerifyUnderAKey) {
  RunResult result = RunFwpkg({"verify", "-k", Key("release", ".pub"), package_});
  EXPECT_EQ(result.exitStatus, 1);
  EXPECT_EQ(result.err, "fwpkg: " + package_ + ": signature does not verify: no signature entry (fwinstall logs "
                        "\"Unable to verify package signature: no signature entry\")\n");
}

TEST_F(SigningTest, SignWritesBesideOrOverThePackageAndReplacesAnOldSignature) {
  const std::string original = ReadFile(package_);
  const std::string copy = scratch_.Path("ud-signed.pkg");
  // With -o the input has to stay byte for byte as it was, which the next check compares.
  ASSERT_EQ(RunFwpkg({"sign", "-k", Key("release", ".key"), "-o", copy, package_}).exitStatus, 0);
  EXPECT_EQ(ReadFile(package_), original);
  // Without -o the copy is signed in place, this time by the other key, so the release signature
  // has to give way.
  RunResult again = RunFwpkg({"sign", "-k", Key("other", ".key"), copy});
  ASSERT_EQ(again.exitStatus, 0) << again.err;
  EXPECT_NE(again.out.find("(replaced)"), std::string::npos) << again.out;
  EXPECT_EQ(RunFwpkg({"verify", "-k", Key("other", ".pub"), copy}).exitStatus, 0);
  // The old key no longer verifies the package, so the first signature was replaced and not kept
  // beside the new one.
  EXPECT_EQ(RunFwpkg({"verify", "-k", Key("release", ".pub"), copy}).exitStatus, 1);
  // Nothing left beside them.
  EXPECT_EQ(scratch_.Names(), (std::vector<std::string>{"other.key", "other.pub", "release.key", "release.pub",
                                                        "ud-signed.pkg", "ud.pkg"}));
}

TEST_F(SigningTest, SignRefusesNoKeyAndADamagedPackage) {
  RunResult noKey = RunFwpkg({"sign", package_});
  EXPECT_EQ(noKey.exitStatus, 2);
  // Cutting the file to 400 bytes leaves an entry incomplete, so the reader runs out of data. The
  // package is parsed before it is signed, and the reader's own message becomes the reason.
  WriteFile(package_, ReadFile(package_).substr(0, 400));
  RunResult damaged = RunFwpkg({"sign", "-k", Key("release", ".key"), package_});
  EXPECT_EQ(damaged.exitStatus, 1);
  EXPECT_EQ(damaged.err, "fwpkg: " + package_ + ": does not verify: Unable to read bytes\n");
}

// A key argument that is not a regular file is refused before anything is
// read, as the package argument is: a FIFO is not waited for, a directory
// not searched, and a good key beside it does not make the check pass.
TEST_F(SigningTest, KeysThatAreNotRegularFilesAreRefused) {
  // The package is signed first so that the release key alone would verify it; the failures below
  // can then come only from the other key argument.
  ASSERT_EQ(RunFwpkg({"sign", "-k", Key("release", ".key"), package_}).exitStatus, 0);
  const std::string fifo = scratch_.Path("fifo"), directory = scratch_.Path("keys");
  // Nothing ever writes to this FIFO, so a command that opened it for reading would hang instead
  // of failing.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_EQ(mkdir(directory.c_str(), 0755), 0);
  // A usable key inside the directory makes the case strict: a loader that searched the directory
  // would find it and sign.
  WriteFile(directory + "/release.key", ReadFile(Key("release", ".key")));
  // The link's target is what counts, so a link to a FIFO is refused like the FIFO, while the link
  // to a key file at the end of the test is accepted.
  const std::string link = scratch_.Path("fifo-link");
  ASSERT_EQ(symlink(fifo.c_str(), link.c_str()), 0);
  for (const std::string& key : {fifo, directory, link}) {
    SCOPED_TRACE(key);
    const std::string signedBefore = ReadFile(package_);
    RunResult sign = RunFwpkg({"sign", "-k", key, package_});
    EXPECT_EQ(sign.exitStatus, 1);
    EXPECT_EQ(sign.err, "fwpkg: " + key + ": not a regular file\n");
    // Compared inside EXPECT_TRUE so that a mismatch does not print the bytes of both packages.
    EXPECT_TRUE(ReadFile(package_) == signedBefore);
    // The good key comes first, so the command has to look at all key arguments before it
    // verifies; the empty output below shows that no verdict was printed.
    RunResult verify = RunFwpkg({"verify", "-k", Key("release", ".pub"), "-k", key, package_});
    EXPECT_EQ(verify.exitStatus, 1);
    EXPECT_EQ(verify.out, "");
    EXPECT_EQ(verify.err, "fwpkg: " + key + ": not a regular file\n");
  }
  // A link to a key file is that file.
  const std::string keyLink = scratch_.Path("key-link");
  ASSERT_EQ(symlink(Key("release", ".pub").c_str(), keyLink.c_str()), 0);
  EXPECT_EQ(RunFwpkg({"verify", "-k", keyLink, package_}).exitStatus, 0);
}

// A missing key file, or the other half of the pair, is named with what
// to give instead.
TEST_F(SigningTest, AKeyFileThatIsMissingOrTheOtherHalfSaysWhatToGive) {
  // Signed beforehand, so that the verify cases fail for their key file and not for a lacking
  // signature.
  ASSERT_EQ(RunFwpkg({"sign", "-k", Key("release", ".key"), package_}).exitStatus, 0);
  const std::string noSignature = ": signature does not verify: no trusted key could be read (fwinstall logs "
                                  "\"Unable to verify package signature: no trusted key could be read\")\n";
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // The verify cases expect two messages, since verification goes on without the unusable file and
  // then finds no key. The sign cases expect one, because signing stops at the key.
  const Case cases[] = {
      {{"verify", "-k", Key("missing", ".pub"), package_},
       "fwpkg: " + Key("missing", ".pub") +
           ": no such key file; give a PEM public key (the NAME.pub that 'fwpkg keygen NAME' writes)\n"
           "fwpkg: " + package_ + noSignature},
      {{"verify", "-k", Key("other", ".key"), package_},
       "fwpkg: " + Key("other", ".key") + ": this is a private key; give its .pub (" + Key("other", ".pub") +
           ")\nfwpkg: " + package_ + noSignature},
      {{"sign", "-k", Key("missing", ".key"), package_},
       "fwpkg: " + Key("missing", ".key") +
           ": no such key file; give a private key (the NAME.key that 'fwpkg keygen NAME' writes) or a key's "
           "URI\n"},
      {{"sign", "-k", Key("release", ".pub"), package_},
       "fwpkg: " + Key("release", ".pub") + ": this is a public key; give its private key (" +
           Key("release", ".key") + ")\n"},
  };
  for (const Case& c : cases) {
    // The third argument is the key path in all of the cases, which makes it a fitting label.
    SCOPED_TRACE(c.args[2]);
    RunResult result = RunFwpkg(c.args);
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(result.err, c.err);
    EXPECT_EQ(result.out, "");
  }
}

TEST_F(SigningTest, InfoTellsTheSignerAndWhetherTheSignatureHolds) {
  RunResult unsignedInfo = RunFwpkg({"info", package_});
  // The line breaks on both sides make sure that this is the whole line and not part of a longer
  // one.
  EXPECT_NE(unsignedInfo.out.find("\nSignature: none\n"), std::string::npos) << unsignedInfo.out;
  ASSERT_EQ(RunFwpkg({"sign", "-k", Key("release", ".key"), package_}).exitStatus, 0);

  RunResult signedInfo = RunFwpkg({"info", package_});
  EXPECT_EQ(signedInfo.exitStatus, 0) << signedInfo.err;
  EXPECT_NE(signedInfo.out.find("\nSignature: signed by " + fingerprints_[0] +
                                " (ed25519), holds under that key; the manifest matches every entry; "
                                "no firmware version (version 0)\n"),
            std::string::npos)
      << signedInfo.out;

  // A forged entry, its digests made right again.
  std::string forged = ReadFile(package_);
  // Two headers, the outer one and that of the first entry, lie before the first entry's data.
  // Offset 2 in "first" is the 'r', 0x72, and flipping its lowest bit gives 0x73, so the entry
  // reads "fisst".
  forged[kHeaderSize * 2 + 2] ^= 1;
  // Without this the package would fail to parse and info would say that the signature was not
  // checked. With the digests mended, only the signed manifest still holds the old hash and gives
  // the change away.
  MendDigests(&forged);
  WriteFile(package_, forged);
  RunResult forgedInfo = RunFwpkg({"info", package_});
  // The fault that PrintSignatureLine returns turns the verdict to damaged, so info fails even
  // though the package parses.
  EXPECT_EQ(forgedInfo.exitStatus, 1);
  EXPECT_NE(forgedInfo.out.find("\nSignature: signed by " + fingerprints_[0] +
                                " (ed25519), does not hold: manifest mismatch: entry 0\nVerdict: damaged\n"),
            std::string::npos)
      << forgedInfo.out;
  EXPECT_EQ(forgedInfo.err, "fwpkg: " + package_ + ": damaged: signature: manifest mismatch: entry 0\n");
}

// The firmware version goes into the signed manifest, and sign, verify
// --key and info tell it; a new signature carries what its command line
// says, whatever the replaced one carried.
TEST_F(SigningTest, AVersionIsSignedAndShownEverywhere) {
  // The cases run one after another on the same package, each replacing the signature of the one
  // before. The last has no options and follows a signed version 0, so it also shows that "none"
  // and 0 are told apart and that no version is carried over.
  const struct {
    std::vector<std::string> options;
    std::string text;
  } cases[] = {
      {{"--version", "7"}, "firmware version 7"},
      {{"--version", "0x10", "--allow-downgrade"}, "firmware version 16, downgrade allowed"},
      {{"--allow-downgrade", "--version", "18446744073709551615"},
       "firmware version 18446744073709551615, downgrade allowed"},
      {{"--version", "0"}, "firmware version 0"},
      {{}, "no firmware version (version 0)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    RunResult signing = SignWith(c.options);
    ASSERT_EQ(signing.exitStatus, 0) << signing.err;
    // The firmware terms end the line behind " bytes, ", which is 8 characters long. Searching
    // from the right finds the last occurrence, so the output path earlier in the line cannot
    // mislead it.
    EXPECT_EQ(LastLine(signing.out).substr(LastLine(signing.out).rfind(" bytes, ") + 8), c.text);
    RunResult verify = RunFwpkg({"verify", "-k", Key("release", ".pub"), package_});
    // verify and info are read after each signing, so all three commands have to word the same
    // terms alike.
    EXPECT_EQ(FirstLine(verify.out), package_ + ": signed by trusted key " + fingerprints_[0] + ", " + c.text);
    RunResult info = RunFwpkg({"info", package_});
    EXPECT_NE(info.out.find("; the manifest matches every entry; " + c.text + "\n"), std::string::npos) << info.out;
  }
}

TEST_F(SigningTest, BadVersionOptionsAreUsageErrors) {
  // The numbers lie just outside the 64-bit range: -1 must not wrap around to the highest value,
  // and 18446744073709551616 is one above it.
  const struct {
    std::vector<std::string> options;
    std::string error;
  } cases[] = {
      {{"--allow-downgrade"}, "--allow-downgrade needs the version it installs (--version N)"},
      {{"--version", "seven"}, "invalid version 'seven' (0 to 18446744073709551615)"},
      {{"--version", "-1"}, "invalid version '-1' (0 to 18446744073709551615)"},
      {{"--version", "18446744073709551616"}, "invalid version '18446744073709551616' (0 to 18446744073709551615)"},
  };
  const std::string original = ReadFile(package_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    RunResult result = SignWith(c.options);
    EXPECT_EQ(result.exitStatus, 2);
    EXPECT_EQ(FirstLine(result.err), "fwpkg sign: " + c.error);
    // A usage error has to leave the package alone, although signing would have written over it.
    EXPECT_EQ(ReadFile(package_), original);
  }
}

// fwpkg build --sign: the eight entries and the signature entry after them.
TEST_F(SigningTest, BuildSignsWhatItBuilds) {
  const std::string root = scratch_.Path("rootfs");
  ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
  WriteFile(root + "/file", "content");
  // Later steps edit this list by position: 2 is the output path, 5 and 6 are --sign and its key.
  // New arguments therefore belong at the end.
  std::vector<std::string> args = {"build", "-o", scratch_.Path("ud-build.pkg"), "--rootfs", root, "--sign",
                                   Key("release", ".key")};
  const std::pair<const char*, std::string> inputs[] = {
      {"--kernel", testing::ZImage("kernel")},         {"--dtb-a", testing::DeviceTree("a")},
      {"--dtb-b", testing::DeviceTree("b")},           {"--treecheck", testing::ArmProgram()},
      {"--sqlite", testing::ArmLibrary()}};
  for (const auto& [option, content] : inputs) {
    // Skipping the two dashes turns "--dtb-a" into the file name "dtb-a.input".
    const std::string path = scratch_.Path(std::string(option + 2) + ".input");
    WriteFile(path, content);
    args.insert(args.end(), {option, path});
  }
  RunResult build = RunFwpkg(args);
  ASSERT_EQ(build.exitStatus, 0) << build.err;
  // Nine entries are the eight that build makes and the signature entry.
  EXPECT_NE(build.out.find(" bytes, 9 entries, padding "), std::string::npos) << build.out;
  EXPECT_NE(build.out.find("\nsigned by " + fingerprints_[0] + ", no firmware version (version 0)\n"),
            std::string::npos)
      << build.out;
  RunResult verify = RunFwpkg({"verify", "-k", Key("release", ".pub"), scratch_.Path("ud-build.pkg")});
  EXPECT_EQ(verify.exitStatus, 0) << verify.err;

  // With a version, and a version only with a signature.
  std::vector<std::string> versioned = args;
  // Works on a copy, so that args stays without a version for the steps below. The output path is
  // the same, so this build also replaces an existing package.
  versioned.insert(versioned.end(), {"--version", "12", "--allow-downgrade"});
  build = RunFwpkg(versioned);
  ASSERT_EQ(build.exitStatus, 0) << build.err;
  EXPECT_NE(build.out.find("\nsigned by " + fingerprints_[0] + ", firmware version 12, downgrade allowed\n"),
            std::string::npos)
      << build.out;
  verify = RunFwpkg({"verify", "-k", Key("release", ".pub"), scratch_.Path("ud-build.pkg")});
  EXPECT_EQ(FirstLine(verify.out), scratch_.Path("ud-build.pkg") + ": signed by trusted key " + fingerprints_[0] +
                                       ", firmware version 12, downgrade allowed");
  std::vector<std::string> unsignedVersion = args;
  // Removes positions 5 and 6. The output path at 2 lies before them and keeps its place, so the
  // next line still changes the right argument.
  unsignedVersion.erase(unsignedVersion.begin() + 5, unsignedVersion.begin() + 7);  // --sign KEY
  unsignedVersion[2] = scratch_.Path("ud-never.pkg");
  unsignedVersion.insert(unsignedVersion.end(), {"--version", "12"});
  RunResult noSignature = RunFwpkg(unsignedVersion);
  EXPECT_EQ(noSignature.exitStatus, 2);
  EXPECT_EQ(FirstLine(noSignature.err),
            "fwpkg build: a firmware version is carried only by a signed package (--sign PRIVATE)");
  // The new output name makes this check meaningful: the file can exist only if the refused
  // command wrote it.
  EXPECT_FALSE(Exists(scratch_.Path("ud-never.pkg")));

  // A key that cannot be loaded stops the build before it begins.
  args[2] = scratch_.Path("ud-never.pkg");
  // Position 6 is the key after --sign, still in place because only the copies were changed.
  args[6] = Key("missing", ".key");
  RunResult badKey = RunFwpkg(args);
  EXPECT_EQ(badKey.exitStatus, 1);
  // Compares just the start of the message; its full wording is checked in the test of missing key
  // files.
  EXPECT_EQ(badKey.err.rfind("fwpkg: " + Key("missing", ".key") + ": no such key file; ", 0), 0u);
  EXPECT_FALSE(Exists(scratch_.Path("ud-never.pkg")));
}

}  // namespace
}  // namespace norv::fwpkg
