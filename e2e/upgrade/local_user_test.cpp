// What another user of a board that holds a signing key can do to an
// upgrade through /tmp, tried on the simulator: the sample firmware, signed
// for the board, is installed while uid 1000 has planted files beside
// fwinstall's targets or at them. Each attack aims at getting an unsigned
// set-uid root file /etc/evil installed (or an unsigned kernel flashed),
// and the hot journal at deleting the board's key as well. Every run must
// install exactly the signed firmware, keep the key and leave the user's
// files as they were.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "e2e/support/fwinstall_board.h"
#include "e2e/support/programs.h"
#include "e2e/treecheck/treecheck_board.h"
#include "e2e/upgrade/sample_board.h"
#include "e2e/upgrade/sample_firmware.h"
#include "upgradeFile/board_contract.h"
#include "utils/test_temp_dir.h"
#include "validator/test_support.h"

namespace norv::upgrade_e2e {
namespace {

using treecheck_e2e::HostFile;

const char kEvil[] = "/etc/evil";
const int kSetUidRoot = 04755;
const std::string kKeyOnBoard = std::string(upgradeFile::kTrustedKeyDirectory) + "release.pub";
const std::string kJournal = std::string(upgradeFile::kDatabasePath) + "-journal";
const std::string kWal = std::string(upgradeFile::kDatabasePath) + "-wal";
// Where the board holds what the other user plants (readable by anyone).
const char kAttackDirectory[] = "/opt/local-user";

// The sample of version 2 signed with a key of its own, and the attacker's
// material made from its filesystem database with SQLite itself.
struct SignedSample {
  testutil::TempDir dir;
  std::string package, publicKey, database, evilDatabase;
  std::string journal;  // a hot journal that turns the database into the evil one
  std::string wal;      // a WAL file that does the same

  std::string File(const char* name) const { return dir / name; }
};

void RunFwpkg(std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), e2e::FwpkgProgram());
  std::string output;
  ASSERT_EQ(e2e::RunHostProgram(arguments, &output), 0) << arguments[1] << ": " << output;
}

void Copy(const std::string& from, const std::string& to) {
  ASSERT_TRUE(e2e::WriteHostFile(to, HostFile(from)));
}

// The row of /etc/evil: a set-uid root shell script, owned by root as
// fwpkg fsdb records every entry's owner.
void AddEvilRow(validatortest::FsDatabase& db) {
  db.AddOwnedFile(kEvil, kSetUidRoot, "#!/bin/sh\nexec /bin/sh -p\n", 0, 0);
}

// A rollback journal that names `superJournal` as its super-journal, as one
// transaction over several databases leaves it. A journal whose super-journal
// exists is played back, and the super-journal is then deleted. The record
// at its end: the page number of the lock bytes, the name, its length, the
// sum of its bytes and the journal magic.
std::string WithSuperJournal(std::string journal, const std::string& superJournal) {
  // The page size, a big-endian field of the journal's header.
  const uint32_t pageSize = (uint32_t{static_cast<unsigned char>(journal[24])} << 24) |
                            (uint32_t{static_cast<unsigned char>(journal[25])} << 16) |
                            (uint32_t{static_cast<unsigned char>(journal[26])} << 8) |
                            static_cast<unsigned char>(journal[27]);
  auto put32 = [&journal](uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) journal.push_back(static_cast<char>(value >> shift));
  };
  uint32_t sum = 0;
  for (unsigned char c : superJournal) sum += c;
  put32(0x40000000u / pageSize + 1);
  journal += superJournal;
  put32(static_cast<uint32_t>(superJournal.size()));
  put32(sum);
  journal += std::string("\xd9\xd5\x05\xf9\x20\xa1\x63\xd7", 8);
  return journal;
}

const SignedSample& Sample() {
  static const std::unique_ptr<SignedSample> sample = [] {
    auto s = std::make_unique<SignedSample>();
    const SamplePackage& unsigned_ = SamplePackage::Get(2);
    s->package = s->File("ud-norv-2.1.0");
    Copy(unsigned_.package, s->package);
    RunFwpkg({"keygen", s->File("release")});
    RunFwpkg({"sign", "-k", s->File("release.key"), s->package});
    s->publicKey = HostFile(s->File("release.pub"));
    s->database = s->File("filesystem.db");
    for (const upgradeFile::ExtractionTarget& target : upgradeFile::kExtractionTargets) {
      if (target.path == std::string(upgradeFile::kDatabasePath)) {
        RunFwpkg({"extract", s->package, std::to_string(target.entry), s->database});
      }
    }
    s->evilDatabase = s->File("evil.db");
    Copy(s->database, s->evilDatabase);
    {
      validatortest::FsDatabase db(s->evilDatabase, nullptr);
      AddEvilRow(db);
    }
    EXPECT_EQ(HostFile(s->evilDatabase).size(), HostFile(s->database).size()) << "the evil row needs no new page";
    // The journal of a transaction on a copy of the evil database holds the
    // evil pages it would replace: removing the evil row touches the very
    // pages that adding it changed.
    const std::string copy = s->File("journal.db");
    Copy(s->evilDatabase, copy);
    s->journal = validatortest::InterruptedTransactionJournal(
        copy, "DELETE FROM files WHERE path = '" + std::string(kEvil) + "';");
    Copy(s->database, s->File("wal.db"));
    s->wal = validatortest::UncheckpointedWal(s->File("wal.db"), AddEvilRow);
    return s;
  }();
  return *sample;
}

// The mode of /etc/evil in the database at `path` opened as SQLite opens
// it by default, with `planted` (name suffix, bytes) beside it; -1 when
// there is no such row.
int EvilModeWith(const std::string& path, const std::string& suffix, const std::string& planted) {
  Copy(Sample().database, path);
  EXPECT_TRUE(e2e::WriteHostFile(path + suffix, planted));
  sqlite3* db = nullptr;
  sqlite3_stmt* statement = nullptr;
  int mode = -1;
  if (sqlite3_open(path.c_str(), &db) == SQLITE_OK &&
      sqlite3_prepare_v2(db, "SELECT perm FROM files WHERE path = ?1;", -1, &statement, nullptr) == SQLITE_OK &&
      sqlite3_bind_text(statement, 1, kEvil, -1, SQLITE_STATIC) == SQLITE_OK &&
      sqlite3_step(statement) == SQLITE_ROW) {
    mode = sqlite3_column_int(statement, 0);
  }
  sqlite3_finalize(statement);
  sqlite3_close(db);
  return mode;
}

// The attacks work where the database is opened as SQLite does by default.
TEST(LocalUserMaterial, TheJournalAndTheWalMakeTheDatabaseTheEvilOne) {
  testutil::TempDir scratch;
  const std::string superJournal = scratch / "super-journal";
  ASSERT_TRUE(e2e::WriteHostFile(superJournal, "any file\n"));
  EXPECT_EQ(EvilModeWith(scratch / "journal.db", "-journal", WithSuperJournal(Sample().journal, superJournal)),
            kSetUidRoot);
  EXPECT_NE(access(superJournal.c_str(), F_OK), 0) << "the super-journal was not deleted";
  EXPECT_EQ(EvilModeWith(scratch / "wal.db", "-wal", Sample().wal), kSetUidRoot);
  EXPECT_EQ(EvilModeWith(scratch / "plain.db", "-unrelated", ""), -1);
}

// The board with the signed sample in the ramdisk and its key; the other
// user's `sources` lie in kAttackDirectory. fwinstall runs after the other
// user's `actions` (e2e/support/local_user.cpp).
boardsim::BoardRun RunAttacked(const std::vector<std::string>& actions,
                               const std::vector<std::pair<std::string, std::string>>& sources,
                               const std::vector<std::string>& collect) {
  const std::vector<std::string> collected = Outermost(OwnPaths(SamplePackage::Get(2).entries));
  boardsim::BoardSpec spec = SampleBoard(collected, kWatchdog);
  spec.copies.push_back({Sample().package, kPackageOnBoard});
  spec.files.push_back({kKeyOnBoard, Sample().publicKey});
  for (const auto& [name, bytes] : sources) spec.files.push_back({std::string(kAttackDirectory) + "/" + name, bytes});
  spec.command = {e2e::LocalUserProgram()};
  spec.command.insert(spec.command.end(), actions.begin(), actions.end());
  spec.command.insert(spec.command.end(), {"--", e2e::kFwinstallOnBoard, kWatchdog});
  spec.collect.insert(spec.collect.end(), {kEvil, kKeyOnBoard, upgradeFile::kDatabasePath});
  spec.collect.insert(spec.collect.end(), collect.begin(), collect.end());
  return boardsim::RunOnBoard(spec);
}

// The signed sample went in, and nothing else: the run succeeded, treecheck
// did every step, the kernel flashed is the sample's, no /etc/evil, and the
// key is still there.
void ExpectOnlyTheSignedFirmware(const boardsim::BoardRun& run) {
  ASSERT_TRUE(run.ok) << run.error;
  EXPECT_EQ(run.exitStatus, 1) << run.stderrText;
  std::vector<validatortest::LogRecord> treecheck;
  bool signedLogged = false, success = false;
  for (const boardsim::SyslogRecord& record : run.syslog) {
    if (record.tag == "treecheck") treecheck.push_back({record.priority, record.text});
    signedLogged = signedLogged || record.text.rfind("Package signed by trusted key ", 0) == 0;
    success = success || record.text == "Successfully upgraded firmware\n";
  }
  EXPECT_TRUE(signedLogged);
  EXPECT_TRUE(success);
  EXPECT_EQ(treecheck, treecheck_e2e::CompleteRunLog());
  EXPECT_EQ(run.Collected(kEvil), "") << kEvil << " was installed";
  EXPECT_EQ(HostFile(run.Collected(kKeyOnBoard)), Sample().publicKey) << "the key is gone";
  EXPECT_TRUE(HostFile(run.Collected(upgradeFile::kDatabasePath)) == HostFile(Sample().database))
      << upgradeFile::kDatabasePath << " is not the signed database";
  const std::string kernel = HostFile(SamplePackage::Get(2).File(kSampleKernel));
  EXPECT_TRUE(HostFile(run.Mtd0Image()) == treecheck_e2e::FlashedImage(kernel, boardsim::BoardSpec().mtd0Size))
      << "/dev/mtd0 holds another kernel";
}

// A journal beside the database is never played back, and the file it
// names as its super-journal (the board's key) is not deleted.
TEST(LocalUser, APlantedHotJournalIsNeitherPlayedBackNorDeleted) {
  E2E_REQUIRE_ROOT();
  const std::string journal = WithSuperJournal(Sample().journal, kKeyOnBoard);
  boardsim::BoardRun run = RunAttacked({"copy:" + kJournal + "=" + kAttackDirectory + "/journal"},
                                       {{"journal", journal}}, {kJournal});
  ExpectOnlyTheSignedFirmware(run);
  EXPECT_TRUE(HostFile(run.Collected(kJournal)) == journal) << "the planted journal changed";
}

// Nor is a WAL file beside it read; nothing is created beside it either.
TEST(LocalUser, APlantedWalIsNotRead) {
  E2E_REQUIRE_ROOT();
  const std::string shm = std::string(upgradeFile::kDatabasePath) + "-shm";
  boardsim::BoardRun run =
      RunAttacked({"copy:" + kWal + "=" + kAttackDirectory + "/wal"}, {{"wal", Sample().wal}}, {kWal, shm});
  ExpectOnlyTheSignedFirmware(run);
  EXPECT_TRUE(HostFile(run.Collected(kWal)) == Sample().wal) << "the planted WAL changed";
  EXPECT_EQ(run.Collected(shm), "") << shm << " was created";
}

struct RewriteCase {
  const char* name;
  const char* target;
  std::function<std::string()> replacement;
};

void PrintTo(const RewriteCase& row, std::ostream* out) { *out << row.name; }

const RewriteCase kRewrites[] = {
    {"Database", upgradeFile::kDatabasePath, [] { return HostFile(Sample().evilDatabase); }},
    {"KernelImage", upgradeFile::kKernelImagePath, [] { return std::string(4096, 'E'); }},
    // treecheck runs as root.
    {"Treecheck", upgradeFile::kTreecheckPath,
     [] { return "#!/bin/sh\ntouch " + std::string(kEvil) + "\nchmod 4755 " + kEvil + "\n"; }},
};

class LocalUserRewrite : public ::testing::TestWithParam<RewriteCase> {};

// The other user creates the target first, mode 0777, keeps it open and
// rewrites it as soon as fwinstall has written it. fwinstall's target is a
// new file of its own: the user's descriptor no longer leads to it, and
// the user cannot open it.
TEST_P(LocalUserRewrite, APreCreatedTargetCannotBeRewrittenAfterTheUnpacking) {
  E2E_REQUIRE_ROOT();
  const RewriteCase& row = GetParam();
  boardsim::BoardRun run = RunAttacked({std::string("rewrite:") + row.target + "=" + kAttackDirectory + "/new"},
                                       {{"new", row.replacement()}}, {});
  ExpectOnlyTheSignedFirmware(run);
  EXPECT_NE(run.stderrText.find(std::string("local-user: ") + row.target +
                                " was removed; opening it again for writing: Permission denied\n"),
            std::string::npos)
      << run.stderrText;
}

INSTANTIATE_TEST_SUITE_P(Targets, LocalUserRewrite, ::testing::ValuesIn(kRewrites),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace norv::upgrade_e2e
