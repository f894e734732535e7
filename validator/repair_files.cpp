// The repair of files: wrong or missing contents are rewritten from the
// database, wrong permission bits corrected.
#include <syslog.h>

#include <cerrno>

#include "utils/path_names.h"
#include "utils/permissions.h"
#include "utils/print_line.h"
#include "validator/database_schema.h"
#include "validator/decompress.h"
#include "validator/log.h"
#include "validator/owner_columns.h"
#include "validator/path_lookup.h"
#include "validator/permission_repair.h"
#include "validator/sql_text.h"
#include "validator/staging.h"
#include "validator/validator.h"

namespace norv::upgrader {

using internal::AnySelected;
using internal::PathLookup;
using internal::RowRead;
using internal::Selected;
using internal::StageResult;
using internal::WorkListPass;
using paths::DirectoryOf;
using utils::PrintLine;

namespace {

using Content = fsdb::FileContent;

bool OutOfSpace(int error) { return error == ENOSPC || error == EDQUOT; }

// What DecompressToFile found out, before the content loop's own lines.
void ReportWriteFailure(const std::string& path, const internal::WriteFailure& failure) {
  using Step = internal::WriteFailure::Step;
  if (failure.step == Step::kOpen) PrintLine("Unable to open \"", path, "\": Error ", failure.error);
  if (failure.step == Step::kDecode) log::Log(LOG_ERR, "ERROR Code: %d\n", failure.code);
}

void ReportFailedWrite(const std::string& path) {
  log::Log(LOG_DEBUG, "Failed to write  %s\n", path.c_str());
  PrintLine("Failed to write ", path);
}

// The content loop. Each content is decoded into a temporary and hashed on
// the way; only one whose digest is the database's joins the batch, and a
// batch is committed (synced, renamed into place) as a whole. A content that
// fails its digest never replaces anything: "Failed to verify " is printed
// as soon as that is known, the temporary goes and the old file stays. A
// file placed without its listed mode or owner (bits no check accepts, say)
// is handed to the permission loop, so that the run cannot end as if it had
// them.
class ContentRepair {
 public:
  ContentRepair(WorkListPass& pass, const std::string& prefix, const internal::ReadColumns& columns,
                bool debug, std::vector<std::string>& filePermissions,
                const internal::DirectoryLinks& directoryLinks)
      : pass_(pass), columns_(columns), debug_(debug), filePermissions_(filePermissions),
        directoryLinks_(directoryLinks), batch_(journal_) {
    // One sync records every directory the loop may stage into.
    std::vector<std::string> directories;
    for (size_t index = 0; index < pass_.Size(); ++index) {
      if (Selected(pass_.Item(index), prefix)) directories.push_back(DirectoryOf(pass_.Item(index)));
    }
    journal_.Expect(directories);
  }
  ~ContentRepair() { Commit(); }
  ContentRepair(const ContentRepair&) = delete;
  ContentRepair& operator=(const ContentRepair&) = delete;

  // Commits what is staged and ends the journal; false when the journal
  // stays behind.
  bool Finish() {
    Commit();
    return journal_.End();
  }

  // False when a lookup row has too few columns. Each item is marked
  // repaired once its batch is committed.
  bool Run(PathLookup& lookup, const std::string& prefix) {
    return internal::WalkListedRows(lookup, pass_, prefix, RowRead{*columns_.list},
                                    [this](size_t index, sqlite3_stmt* row) {
      // The same path listed twice, or a path below or above one staged, is
      // handled after the batch is in place.
      if (batch_.Meets(pass_.Item(index))) Commit();
      Stage(index, row);
      if (batch_.Full()) Commit();
      return false;
    });
  }

 private:
  // The blob is decoded while the statement still holds it.
  void Stage(size_t index, sqlite3_stmt* row) {
    const std::string& path = pass_.Item(index);
    if (directoryLinks_.StandsForListedDirectories(path)) {
      log::Log(LOG_ERR, "Unable to write %s: a link to listed directories stands there\n",
               path.c_str());
      ReportFailedWrite(path);
      return;
    }
    const utils::FileAttributes wanted =
        internal::RowAttributes(columns_, row, Content::kPerm, Content::kUid, Content::kGid);
    std::string sha1sum = internal::ColumnText(row, Content::kSha1sum);
    const void* blob = sqlite3_column_blob(row, Content::kBlob);
    int length = sqlite3_column_bytes(row, Content::kBlob);
    if (debug_) {
      log::Log(LOG_DEBUG, "Attempting to write %s with fileLength %d\n", path.c_str(), length);
    }
    internal::WriteFailure failure;
    auto decode = [&] {
      StageResult result = internal::DecompressToFile(path, wanted, blob, static_cast<uint32_t>(length),
                                                      sha1sum, debug_, batch_, decoder_, &failure);
      if (result == StageResult::kNotWritten) ReportWriteFailure(path, failure);
      return result;
    };
    StageResult result = decode();
    if (result == StageResult::kNotWritten && OutOfSpace(failure.error) && !batch_.Empty()) {
      // The staged files hold room that the old ones give back once they
      // are replaced: commit them, then try this file once more.
      Commit();
      result = decode();
    }
    if (result == StageResult::kNotWritten) ReportFailedWrite(path);
    if (result == StageResult::kNotVerified) PrintLine("Failed to verify ", path);
    if (result == StageResult::kStaged) staged_.push_back({index, wanted});
  }

  void Commit() {
    if (batch_.Empty()) return;
    std::vector<bool> placed = batch_.Commit();
    for (size_t entry = 0; entry < staged_.size(); ++entry) {
      size_t index = staged_[entry].index;
      const std::string& path = pass_.Item(index);
      if (!placed[entry]) {
        ReportFailedWrite(path);
        continue;
      }
      if (debug_) PrintLine("Replaced ", path);
      pass_.MarkRepaired(index);
      const utils::FileAttributes& wanted = staged_[entry].wanted;
      bool modeHolds = utils::VerifyMode(path, wanted, debug_);
      if (!utils::VerifyOwner(path, wanted.owner, debug_) || !modeHolds) {
        filePermissions_.push_back(path);
      }
    }
    staged_.clear();
  }

  struct Staged {
    size_t index;  // in the pass
    utils::FileAttributes wanted;
  };

  WorkListPass& pass_;
  const internal::ReadColumns columns_;
  bool debug_;
  std::vector<std::string>& filePermissions_;
  const internal::DirectoryLinks& directoryLinks_;
  // Declared before the batch: the batch's temporaries are gone by the time
  // the journal ends.
  internal::StagingJournal journal_;
  internal::StagingBatch batch_;
  internal::XzDecoder decoder_;  // one for all the loop's contents
  std::vector<Staged> staged_;  // each file in the batch
};

}  // namespace

bool Validator::RepairFiles(const std::string& prefix) {
  return ReplaceFiles(prefix) && RepairFilePermissions(prefix);
}

bool Validator::RepairFiles() {
  return RepairFiles(std::string());
}

bool Validator::ReplaceFiles(const std::string& prefix) {
  WorkListPass pass(filesToReplace);
  if (!AnySelected(pass, prefix)) return true;
  const internal::ReadColumns columns = internal::ColumnsToRead<Content>(database);
  PathLookup lookup(database, *columns.list);
  if (!lookup.Prepare(pass, prefix)) return false;
  ContentRepair repair(pass, prefix, columns, debug, filePermissions, directoryLinks);
  bool walked = repair.Run(lookup, prefix);
  if (!repair.Finish()) ++journalsKept;
  return walked;
}

bool Validator::RepairFilePermissions(const std::string& prefix) {
  using Row = fsdb::FilePermission;
  const internal::ReadColumns columns = internal::ColumnsToRead<Row>(database);
  return internal::RepairListedItems(database, filePermissions, prefix, RowRead{*columns.list},
                                     [this, &columns](const std::string& path, sqlite3_stmt* row) {
    const utils::FileAttributes wanted =
        internal::RowAttributes(columns, row, Row::kPerm, Row::kUid, Row::kGid);
    return internal::RepairItemPermissions(path, wanted, debug, "Repaired permissions on ",
                                           "Failed to repair permissions on ");
  });
}

}  // namespace norv::upgrader
