// Signed packages on boards with and without keys in /etc/fwinstall/keys/:
// with a key, only a package signed for the board is unpacked, never one
// older than the firmware version the board records, and every refusal is
// logged with its cause and leaves nothing written; without one, signed and
// unsigned packages install as they always did, whatever a record says.
#include <algorithm>
#include <cerrno>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/fwinstall/fwinstall_fixture.h"
#include "e2e/fwinstall/signed_packages.h"
#include "fwpkg/package_digests.h"
#include "upgradeFile/board_contract.h"
#include "upgradeFile/package_format.h"
#include "upgradeFile/trusted_keys.h"

namespace norv::e2e::fwinstall_test {
namespace {

const char kPackage[] = "/tmp/ramdisk/udsigned";
const char kCandidate[] = "/tmp/ramdisk//udsigned";
const std::string kKeyDirectory = upgradeFile::kTrustedKeyDirectory;
const std::string kRecord = upgradeFile::kInstalledVersionPath;

// ---- Signed packages --------------------------------------------------------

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
  spec.collect.push_back(kRecord);
  if (setUp) setUp(spec);
  return boardsim::RunOnBoard(spec);
}

std::vector<std::pair<std::string, std::string>> ReleaseKey() { return {{"release.pub", PublicKeyText("release")}}; }

// A complete install of `package`: after "Trying to parse", the board logs
// `keyEvents` as it reads its keys and `signatureEvents` once the package
// parsed; `recordChange` is the change of the installed-version record
// ("" none).
Expected SignedInstall(const std::string& package, const Events& keyEvents, const Events& signatureEvents,
                       const std::string& recordChange = "") {
  Expected expected = CompleteInstall({LogEvent(3, std::string("Checking ") + kCandidate + "\n")}, kCandidate);
  Events install = InstallEvents(kCandidate);
  Events withSignature = Sequence({{install.front()}, keyEvents, signatureEvents});
  withSignature.insert(withSignature.end(), install.begin() + 1, install.end());
  expected.events = Sequence({PreparedEvents(), {LogEvent(3, std::string("Checking ") + kCandidate + "\n")},
                              withSignature, FinishEvents("wdprog")});
  expected.stdoutText = InstallStdout(DataOf(RawEntries(package)));
  expected.changes = InstallChanges(kPackage);
  if (!recordChange.empty()) expected.changes.push_back(recordChange + " " + kRecord);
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
  // Signed without a version, it is version 0; no version was recorded yet.
  ExpectRun(run, SignedInstall(package, {}, SignerEvent("release"), "A"));
  EXPECT_EQ(CollectedContent(run, kRecord), "0\n");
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
  ExpectRun(run, SignedInstall(package, {}, SignerEvent("token"), "A"));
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
                               SignerEvent("release"), "A"));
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

// ---- Boards with a key: firmware versions -----------------------------------

// The standard package signed with the release key and `options`, once
// per test process for each set of options.
const std::string& VersionedPackage(const std::vector<std::string>& options) {
  static std::map<std::vector<std::string>, std::string> packages;
  auto found = packages.find(options);
  if (found == packages.end()) {
    found = packages.emplace(options, Signed(BuildPackage(StandardEntries()), "release", options)).first;
  }
  return found->second;
}

// A board with the release key whose record holds `record`.
boardsim::BoardRun RunWithRecord(const std::string& package, const std::string& record,
                                 const std::function<void(boardsim::BoardSpec&)>& setUp = nullptr) {
  return RunWithKeys(package, ReleaseKey(), [&](boardsim::BoardSpec& spec) {
    spec.files.push_back({kRecord, record});
    if (setUp) setUp(spec);
  });
}

struct VersionCase {
  const char* name;
  std::vector<std::string> signOptions;
  const char* record;  // null: no record
  Events afterSigner;  // logged after the signer
  const char* recordChange;  // "" none
  const char* recorded;  // the record after the run
};

void PrintTo(const VersionCase& row, std::ostream* out) { *out << row.name; }

const VersionCase kInstalledVersions[] = {
    {"NoRecordYet", {"--version", "6"}, nullptr, {}, "A", "6\n"},
    {"TheSameVersion", {"--version", "5"}, "5\n", {}, "", "5\n"},
    {"AHigherVersion", {"--version", "6"}, "5\n", {}, "M", "6\n"},
    {"TheHighestVersion", {"--version", "18446744073709551615"}, "18446744073709551614\n", {}, "M",
     "18446744073709551615\n"},
    {"NoVersionOverVersionZero", {}, "0\n", {}, "", "0\n"},
    {"ASignedDowngrade", {"--version", "4", "--allow-downgrade"}, "5\n",
     {LogEvent(4, "Installing older firmware version 4 over 5\n")}, "M", "4\n"},
};

class FwinstallInstalledVersion : public ::testing::TestWithParam<VersionCase> {};

// What installs over the recorded version, and what the board records once
// it logged its success.
TEST_P(FwinstallInstalledVersion, InstallsAndRecordsTheVersion) {
  E2E_REQUIRE_ROOT();
  const VersionCase& row = GetParam();
  const std::string& package = VersionedPackage(row.signOptions);
  boardsim::BoardRun run = row.record ? RunWithRecord(package, row.record) : RunWithKeys(package, ReleaseKey());
  ExpectRun(run, SignedInstall(package, {}, Sequence({SignerEvent("release"), row.afterSigner}), row.recordChange));
  EXPECT_EQ(CollectedContent(run, kRecord), row.recorded);
}

INSTANTIATE_TEST_SUITE_P(Versions, FwinstallInstalledVersion, ::testing::ValuesIn(kInstalledVersions),
                         [](const auto& info) { return std::string(info.param.name); });

// A replay of an older signed package: refused as a signature failure
// before anything is written; the record stays.
TEST(FwinstallInstalledVersion, AnOlderSignedPackageIsRefusedAndNothingIsWritten) {
  E2E_REQUIRE_ROOT();
  const struct {
    std::vector<std::string> signOptions;
    const char* record;
    std::string cause;
  } cases[] = {
      {{"--version", "4"}, "5\n", "version 4 is older than the installed version 5"},
      {{}, "1\n", "version 0 is older than the installed version 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cause);
    const std::string& package = VersionedPackage(c.signOptions);
    boardsim::BoardRun run = RunWithRecord(package, c.record);
    ExpectRun(run, Refused(package, c.cause));
    ExpectNothingUnpacked(run);
    EXPECT_EQ(CollectedContent(run, kRecord), c.record);
  }
}

// A board that cannot tell its version takes no package; each record it
// cannot read is logged with what it is.
TEST(FwinstallInstalledVersion, ARecordThatIsNoVersionRefusesEveryPackage) {
  E2E_REQUIRE_ROOT();
  const std::string& package = VersionedPackage({"--version", "6"});
  const std::string makeHuge = "truncate -s 4G " + kRecord + " && exec " + kFwinstallOnBoard + " " + kWatchdogOnBoard;
  const struct {
    const char* name;
    std::function<void(boardsim::BoardSpec&)> setUp;
    std::string what;
  } cases[] = {
      // To a record that would let the package in.
      {"a link", [](boardsim::BoardSpec& spec) {
         spec.files.push_back({"/etc/fwinstall/elsewhere", "3\n"});
         spec.links.push_back({kRecord, "elsewhere"});
       },
       "is a symbolic link"},
      {"a directory", [](boardsim::BoardSpec& spec) { spec.directories.push_back(kRecord); }, "is a directory"},
      {"empty", [](boardsim::BoardSpec& spec) { spec.files.push_back({kRecord, ""}); }, "is empty"},
      {"garbage", [](boardsim::BoardSpec& spec) { spec.files.push_back({kRecord, "version five\n"}); },
       "does not hold one decimal number and a line end"},
      // Sparse, made on the board just before fwinstall runs, and not
      // collected.
      {"4 GiB", [&](boardsim::BoardSpec& spec) {
         spec.files.push_back({kRecord, ""});
         spec.command = {"/bin/sh", "-c", makeHuge};
         spec.collect.pop_back();
       },
       "is 4294967296 bytes long, longer than any version"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    boardsim::BoardRun run = RunWithKeys(package, ReleaseKey(), c.setUp);
    Expected expected = Refused(package, "installed version " + kRecord + " " + c.what);
    if (std::string(c.name) == "4 GiB") {
      expected.events.insert(expected.events.begin(), ShellEvents(makeHuge, false)[0]);
      expected.changes.push_back("M " + kRecord);
    }
    ExpectRun(run, expected);
    ExpectNothingUnpacked(run);
  }
}

// The record cannot be written beside its name, or renamed into place, or
// its directory cannot be synced after the rename (the simulator's failed
// calls): the run says so after its success, and the record holds the old
// version or the new one, never a part; no staged record is left. The calls are counted back from the end of the run: the
// record's rename and the sync of its directory come just before the
// finish routine's sync, kill, removal and watchdog daemon.
TEST(FwinstallInstalledVersion, ARecordThatCannotBeWrittenIsReported) {
  E2E_REQUIRE_ROOT();
  const std::string& package = VersionedPackage({"--version", "6"});
  auto counting = [](boardsim::BoardSpec& spec) { spec.killProgram = kFwinstallOnBoard; };
  boardsim::BoardRun counted = RunWithRecord(package, "5\n", counting);
  ASSERT_EQ(counted.callCounts.size(), 1u);
  const uint64_t calls = counted.callCounts[0];
  const struct {
    uint64_t fromTheEnd;
    const char* call;
    std::string cause;
    const char* recorded;
  } cases[] = {
      {8, "open", "cannot create /etc/fwinstall/.installed-version.new: Input/output error", "5\n"},
      {7, "write", "cannot write /etc/fwinstall/.installed-version.new: Input/output error", "5\n"},
      {6, "fsync", "cannot write /etc/fwinstall/.installed-version.new: Input/output error", "5\n"},
      {5, "rename", "cannot rename /etc/fwinstall/.installed-version.new to " + kRecord + ": Input/output error",
       "5\n"},
      {4, "fsync", "cannot sync /etc/fwinstall: Input/output error", "6\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call);
    boardsim::BoardRun run = RunWithRecord(package, "5\n", [&](boardsim::BoardSpec& spec) {
      counting(spec);
      spec.failAtCall = calls - c.fromTheEnd;
      spec.failAtErrno = EIO;
    });
    ASSERT_EQ(run.failedCalls.size(), 1u);
    ASSERT_EQ(run.failedCalls[0].call.find(c.call), run.failedCalls[0].call.find_first_not_of('_'))
        << run.failedCalls[0].call;
    Expected expected = SignedInstall(package, {}, SignerEvent("release"), "M");
    auto success = std::find(expected.events.begin(), expected.events.end(),
                             LogEvent(7, "Successfully upgraded firmware\n"));
    ASSERT_NE(success, expected.events.end());
    expected.events.insert(success + 1, LogEvent(3, "Unable to record the installed version 6: " + c.cause + "\n"));
    if (std::string(c.recorded) == "5\n") expected.changes.pop_back();
    ExpectRun(run, expected);
    EXPECT_EQ(CollectedContent(run, kRecord), c.recorded);
    EXPECT_EQ(std::count(run.changes.begin(), run.changes.end(), "A /etc/fwinstall/.installed-version.new"), 0);
  }
}

// A run that installs but fails in treecheck logs no success and records
// nothing.
TEST(FwinstallInstalledVersion, AFailedRunLeavesTheRecord) {
  E2E_REQUIRE_ROOT();
  const std::string& package = VersionedPackage({"--version", "6"});
  boardsim::BoardRun run = RunWithRecord(package, "5\n", [](boardsim::BoardSpec& spec) {
    spec.files.push_back({"/etc/treecheck-stub-outcome", "exit 1"});
  });
  ASSERT_TRUE(run.ok) << run.error;
  const std::vector<std::string> texts = run.SyslogTexts();
  EXPECT_NE(std::find(texts.begin(), texts.end(), "Unable to update filesystem: treecheck failed with status 1\n"),
            texts.end());
  EXPECT_EQ(std::find(texts.begin(), texts.end(), "Successfully upgraded firmware\n"), texts.end());
  EXPECT_EQ(run.exitStatus, 0);
  EXPECT_EQ(CollectedContent(run, kRecord), "5\n");
  EXPECT_EQ(std::count_if(run.changes.begin(), run.changes.end(),
                          [](const std::string& change) { return change.find("/etc/fwinstall") != std::string::npos; }),
            0);
}

// ---- Boards without a key -----------------------------------------------------

struct KeylessCase {
  const char* name;
  bool signedPackage;
  bool emptyKeyDirectory;
  std::vector<std::string> signOptions;
  const char* record = nullptr;  // what the board's record holds, if anything: never read, never written
};

void PrintTo(const KeylessCase& row, std::ostream* out) { *out << row.name; }

const KeylessCase kKeyless[] = {
    {"SignedPackageNoKeyDirectory", true, false, {}},
    {"SignedPackageEmptyKeyDirectory", true, true, {}},
    {"UnsignedPackageEmptyKeyDirectory", false, true, {}},
    {"OlderPackageThanTheRecord", true, true, {"--version", "1"}, "9\n"},
    {"GarbageRecord", true, false, {"--version", "1"}, "garbage"},
};

class FwinstallWithoutKeys : public ::testing::TestWithParam<KeylessCase> {};

// Exactly the run of an unsigned package: no message of its own, and the
// signature entry is one more entry that nothing unpacks.
TEST_P(FwinstallWithoutKeys, InstallsAsBefore) {
  E2E_REQUIRE_ROOT();
  const KeylessCase& row = GetParam();
  const std::string package = row.signedPackage ? VersionedPackage(row.signOptions) : BuildPackage(StandardEntries());
  boardsim::BoardRun run = RunWithKeys(package, {}, [&](boardsim::BoardSpec& spec) {
    if (row.emptyKeyDirectory) spec.directories.push_back(kKeyDirectory);
    if (row.record) spec.files.push_back({kRecord, row.record});
  });
  ExpectRun(run, SignedInstall(package, {}, {}));
  EXPECT_EQ(CollectedContent(run, kRecord), row.record ? row.record : "");
}

INSTANTIATE_TEST_SUITE_P(Boards, FwinstallWithoutKeys, ::testing::ValuesIn(kKeyless),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace norv::e2e::fwinstall_test
