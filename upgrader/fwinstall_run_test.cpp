#include "upgrader/fwinstall_run.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>

#include "fwpkg/package_builder.h"
#include "fwpkg/package_signer.h"
#include "fwpkg/signing_key.h"
#include "utils/test_files.h"
#include "utils/test_temp_dir.h"

namespace norv::upgrader::fwinstall {
namespace {

using Strings = std::vector<std::string>;
using testutil::ReadFile;
using testutil::TempDir;
using testutil::WriteFile;

// The records of a FakeBoard, one string per call.
std::string Log(int priority, const std::string& message) {
  return "log " + std::to_string(priority) + " " + message;
}
std::string Shell(const std::string& command) { return "sh " + command; }

Strings Concat(std::initializer_list<Strings> parts) {
  Strings all;
  for (const Strings& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

const char kProgram[] = "/usr/bin/fwinstall";
const char kWatchdog[] = "/tmp/wdprog";
// 170123 s since the epoch: the time stamp of stale packages is 170.
constexpr time_t kNow = 170123;

// A board that records what the run asks of it and answers as it is set up.
struct FakeBoard {
  std::optional<std::string> boardText = "30\n";  // none: the node cannot be read
  bool spaceMeasured = true;
  bool cleanupNeeded = false;
  bool cleanupRuns = true;
  bool enoughAfterCleanup = true;
  std::map<std::string, std::string> found;  // directory searched -> upgrade file there
  std::map<std::string, int> shellStatus;    // command -> status, 0 when not listed
  upgradeFile::TrustedKeys keys;
  std::string targetDirectory;  // where each entry is written, under its target's file name
  unsigned int failingEntry = 0;  // an entry whose target cannot be opened (0: none)
  uint64_t deviceTreePartitionSize = 1u << 20;
  bool readsBack = true;
  std::string varLogFailure;      // why /var/log could not be replaced ("" none)
  std::optional<uint64_t> installedVersion;  // the record; none: no record yet
  std::string unreadableRecord;              // else the cause why it cannot be told
  std::string recordNotWritten;              // else the cause why it cannot be written
  Strings calls;

  Platform Make();
};

class FakeCleanup : public cleanup::CleanupBase {
 public:
  FakeCleanup(FakeBoard& board, unsigned int spaceRequired)
      : CleanupBase(spaceRequired), board_(board) {}
  bool RequireCleanup(bool& needed) override {
    board_.calls.push_back("measure free space");
    if (board_.spaceMeasured) needed = board_.cleanupNeeded;
    return board_.spaceMeasured;
  }
  bool PerformCleanup(bool& enough) override {
    board_.calls.push_back("clean up");
    if (board_.cleanupRuns) enough = board_.enoughAfterCleanup;
    return board_.cleanupRuns;
  }

 private:
  FakeBoard& board_;
};

std::string Joined(const std::string& first, const Strings& argv) {
  std::string text = first;
  for (const std::string& argument : argv) text += " " + argument;
  return text;
}

std::string FileName(const std::string& path) { return path.substr(path.rfind('/') + 1); }

Platform FakeBoard::Make() {
  Platform platform;
  platform.log = [this](int priority, const std::string& message) {
    calls.push_back(Log(priority, message));
  };
  platform.shell = [this](const std::string& command) {
    calls.push_back(Shell(command));
    auto status = shellStatus.find(command);
    return status == shellStatus.end() ? 0 : status->second;
  };
  platform.runProgram = [this](const Strings& argv) {
    calls.push_back(Joined("run", argv));
    return 0;
  };
  platform.startProgram = [this](const Strings& argv) {
    calls.push_back(Joined("start", argv));
    return true;
  };
  platform.readSysfs = [this](const std::string& path, std::string& value) {
    calls.push_back("read " + path);
    if (boardText) value = *boardText;
    return boardText.has_value();
  };
  platform.now = [] { return kNow; };
  platform.sleep = [this](unsigned int seconds) { calls.push_back("sleep " + std::to_string(seconds)); };
  platform.sync = [this] { calls.push_back("sync"); };
  platform.removeFile = [this](const std::string& path) { calls.push_back("unlink " + path); };
  platform.removeStalePackages = [this](const std::string& directory, uint32_t timeStamp) {
    calls.push_back("remove stale packages " + directory + " " + std::to_string(timeStamp));
  };
  platform.makeCleanup = [this](unsigned int spaceRequired) {
    calls.push_back("cleanup for " + std::to_string(spaceRequired));
    return std::unique_ptr<cleanup::CleanupBase>(new FakeCleanup(*this, spaceRequired));
  };
  platform.findUpgradeFile = [this](const std::string& directory, std::string& path) {
    calls.push_back("search " + directory);
    auto file = found.find(directory);
    if (file != found.end()) path = file->second;
    return file != found.end();
  };
  platform.loadKeys = [this](const std::string& directory) {
    calls.push_back("keys " + directory);
    return keys;
  };
  platform.extract = [this](upgradeFile::UpgradeFile& package, const upgradeFile::ExtractionTarget& target) {
    calls.push_back("extract " + std::to_string(target.entry) + " " + target.path);
    const std::string directory =
        target.entry == failingEntry ? targetDirectory + "/missing" : targetDirectory;
    return package.ExtractFile(target.entry, directory + "/" + FileName(target.path), target.write);
  };
  platform.replaceLinkWithDirectory = [this](const std::string& path) {
    calls.push_back("replace link " + path);
    return varLogFailure;
  };
  platform.readInstalledVersion = [this](const std::string& path, upgradeFile::InstalledVersion* installed,
                                         std::string* cause) {
    calls.push_back("read version " + path);
    *cause = unreadableRecord;
    *installed = {installedVersion.has_value(), installedVersion.value_or(0)};
    return unreadableRecord.empty();
  };
  platform.writeInstalledVersion = [this](const std::string& path, uint64_t version, std::string* cause) {
    calls.push_back("write version " + std::to_string(version) + " " + path);
    *cause = recordNotWritten;
    return recordNotWritten.empty();
  };
  // The image is the one the fake unpacking wrote.
  platform.flash = utils::BoardFlashAccess();
  platform.flash.imageSize = [this](const std::string& image, uint64_t* size, std::string* err) {
    return utils::BoardFlashAccess().imageSize(targetDirectory + "/" + FileName(image), size, err);
  };
  platform.flash.partitionSize = [this](const std::string& device, uint64_t* size, std::string*) {
    calls.push_back("size " + device);
    *size = deviceTreePartitionSize;
    return true;
  };
  platform.flash.readBack = [this](const std::string& device, const std::string& image,
                                   std::string* err) {
    calls.push_back("read back " + device + " " + image);
    if (!readsBack) *err = "it differs";
    return readsBack;
  };
  return platform;
}

// ---- The calls of each part of a run ------------------------------------

Strings Finish(const std::string& watchdogPath, const std::string& killed) {
  Strings calls = {"sync"};
  if (!killed.empty()) calls.push_back("run pkill -9 -x -- " + killed);
  calls.push_back("unlink " + watchdogPath);
  calls.push_back(Shell("watchdog /dev/watchdog -T 5"));
  return calls;
}
Strings FinishWatchdog() { return Finish(kWatchdog, "wdprog"); }

Strings Gate() {
  return {Log(3, std::string("Upg: V0.0.1: Beginning upgrade ") + kProgram + "\n"),
          Shell("touch /etc/upgrade_started"), "read /sys/kernel/tarnix/board"};
}

// From the gate to the start of the watchdog program.
Strings Prepared() {
  return Concat({Gate(),
                 {Shell("touch /tmp/ramdisk/pelo-wait-during-startup"), "sleep 1", "sync",
                  Shell("pkill -SIGINT service-manager"), "remove stale packages /tmp/ 170",
                  std::string("start ") + kWatchdog, "cleanup for 26214400", "measure free space"}});
}

Strings Unpacked(const std::string& packagePath) {
  return {Log(3, "Trying to parse " + packagePath + "\n"),
          "keys /etc/fwinstall/keys/",
          "extract 2 /tmp/treecheck",
          "extract 3 /usr/lib/libsqlite3.so.0.8.6",
          "extract 4 /tmp/kernel_image",
          "extract 5 /tmp/kestraA_dtb_image",
          "extract 6 /tmp/kestraB_dtb_image",
          "extract 7 /tmp/filesystem.db"};
}

Strings HandOff(const std::string& packagePath) {
  return {"unlink " + packagePath,
          "sync",
          Shell("ln -rs /usr/lib/libsqlite3.so.0.8.6 /usr/lib/libsqlite3.so"),
          Shell("ln -rs /usr/lib/libsqlite3.so.0.8.6 /usr/lib/libsqlite3.so.0"),
          "replace link /var/log",
          Shell("/tmp/treecheck /tmp/kernel_image /tmp/filesystem.db")};
}

const char kFlashA[] = "nandwrite -p -m /dev/mtd1 /tmp/kestraA_dtb_image";

Strings Flash(const std::string& command = kFlashA) {
  return {"size /dev/mtd1", Shell("flash_erase /dev/mtd1 0 0"), Shell(command),
          "read back /dev/mtd1 " + command.substr(command.rfind(' ') + 1)};
}

Strings Services() {
  return {"sync", Shell("systemctl preset-all"), Shell("systemctl mask user@example.com")};
}

const std::string kSuccess = Log(7, "Successfully upgraded firmware\n");

// ---- Packages -------------------------------------------------------------

// Entry I holds "entry I".
std::string Package(size_t entries = 8) {
  fwpkg::PackageBuilder builder;
  for (size_t i = 0; i < entries; ++i) builder.AddEntry("entry " + std::to_string(i));
  return builder.Bytes();
}

class FwinstallRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(scratch.MakeDirectory("targets"));
    board.targetDirectory = scratch / "targets";
    packagePath = scratch / "udpackage";
    WriteFile(packagePath, Package());
  }

  // Finds the package in the ramdisk.
  void OfferPackage() { board.found[upgradeFile::kRamdiskDirectory] = packagePath; }

  int RunWith(const Strings& arguments) {
    std::vector<const char*> argv;
    for (const std::string& argument : arguments) argv.push_back(argument.c_str());
    argv.push_back(nullptr);
    // The reader's progress lines are not the run's.
    ::testing::internal::CaptureStdout();
    int status = fwinstall::Run(static_cast<int>(arguments.size()), argv.data(), board.Make());
    ::testing::internal::GetCapturedStdout();
    return status;
  }
  int RunWithWatchdog() { return RunWith({kProgram, kWatchdog}); }

  std::string Target(const char* name) const { return ReadFile(board.targetDirectory + "/" + name); }

  TempDir scratch;
  std::string packagePath;
  FakeBoard board;
};

TEST_F(FwinstallRunTest, CompleteRunOnEachBoard) {
  const struct {
    const char* boardText;
    const char* flashCommand;
  } cases[] = {{"30\n", kFlashA}, {"32\n", "nandwrite -p -m /dev/mtd1 /tmp/kestraB_dtb_image"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.boardText);
    board.calls.clear();
    board.boardText = c.boardText;
    OfferPackage();
    EXPECT_EQ(RunWithWatchdog(), 1);
    EXPECT_EQ(board.calls,
              Concat({Prepared(), {"search /tmp/ramdisk/"}, Unpacked(packagePath), HandOff(packagePath),
                      Flash(c.flashCommand), {Shell("rm /etc/upgrade_started")}, Services(), {kSuccess},
                      FinishWatchdog()}));
  }
  // Entries 2 to 7, each at its target.
  EXPECT_EQ(Target("treecheck"), "entry 2");
  EXPECT_EQ(Target("libsqlite3.so.0.8.6"), "entry 3");
  EXPECT_EQ(Target("kernel_image"), "entry 4");
  EXPECT_EQ(Target("kestraA_dtb_image"), "entry 5");
  EXPECT_EQ(Target("kestraB_dtb_image"), "entry 6");
  EXPECT_EQ(Target("filesystem.db"), "entry 7");
}

// Without an argument, only the finish routine runs, with an empty path.
TEST_F(FwinstallRunTest, WithoutAnArgument) {
  EXPECT_EQ(RunWith({kProgram}), 0);
  EXPECT_EQ(board.calls, Concat({{Gate()[0], Log(3, std::string(kProgram) + ": No watchdog provided\n")},
                                 Finish("", "")}));
  board.calls.clear();
  EXPECT_EQ(fwinstall::Run(0, nullptr, board.Make()), 0);
  EXPECT_EQ(board.calls, Concat({{Log(3, "Upg: V0.0.1: Beginning upgrade \n"),
                                  Log(3, ": No watchdog provided\n")},
                                 Finish("", "")}));
}

// The board-type gate stops before the start-up wait file, with an empty
// path for the finish routine: no watchdog program runs yet.
TEST_F(FwinstallRunTest, BoardTypeGate) {
  const struct {
    std::optional<std::string> text;
    std::string message;
  } cases[] = {
      {std::nullopt, ": Unable to read boardtype\n"},
      {"31\n", ": Read invalid board type 31\n"},
      {"\n", ": Read invalid board type 0\n"},
      {"-2", ": Read invalid board type -2\n"},
      {"0x1e", ": Read invalid board type 0\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    board.calls.clear();
    board.boardText = c.text;
    EXPECT_EQ(RunWithWatchdog(), 0);
    EXPECT_EQ(board.calls, Concat({Gate(), {Log(3, kProgram + c.message)}, Finish("", "")}));
  }
}

// The search that finds nothing.
Strings NotFound() {
  return {"search /tmp/ramdisk/", Log(3, "Did not find upgrade file in ramdisk\n"), "search /tmp/",
          Log(3, "Did not find upgrade file in tmp\n"), Log(3, "Unable to locate upgrade file\n")};
}

// The cleanup runs only when the free space was measured and is too small;
// when it cannot make room the run stops before the search.
TEST_F(FwinstallRunTest, SpaceCleanup) {
  const std::string running = Log(6, "Running cleanup to allow for upgrade\n");
  const Strings noRoom = {running, "clean up", Log(3, "Unable to sufficiently cleanup the OS\n")};
  const struct {
    const char* name;
    bool measured, needed, runs, enough;
    Strings calls;  // after "measure free space", up to the finish routine
  } cases[] = {
      {"not measured", false, true, true, true, NotFound()},
      {"room enough", true, false, true, true, NotFound()},
      {"cleanup makes room", true, true, true, true, Concat({{running, "clean up"}, NotFound()})},
      {"cleanup fails", true, true, false, true, noRoom},
      {"cleanup leaves too little", true, true, true, false, noRoom},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    board.calls.clear();
    board.spaceMeasured = c.measured;
    board.cleanupNeeded = c.needed;
    board.cleanupRuns = c.runs;
    board.enoughAfterCleanup = c.enough;
    EXPECT_EQ(RunWithWatchdog(), 0);
    EXPECT_EQ(board.calls, Concat({Prepared(), c.calls, FinishWatchdog()}));
  }
}

TEST_F(FwinstallRunTest, SearchOfBothDirectories) {
  EXPECT_EQ(RunWithWatchdog(), 0);
  EXPECT_EQ(board.calls, Concat({Prepared(), NotFound(), FinishWatchdog()}));

  board.calls.clear();
  board.found[upgradeFile::kTmpDirectory] = packagePath;
  EXPECT_EQ(RunWithWatchdog(), 1);
  EXPECT_EQ(Strings(board.calls.begin() + static_cast<long>(Prepared().size()),
                    board.calls.begin() + static_cast<long>(Prepared().size()) + 4),
            (Strings{"search /tmp/ramdisk/", Log(3, "Did not find upgrade file in ramdisk\n"), "search /tmp/",
                     Log(3, "Trying to parse " + packagePath + "\n")}));
}

// A package that does not parse, or is not signed for a board with keys,
// stops the run before anything is written.
TEST_F(FwinstallRunTest, PackagesThatAreNotUnpacked) {
  OfferPackage();
  std::string bytes = Package();
  bytes[200] = static_cast<char>(bytes[200] ^ 1);  // in entry 0's header
  WriteFile(packagePath, bytes);
  EXPECT_EQ(RunWithWatchdog(), 0);
  EXPECT_EQ(board.calls, Concat({Prepared(),
                                 {"search /tmp/ramdisk/", Log(3, "Trying to parse " + packagePath + "\n"),
                                  "keys /etc/fwinstall/keys/", Log(3, "Unable to parse file: Header MD5 check failed\n")},
                                 FinishWatchdog()}));

  // A key file that cannot be read makes a signature needed, and the
  // package has none.
  WriteFile(packagePath, Package());
  ASSERT_TRUE(scratch.WriteFile("garbage.pem", "not a key"));
  board.keys.LoadFile(scratch / "garbage.pem");
  ASSERT_EQ(board.keys.Failures().size(), 1u);
  board.calls.clear();
  EXPECT_EQ(RunWithWatchdog(), 0);
  const upgradeFile::KeyFileFailure& failure = board.keys.Failures()[0];
  EXPECT_EQ(board.calls,
            Concat({Prepared(),
                    {"search /tmp/ramdisk/", Log(3, "Trying to parse " + packagePath + "\n"), "keys /etc/fwinstall/keys/",
                     Log(3, "Unable to read trusted key " + failure.path + ": " + failure.reason + "\n"),
                     Log(3, "Unable to verify package signature: no trusted key could be read\n")},
                    FinishWatchdog()}));
  EXPECT_EQ(Target("treecheck"), "");
}

const std::string kReadVersion = "read version /etc/fwinstall/installed-version";

std::string WriteVersion(uint64_t version) {
  return "write version " + std::to_string(version) + " /etc/fwinstall/installed-version";
}

// The package signed with a key the board trusts; the key's fingerprint.
std::string SignForBoard(const std::string& packagePath, const fwpkg::FirmwareTerms& terms, FakeBoard* board) {
  fwpkg::SigningKey key;
  std::string error, pem;
  EXPECT_TRUE(key.Generate("ed25519", &error)) << error;
  EXPECT_TRUE(key.PublicPem(&pem, &error)) << error;
  fwpkg::SignReport report;
  EXPECT_TRUE(fwpkg::SignPackageFile(packagePath, packagePath, key, terms, &report, &error)) << error;
  upgradeFile::PublicKey publicKey;
  EXPECT_TRUE(upgradeFile::PublicKey::FromPem(pem, &publicKey, &error)) << error;
  board->keys = upgradeFile::TrustedKeys();
  board->keys.Add(publicKey);
  return report.fingerprint;
}

// A complete install on a board with a key: `checked` after the key
// directory is read, `recorded` after the success line.
Strings SignedInstall(const std::string& packagePath, const Strings& checked, const Strings& recorded) {
  Strings unpacked = Unpacked(packagePath);
  unpacked.insert(unpacked.begin() + 2, checked.begin(), checked.end());
  return Concat({Prepared(), {"search /tmp/ramdisk/"}, unpacked, HandOff(packagePath), Flash(),
                 {Shell("rm /etc/upgrade_started")}, Services(), {kSuccess}, recorded, FinishWatchdog()});
}

// A package signed without a version is version 0: on a board that has
// recorded no version yet it installs, and 0 is recorded.
TEST_F(FwinstallRunTest, PackageSignedForTheBoard) {
  const std::string signer = SignForBoard(packagePath, {}, &board);
  OfferPackage();
  EXPECT_EQ(RunWithWatchdog(), 1);
  EXPECT_EQ(board.calls, SignedInstall(packagePath,
                                       {kReadVersion, Log(6, "Package signed by trusted key " + signer + "\n")},
                                       {WriteVersion(0)}));
}

// On a board with a key, the package's signed version against the one the
// board records: older ones are refused before anything is written, a
// signed downgrade is logged, and a new version is recorded only after the
// success line.
TEST_F(FwinstallRunTest, FirmwareVersionsOnABoardWithAKey) {
  const struct {
    const char* name;
    fwpkg::FirmwareTerms terms;
    std::optional<uint64_t> installed;
    const char* refusal;  // the cause the run stops with, else null
    const char* downgrade;  // the downgrade warning, else null
    std::optional<uint64_t> recorded;
  } cases[] = {
      {"no record yet", {true, 5, false}, std::nullopt, nullptr, nullptr, 5},
      {"the same version", {true, 5, false}, 5, nullptr, nullptr, std::nullopt},
      {"a higher version", {true, 6, false}, 5, nullptr, nullptr, 6},
      {"an older version", {true, 4, false}, 5, "version 4 is older than the installed version 5", nullptr,
       std::nullopt},
      {"no version over version 1", {}, 1, "version 0 is older than the installed version 1", nullptr,
       std::nullopt},
      {"no version over version 0", {}, 0, nullptr, nullptr, std::nullopt},
      {"a signed downgrade", {true, 4, true}, 5, nullptr, "Installing older firmware version 4 over 5\n", 4},
      {"allowed to downgrade, not older", {true, 9, true}, 5, nullptr, nullptr, 9},
      {"the highest version over itself", {true, UINT64_MAX, false}, UINT64_MAX, nullptr, nullptr, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(packagePath, Package());
    const std::string signer = SignForBoard(packagePath, c.terms, &board);
    board.installedVersion = c.installed;
    board.calls.clear();
    OfferPackage();
    if (c.refusal) {
      EXPECT_EQ(RunWithWatchdog(), 0);
      EXPECT_EQ(board.calls,
                Concat({Prepared(),
                        {"search /tmp/ramdisk/", Log(3, "Trying to parse " + packagePath + "\n"),
                         "keys /etc/fwinstall/keys/", kReadVersion,
                         Log(3, std::string("Unable to verify package signature: ") + c.refusal + "\n")},
                        FinishWatchdog()}));
      continue;
    }
    Strings checked = {kReadVersion, Log(6, "Package signed by trusted key " + signer + "\n")};
    if (c.downgrade) checked.push_back(Log(4, c.downgrade));
    Strings recorded;
    if (c.recorded) recorded.push_back(WriteVersion(*c.recorded));
    EXPECT_EQ(RunWithWatchdog(), 1);
    EXPECT_EQ(board.calls, SignedInstall(packagePath, checked, recorded));
  }
}

// A record the board cannot read refuses every package, with its cause; a
// run that does not succeed records nothing; a record that cannot be
// written is logged after the success line.
TEST_F(FwinstallRunTest, TheVersionRecordOnFailures) {
  const std::string signer = SignForBoard(packagePath, {true, 5, false}, &board);
  OfferPackage();
  board.unreadableRecord = "installed version /etc/fwinstall/installed-version is empty";
  EXPECT_EQ(RunWithWatchdog(), 0);
  EXPECT_EQ(board.calls,
            Concat({Prepared(),
                    {"search /tmp/ramdisk/", Log(3, "Trying to parse " + packagePath + "\n"),
                     "keys /etc/fwinstall/keys/", kReadVersion,
                     Log(3, "Unable to verify package signature: installed version "
                            "/etc/fwinstall/installed-version is empty\n")},
                    FinishWatchdog()}));
  EXPECT_EQ(Target("treecheck"), "");

  board.unreadableRecord.clear();
  board.installedVersion = 4;
  board.shellStatus = {{"/tmp/treecheck /tmp/kernel_image /tmp/filesystem.db", 256}};
  board.calls.clear();
  EXPECT_EQ(RunWithWatchdog(), 0);
  EXPECT_EQ(std::count(board.calls.begin(), board.calls.end(), WriteVersion(5)), 0);
  const Strings ending = Concat({Services(), FinishWatchdog()});
  ASSERT_GE(board.calls.size(), ending.size());
  EXPECT_EQ(Strings(board.calls.end() - static_cast<long>(ending.size()), board.calls.end()), ending);

  board.shellStatus.clear();
  board.recordNotWritten = "cannot create /etc/fwinstall/.installed-version.new: Read-only file system";
  board.calls.clear();
  EXPECT_EQ(RunWithWatchdog(), 1);
  EXPECT_EQ(board.calls,
            SignedInstall(packagePath, {kReadVersion, Log(6, "Package signed by trusted key " + signer + "\n")},
                          {WriteVersion(5),
                           Log(3, "Unable to record the installed version 5: cannot create "
                                  "/etc/fwinstall/.installed-version.new: Read-only file system\n")}));
}

// An unpacking that fails leaves the package where it is, runs no part of
// the hand-off but configures the services, and is no success.
TEST_F(FwinstallRunTest, UnpackingThatFails) {
  OfferPackage();
  WriteFile(packagePath, Package(7));
  EXPECT_EQ(RunWithWatchdog(), 0);
  EXPECT_EQ(board.calls, Concat({Prepared(),
                                 {"search /tmp/ramdisk/", Log(3, "Trying to parse " + packagePath + "\n"),
                                  "keys /etc/fwinstall/keys/", Log(7, "Unable to extract files: Invalid offset\n")},
                                 Services(), FinishWatchdog()}));

  WriteFile(packagePath, Package());
  board.failingEntry = 4;
  board.calls.clear();
  EXPECT_EQ(RunWithWatchdog(), 0);
  Strings unpacked = Unpacked(packagePath);
  unpacked.resize(5);  // up to entry 4
  EXPECT_EQ(board.calls,
            Concat({Prepared(), {"search /tmp/ramdisk/"}, unpacked,
                    {Log(7, "Unable to extract files: Couldn't open extraction file " + board.targetDirectory +
                                "/missing/kernel_image: error: No such file or directory\n")},
                    Services(), FinishWatchdog()}));
  EXPECT_EQ(Target("libsqlite3.so.0.8.6"), "entry 3");
}

// The device tree is flashed whatever treecheck's outcome, each step only
// after the one before succeeded; the marker goes only when treecheck and
// the flash succeeded, and either failing fails the run: no success line,
// exit status 0.
TEST_F(FwinstallRunTest, TreecheckAndFlashOutcomes) {
  const std::string treecheck = "/tmp/treecheck /tmp/kernel_image /tmp/filesystem.db";
  const std::string erase = "flash_erase /dev/mtd1 0 0";
  const Strings flash = Flash();
  const std::string failed = "Unable to update device tree: ";
  const struct {
    const char* name;
    int treecheckStatus, eraseStatus, writeStatus;
    uint64_t partitionSize;
    bool readsBack;
    Strings flashCalls;  // then the marker removal on success, or the cause
    std::string cause;
  } cases[] = {
      {"all succeed", 0, 0, 0, 1u << 20, true, flash, ""},
      {"treecheck fails", 256, 0, 0, 1u << 20, true, flash, ""},
      {"the image does not fit", 0, 0, 0, 6, true, {flash[0]},
       "/tmp/kestraA_dtb_image is 7 bytes, more than the 6 bytes of /dev/mtd1"},
      {"the erase fails", 0, 256, 0, 1u << 20, true, {flash[0], flash[1]},
       "flash_erase failed with status 1"},
      {"the shell does not find flash_erase", 0, 127 << 8, 0, 1u << 20, true, {flash[0], flash[1]},
       "flash_erase could not be started"},
      {"the write fails", 0, 0, 256, 1u << 20, true, {flash[0], flash[1], flash[2]},
       "nandwrite failed with status 1"},
      {"the partition does not read back", 0, 0, 0, 1u << 20, false, flash, "it differs"},
      {"both fail", 256, 256, 0, 1u << 20, true, {flash[0], flash[1]},
       "flash_erase failed with status 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    board.calls.clear();
    board.shellStatus = {{treecheck, c.treecheckStatus}, {erase, c.eraseStatus}, {kFlashA, c.writeStatus}};
    board.deviceTreePartitionSize = c.partitionSize;
    board.readsBack = c.readsBack;
    OfferPackage();
    const bool installed = c.treecheckStatus == 0 && c.cause.empty();
    EXPECT_EQ(RunWithWatchdog(), installed ? 1 : 0);
    Strings treecheckLine;
    if (c.treecheckStatus != 0) treecheckLine = {Log(3, "Unable to update filesystem: treecheck failed with status 1\n")};
    Strings afterFlash;
    if (!c.cause.empty()) afterFlash = {Log(3, failed + c.cause + "\n")};
    if (installed) afterFlash = {Shell("rm /etc/upgrade_started")};
    Strings ending = Services();
    if (installed) ending.push_back(kSuccess);
    EXPECT_EQ(board.calls, Concat({Prepared(), {"search /tmp/ramdisk/"}, Unpacked(packagePath),
                                   HandOff(packagePath), treecheckLine, c.flashCalls, afterFlash,
                                   ending, FinishWatchdog()}));
  }
}

// A /var/log link that cannot be replaced is reported, and the run goes on.
TEST_F(FwinstallRunTest, VarLogThatCannotBeReplaced) {
  OfferPackage();
  board.varLogFailure = "cannot create the directory: Read-only file system";
  EXPECT_EQ(RunWithWatchdog(), 1);
  Strings handOff = HandOff(packagePath);
  handOff.insert(handOff.end() - 1, Log(3, "Unable to replace the link /var/log with a directory: cannot create "
                                           "the directory: Read-only file system\n"));
  EXPECT_EQ(board.calls, Concat({Prepared(), {"search /tmp/ramdisk/"}, Unpacked(packagePath), handOff, Flash(),
                                 {Shell("rm /etc/upgrade_started")}, Services(), {kSuccess}, FinishWatchdog()}));
}

// The finish routine kills the watchdog program by the name the path gives,
// deletes the path and starts the daemon, whatever the status.
TEST(FinishUpgradeTest, KillsByNameDeletesAndStartsTheDaemon) {
  const struct {
    const char* path;
    const char* killed;  // pkill's pattern, "" for none
  } cases[] = {
      {"", ""},
      {"/tmp/", ""},
      {"/tmp/wdprog", "wdprog"},
      {"/tmp/watchdog.helper-program", "watchdog\\.helper"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    FakeBoard board;
    EXPECT_EQ(FinishUpgrade(c.path, 7, board.Make()), 7);
    EXPECT_EQ(board.calls, Finish(c.path, c.killed));
  }
}

}  // namespace
}  // namespace norv::upgrader::fwinstall
