// Replacing files durably: new content is written to a temporary beside the
// target and renamed over it only once it is complete, so that every file is
// at any moment either wholly old or wholly new.
#ifndef NORV_UPGRADER_VALIDATOR_STAGING_H
#define NORV_UPGRADER_VALIDATOR_STAGING_H

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

#include "utils/permissions.h"
#include "validator/staging_journal.h"

namespace norv::upgrader::internal {

// Staged files are committed in batches: one sync of their filesystem makes
// all their data durable, then they are renamed into place and their
// directories are synced. That costs a few journal commits per batch instead
// of one per file.
class StagingBatch {
 public:
  // The temporaries are named and recorded by `journal`, which must outlive
  // the batch.
  explicit StagingBatch(StagingJournal& journal) : journal_(journal) {}
  ~StagingBatch();  // removes what was staged but never committed
  StagingBatch(const StagingBatch&) = delete;
  StagingBatch& operator=(const StagingBatch&) = delete;

  // Creates a temporary for `target`, exclusively and under a name that no
  // file has and no other target of the batch has, and returns its
  // descriptor for writing, or -1 with errno set (EISDIR when the target is
  // a directory).
  int Begin(const std::string& target);
  // Gives the finished temporary its owner, then exactly its mode, and adds
  // it to the batch: each id the attributes record, and the replaced file's
  // (when the target is a regular file) for an id they do not. False, with
  // the temporary removed, when that fails.
  bool Finish(const utils::FileAttributes& wanted, uint64_t bytes);
  // Removes the temporary being written.
  void Abandon();

  bool Empty() const { return entries_.empty(); }
  bool Full() const;
  bool Holds(const std::string& target) const;
  // True when renaming what the batch holds into place may change what the
  // target's path names, or the other way round, so that the batch is to be
  // committed before the target is staged: the batch holds the target, or a
  // target below or above it by their paths' text; or it replaces a link
  // and the target's directory is reached through a link, or the other way
  // round. (A temporary staged through a link that a file of its batch
  // replaces could be neither renamed nor removed.)
  bool Meets(const std::string& target) const;

  // Makes the batch durable and moves every file into place. The result says,
  // in the order of staging, which targets now hold their new content
  // durably; the temporaries of the others are removed. A file renamed into
  // a directory whose sync then fails holds its new content but counts as
  // not placed, since the rename may not be on the disk. The batch is empty
  // afterwards.
  std::vector<bool> Commit();

 private:
  struct Entry {
    std::string target;
    std::string temporary;
    dev_t device = 0;
    int syncFd = -1;  // kept open for the first file of each filesystem
    bool failed = false;
  };
  struct Current {
    int fd = -1;
    std::string target;
    std::string temporary;
    bool replacesFile = false;
    bool replacesLink = false;
    bool throughLink = false;  // its directory is reached through a link
    uid_t owner = 0;
    gid_t group = 0;
  };

  void SyncFilesystems();
  void PlaceFiles();
  void SyncDirectories();
  void CloseSyncDescriptors();
  // Notes the target and the directories above it, by their folded paths.
  void Remember(const std::string& target);

  StagingJournal& journal_;
  std::vector<Entry> entries_;
  std::unordered_set<std::string> targets_;
  std::unordered_set<std::string> folded_;   // the targets, folded
  std::unordered_set<std::string> holders_;  // every directory above one, folded
  bool replacesLink_ = false;  // some target of the batch is a link now
  bool throughLink_ = false;   // some target's directory is reached through a link
  Current current_;
  uint64_t bytes_ = 0;
};

}  // namespace norv::upgrader::internal

#endif
