// Signed packages on boards with and without keys in /etc/fwinstall/keys/:
// with a key, only a package signed for the board is unpacked, and every
// refusal is logged with its cause and leaves nothing written; without
// one, signed and unsigned packages install as they always did.
#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "boardsim/fs_util.h"
#include "e2e/fwinstall/fwinstall_fixture.h"
#include "e2e/support/programs.h"
#include "fwpkg/package_digests.h"
#include "upgradeFile/board_contract.h"
#include "upgradeFile/package_format.h"
#include "upgradeFile/trusted_keys.h"
#include "utils/path_names.h"

namespace norv::e2e::fwinstall_test {
namespace {

const char kPackage[] = "/tmp/ramdisk/udsigned";
const char kCandidate[] = "/tmp/ramdisk//udsigned";
const std::string kKeyDirectory = upgradeFile::kTrustedKeyDirectory;

// ---- Keys and signed packages, made once per test process ----------------

std::string ScratchPath(const std::string& name) {
  static const std::string directory = upgrader::paths::DirectoryOf(HostFile("scratch-probe", ""));
  return directory + "/" + name;
}

// fwpkg keygen's NAME.key and NAME.pub for the key NAME.
std::string KeyFile(const std::string& name, const char* extension) {
  static const bool made = [] {
    for (const auto& [name, type] : {std::pair<const char*, const char*>{"release", "ed25519"},
                                     {"other", "ed25519"},
                                     {"token", "ecdsa-p256"}}) {
      std::string output;
      EXPECT_EQ(RunHostProgram({FwpkgProgram(), "keygen", "-t", type, ScratchPath(name)}, &output), 0) << output;
    }
    return true;
  }();
  (void)made;
  return ScratchPath(name + extension);
}

std::string PublicKeyText(const std::string& name) {
  std::string text;
  EXPECT_TRUE(boardsim::ReadFile(KeyFile(name, ".pub"), text));
  return text;
}

std::string Fingerprint(const std::string& name) {
  upgradeFile::TrustedKeys keys;
  EXPECT_TRUE(keys.LoadFile(KeyFile(name, ".pub")));
  return keys.Keys().empty() ? "" : keys.Keys()[0].Fingerprint();
}

// `package` signed by fwpkg sign with the key NAME.
std::string Signed(const std::string& package, const std::string& keyName) {
  const std::string path = HostFile("to-sign-" + keyName, package);
  std::string output, bytes;
  EXPECT_EQ(RunHostProgram({FwpkgProgram(), "sign", "-k", KeyFile(keyName, ".key"), path}, &output), 0) << output;
  EXPECT_TRUE(boardsim::ReadFile(path, bytes));
  return bytes;
}

const std::string& SignedStandardPackage() {
  static const std::string bytes = Signed(BuildPackage(StandardEntries()), "release");
  return bytes;
}

// The entries of a package as they lie in it, header and data, up to where
// the outer header's total data length is met.
std::vector<std::string> RawEntries(const std::string& package) {
  std::vector<std::string> entries;
  const auto* bytes = reinterpret_cast<const unsigned char*>(package.data());
  const uint32_t total = upgradeFile::format::NumberAt(bytes, upgradeFile::format::outer::kTotalDataLength);
  uint64_t sum = 0;
  for (size_t at = fwpkg::kHeaderSize; at + fwpkg::kHeaderSize <= package.size() && (entries.empty() || sum < total);) {
    const uint32_t length = upgradeFile::format::NumberAt(bytes + at, upgradeFile::format::entry::kDataLength);
    entries.push_back(package.substr(at, fwpkg::kHeaderSize + length));
    at += fwpkg::kHeaderSize + length;
    sum += length;
  }
  return entries;
}

PackageEntries DataOf(const std::vector<std::string>& rawEntries) {
  PackageEntries data;
  for (const std::string& raw : rawEntries) data.push_back(raw.substr(fwpkg::kHeaderSize));
  return data;
}

// The outer header of `like` in front of `rawEntries`, its total data
// length and digest made to fit them.
std::string Assembled(const std::string& like, const std::vector<std::string>& rawEntries) {
  std::string package = like.substr(0, fwpkg::kHeaderSize);
  for (const std::string& raw : rawEntries) package += raw;
  auto* outer = reinterpret_cast<unsigned char*>(&package[0]);
  upgradeFile::format::PutNumberAt(outer, upgradeFile::format::outer::kTotalDataLength,
                                   static_cast<uint32_t>(TotalDataLength(DataOf(rawEntries))));
  fwpkg::MendDigests(outer, fwpkg::kHeaderSize);
  return package;
}

// ---- Runs ------------------------------------------------------------------

// A board whose key directory holds `keyFiles` (name and content); none
// means no directory at all.
boardsim::BoardRun RunWithKeys(const std::string& package,
                               const std::vector<std::pair<std::string, std::string>>& keyFiles,
                               const std::function<void(boardsim::BoardSpec&)>& setUp = nullptr) {
  boardsim::BoardSpec spec = FwinstallSpec();
  spec.copies.push_back({HostFile("package", package), kPackage});
  for (const auto& [name, content] : keyFiles) spec.files.push_back({kKeyDirectory + name, content});
  for (const char* target : kEntryTargets) spec.collect.push_back(target);
  if (setUp) setUp(spec);
  return boardsim::RunOnBoard(spec);
}

std::vector<std::pair<std::string, std::string>> ReleaseKey() { return {{"release.pub", PublicKeyText("release")}}; }

// A complete install of `package`: after "Trying to parse", the board logs
// `keyEvents` as it reads its keys and `signatureEvents` once the package
// parsed.
Expected SignedInstall(const std::string& package, const Events& keyEvents, const Events& signatureEvents) {
  Expected expected = CompleteInstall({LogEvent(3, std::string("Checking ") + kCandidate + "\n")}, kCandidate);
  Events install = InstallEvents(kCandidate);
  Events withSignature = Sequence({{install.front()}, keyEvents, signatureEvents});
  withSignature.insert(withSignature.end(), install.begin() + 1, install.end());
  expected.events = Sequence({PreparedEvents(), {LogEvent(3, std::string("Checking ") + kCandidate + "\n")},
                              withSignature, FinishEvents("wdprog")});
  expected.stdoutText = InstallStdout(DataOf(RawEntries(package)));
  expected.changes = InstallChanges(kPackage);
  return expected;
}

Events SignerEvent(const std::string& keyName) {
  return {LogEvent(6, "Package signed by trusted key " + Fingerprint(keyName) + "\n")};
}

// A run that parsed `package` and refused it: nothing unpacked, no
// hand-off, the package left where it was.
Expected Refused(const std::string& package, const std::string& cause, const Events& keyEvents = {}) {
  Expected expected = StoppedRun(Sequence({{LogEvent(3, std::string("Checking ") + kCandidate + "\n"),
                                            LogEvent(3, std::string("Trying to parse ") + kCandidate + "\n")},
                                           keyEvents,
                                           {LogEvent(3, "Unable to verify package signature: " + cause + "\n")}}));
  expected.stdoutText = JoinLines(ParseLines(DataOf(RawEntries(package))));
  return expected;
}

void ExpectNothingUnpacked(const boardsim::BoardRun& run) {
  for (const char* target : kEntryTargets) EXPECT_EQ(run.Collected(target), "") << target << " was written";
}

// ---- Boards with a key: what installs --------------------------------------

TEST(FwinstallSignature, ASignedPackageInstallsOnABoardWithItsKey) {
  E2E_REQUIRE_ROOT();
  const std::string& package = SignedStandardPackage();
  boardsim::BoardRun run = RunWithKeys(package, ReleaseKey());
  ExpectRun(run, SignedInstall(package, {}, SignerEvent("release")));
  const PackageEntries entries = DataOf(RawEntries(package));
  for (size_t i = 0; i < 6; ++i) {
    EXPECT_TRUE(CollectedContent(run, kEntryTargets[i]) == entries[kFirstInstalledEntry + i]) << kEntryTargets[i];
  }
}

// During a key change the board holds the old and the new key; a package
// signed with either installs. Here the new key is an ECDSA P-256 key, as a
// hardware token without Ed25519 holds.
TEST(FwinstallSignature, DuringAKeyChangeAPackageOfTheNewKeyInstalls) {
  E2E_REQUIRE_ROOT();
  const std::string package = Signed(BuildPackage(StandardEntries()), "token");
  boardsim::BoardRun run = RunWithKeys(package, {{"1-old.pub", PublicKeyText("release")},
                                                 {"2-new.pub", PublicKeyText("token")}});
  ExpectRun(run, SignedInstall(package, {}, SignerEvent("token")));
}

// A key file that cannot be used is named in the log and not trusted; the
// other keys still are.
TEST(FwinstallSignature, AnUnusableKeyFileIsLoggedAndTheOthersStillCount) {
  E2E_REQUIRE_ROOT();
  const std::string& package = SignedStandardPackage();
  const std::string garbage = "not a key\n";
  upgradeFile::TrustedKeys probe;
  probe.LoadFile(HostFile("garbage-key", garbage));
  ASSERT_EQ(probe.Failures().size(), 1u);
  boardsim::BoardRun run = RunWithKeys(package, {{"garbage.pub", garbage}, {"release.pub", PublicKeyText("release")}});
  ExpectRun(run, SignedInstall(package,
                               {LogEvent(3, "Unable to read trusted key " + kKeyDirectory + "garbage.pub: " +
                                                probe.Failures()[0].reason + "\n")},
                               SignerEvent("release")));
}

// ---- Boards with a key: what is refused -------------------------------------

struct RefusalCase {
  const char* name;
  // The package, from the signed standard package.
  std::function<std::string()> package;
  std::function<std::string()> cause;
};

void PrintTo(const RefusalCase& row, std::ostream* out) { *out << row.name; }

// The signed standard package with the byte at `offset` changed and every
// MD5 digest computed anew, as a forger would.
std::string Forged(size_t offset) {
  std::string package = SignedStandardPackage();
  package[offset] = static_cast<char>(package[offset] ^ 0x40);
  fwpkg::MendDigests(&package);
  return package;
}

size_t HeaderOffsetOf(size_t entry) { return EntryHeaderOffset(DataOf(RawEntries(SignedStandardPackage())), entry); }
size_t SignatureEntryOffset() { return HeaderOffsetOf(8); }

std::function<std::string()> Text(const std::string& cause) {
  return [cause] { return cause; };
}

std::function<std::string()> ForgedAt(std::function<size_t()> offset) {
  return [offset] { return Forged(offset()); };
}

std::function<std::string()> Rearranged(std::function<std::vector<std::string>(std::vector<std::string>)> change) {
  return [change] {
    const std::string& package = SignedStandardPackage();
    return Assembled(package, change(RawEntries(package)));
  };
}

const RefusalCase kRefusals[] = {
    {"Unsigned", [] { return BuildPackage(StandardEntries()); }, Text("no signature entry")},
    {"SignedByAnotherKey", [] { return Signed(BuildPackage(StandardEntries()), "other"); },
     [] { return "unknown key " + Fingerprint("other"); }},
    // Forged: one byte changed, every MD5 digest made right again.
    {"ForgedOuterHeaderText", ForgedAt([] { return size_t{10}; }), Text("manifest mismatch: outer header")},
    {"ForgedOuterHeaderUnreadBytes", ForgedAt([] { return size_t{100}; }), Text("manifest mismatch: outer header")},
    {"ForgedEntryHeader", ForgedAt([] { return HeaderOffsetOf(0) + 5; }), Text("manifest mismatch: entry 0")},
    {"ForgedTreecheck", ForgedAt([] { return HeaderOffsetOf(2) + fwpkg::kHeaderSize + 1000; }), Text("manifest mismatch: entry 2")},
    {"ForgedLastByteOfTheDatabase", ForgedAt([] { return SignatureEntryOffset() - 1; }),
     Text("manifest mismatch: entry 7")},
    {"ForgedSignatureEntryHeader", ForgedAt([] { return SignatureEntryOffset() + 6; }),
     Text("malformed signature entry: header fields set")},
    {"ForgedManifest", ForgedAt([] { return SignatureEntryOffset() + fwpkg::kHeaderSize + 200; }), Text("bad signature")},
    {"ForgedSignature", ForgedAt([] { return SignedStandardPackage().size() - 1; }), Text("bad signature")},
    // The entries rearranged, the outer total and digest made to fit.
    {"SignatureEntryMoved", Rearranged([](std::vector<std::string> raw) {
       std::rotate(raw.begin() + 3, raw.begin() + 8, raw.end());
       return raw;
     }),
     Text("signature entry is not the last entry")},
    {"SignatureEntryDuplicated", Rearranged([](std::vector<std::string> raw) {
       raw.push_back(raw.back());
       return raw;
     }),
     Text("more than one signature entry")},
    {"EntryAfterTheSignatureEntry", Rearranged([](std::vector<std::string> raw) {
       raw.push_back(raw[1]);
       return raw;
     }),
     Text("signature entry is not the last entry")},
    {"EntryAddedBeforeTheSignatureEntry", Rearranged([](std::vector<std::string> raw) {
       raw.insert(raw.end() - 1, raw[1]);
       return raw;
     }),
     Text("manifest mismatch: 8 entries signed, 9 in the package")},
    {"EntryLeftOut", Rearranged([](std::vector<std::string> raw) {
       raw.erase(raw.begin() + 1);
       return raw;
     }),
     Text("manifest mismatch: 8 entries signed, 7 in the package")},
    // The total data length no longer counts the signature entry: the board
    // reads the package as the unsigned one.
    {"TotalWithoutTheSignatureEntry", [] {
       const std::string& package = SignedStandardPackage();
       std::vector<std::string> raw = RawEntries(package);
       std::string shortened = Assembled(package, {raw.begin(), raw.end() - 1}) + raw.back();
       return shortened;
     },
     Text("no signature entry")},
};

class FwinstallSignatureRefusal : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(FwinstallSignatureRefusal, IsLoggedWithItsCauseAndNothingIsWritten) {
  E2E_REQUIRE_ROOT();
  const std::string package = GetParam().package();
  ASSERT_NE(package, SignedStandardPackage());
  boardsim::BoardRun run = RunWithKeys(package, ReleaseKey());
  ExpectRun(run, Refused(package, GetParam().cause()));
  ExpectNothingUnpacked(run);
}

INSTANTIATE_TEST_SUITE_P(Packages, FwinstallSignatureRefusal, ::testing::ValuesIn(kRefusals),
                         [](const auto& info) { return std::string(info.param.name); });

// Key files that are there and cannot be read trust nothing: the board is
// meant to check signatures, so no package installs. So it is with
// anything else where the key directory belongs: a file, a link that leads
// nowhere (the keys on a filesystem that is not there), a link to a file, a
// FIFO.
TEST(FwinstallSignature, WithOnlyUnusableKeyFilesNothingInstalls) {
  E2E_REQUIRE_ROOT();
  const std::string& package = SignedStandardPackage();
  const std::string keyPath = kKeyDirectory.substr(0, kKeyDirectory.size() - 1);
  const std::string fifoScript =
      "mkdir -p /etc/fwinstall && mkfifo " + keyPath + " && exec " + kFwinstallOnBoard + " " + kWatchdogOnBoard;
  const struct {
    const char* name;
    std::function<void(boardsim::BoardSpec&)> setUp;
    std::string failure;
    std::vector<std::string> extraChanges;
  } cases[] = {
      {"a directory as a key file",
       [](boardsim::BoardSpec& spec) { spec.directories.push_back(kKeyDirectory + "release.pub"); },
       kKeyDirectory + "release.pub: not a regular file", {}},
      {"a file", [&](boardsim::BoardSpec& spec) { spec.files.push_back({keyPath, PublicKeyText("release")}); },
       kKeyDirectory + ": Not a directory", {}},
      {"a dangling link", [&](boardsim::BoardSpec& spec) { spec.links.push_back({keyPath, "/data/keys"}); },
       kKeyDirectory + ": No such file or directory", {}},
      {"a link to a file",
       [&](boardsim::BoardSpec& spec) {
         spec.files.push_back({"/etc/fwinstall/release.pub", PublicKeyText("release")});
         spec.links.push_back({keyPath, "release.pub"});
       },
       kKeyDirectory + ": Not a directory", {}},
      {"a FIFO", [&](boardsim::BoardSpec& spec) { spec.command = {"/bin/sh", "-c", fifoScript}; },
       kKeyDirectory + ": Not a directory", {"A /etc/fwinstall", "A " + keyPath}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    boardsim::BoardRun run = RunWithKeys(package, {}, c.setUp);
    Expected expected = Refused(package, "no trusted key could be read",
                                {LogEvent(3, "Unable to read trusted key " + c.failure + "\n")});
    if (!c.extraChanges.empty()) {
      expected.events = Sequence({{CallEvent("sh", {"-c", fifoScript})}, expected.events});
      expected.changes.insert(expected.changes.end(), c.extraChanges.begin(), c.extraChanges.end());
    }
    ExpectRun(run, expected);
    ExpectNothingUnpacked(run);
  }
}

// The package changes after it verified, while entry 2 (25 MiB) is being
// written: the changed library entry is not installed, the board keeps its
// library, and nothing after it is unpacked or run.
TEST(FwinstallSignature, APackageChangedAfterVerificationIsNotInstalled) {
  E2E_REQUIRE_ROOT();
  PackageEntries entries = InstallableEntries(TreecheckStubBytes());
  entries[2] = PatternBytes(kUpgradeSizeThreshold, 2);
  const std::string package = Signed(BuildPackage(entries), "release");
  const uint64_t offset = EntryHeaderOffset(entries, 3) + fwpkg::kHeaderSize + 1000;
  const char kOldLibrary[] = "OLD SQLITE LIBRARY\n";
  boardsim::BoardRun run = RunWithKeys(package, ReleaseKey(), [&](boardsim::BoardSpec& spec) {
    spec.files.push_back({kEntryTargets[1], kOldLibrary});
    spec.command = {E2E_PACKAGE_REWRITER, "/tmp/treecheck", std::to_string(entries[2].size()), kPackage,
                    std::to_string(offset), "replace", "--", kFwinstallOnBoard, kWatchdogOnBoard};
  });
  ASSERT_TRUE(run.ok) << run.error;
  ASSERT_NE(run.stderrText.find("package-rewriter: in time\n"), std::string::npos) << run.stderrText;

  const PackageEntries signedEntries = DataOf(RawEntries(package));
  Expected expected = StoppedRun(Sequence(
      {{LogEvent(3, std::string("Checking ") + kCandidate + "\n")},
       {LogEvent(3, std::string("Trying to parse ") + kCandidate + "\n")},
       SignerEvent("release"),
       {LogEvent(7, "Unable to extract files: Internal file changed after verification\n")},
       ShellEvents("systemctl preset-all"),
       ShellEvents("systemctl mask user@example.com")}));
  expected.stdoutText = JoinLines(ParseLines(signedEntries)) + JoinLines(ExtractLines(signedEntries, 2));
  expected.changes.insert(expected.changes.end(), {std::string("M ") + kPackage, "A /tmp/treecheck"});
  ExpectRun(run, expected);
  EXPECT_EQ(CollectedContent(run, kEntryTargets[1]), kOldLibrary);
  for (size_t i = 2; i < 6; ++i) EXPECT_EQ(run.Collected(kEntryTargets[i]), "") << kEntryTargets[i];
}

// ---- Boards without a key -----------------------------------------------------

struct KeylessCase {
  const char* name;
  bool signedPackage;
  bool emptyKeyDirectory;
};

void PrintTo(const KeylessCase& row, std::ostream* out) { *out << row.name; }

const KeylessCase kKeyless[] = {
    {"SignedPackageNoKeyDirectory", true, false},
    {"SignedPackageEmptyKeyDirectory", true, true},
    {"UnsignedPackageEmptyKeyDirectory", false, true},
};

class FwinstallWithoutKeys : public ::testing::TestWithParam<KeylessCase> {};

// Exactly the run of an unsigned package: no message of its own, and the
// signature entry is one more entry that nothing unpacks.
TEST_P(FwinstallWithoutKeys, InstallsAsBefore) {
  E2E_REQUIRE_ROOT();
  const KeylessCase& row = GetParam();
  const std::string package = row.signedPackage ? SignedStandardPackage() : BuildPackage(StandardEntries());
  boardsim::BoardRun run = RunWithKeys(package, {}, [&](boardsim::BoardSpec& spec) {
    if (row.emptyKeyDirectory) spec.directories.push_back(kKeyDirectory);
  });
  ExpectRun(run, SignedInstall(package, {}, {}));
}

INSTANTIATE_TEST_SUITE_P(Boards, FwinstallWithoutKeys, ::testing::ValuesIn(kKeyless),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace norv::e2e::fwinstall_test
