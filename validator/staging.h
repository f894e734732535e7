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

// The most new content a batch holds before it is committed, from the free
// space of the filesystem it is staged on: a quarter of it, at least 16 MiB
// and at most 256 MiB. The staged content needs room beside the old files
// until the commit; larger batches cost fewer syncs.
uint64_t BatchByteLimit(uint64_t freeBytes);

// Staged files are committed in batches, with two syncs per filesystem and
// batch whatever the number of directories: one makes all the batch's data
// durable before any file is renamed into place, the other the renames.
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
  // True when `target` may have been staged in the batch: always for one
  // that was, and, as the batch keeps only 64-bit digests of its targets,
  // with a chance of 2^-64 for one that was not (which costs no more than
  // an early commit or a name passed over).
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
  void StartLimit(int fd);
  void SyncRenames();
  void CloseSyncDescriptors();
  // Notes the target and the directories above it, by their folded paths.
  void Remember(const std::string& target);
  // Whether `directory` is reached through a symbolic link. The answer for
  // the last directory asked is kept until the batch is committed: files of
  // one directory come one after the other, and nothing is renamed before.
  bool DirectoryThroughLink(const std::string& directory);

  StagingJournal& journal_;
  std::vector<Entry> entries_;
  std::unordered_set<uint64_t> targets_;  // digests of the targets, see Holds
  // For Meets, digests too: a chance match only commits the batch early.
  std::unordered_set<uint64_t> folded_;   // the targets, folded
  std::unordered_set<uint64_t> holders_;  // every directory above one, folded
  bool replacesLink_ = false;  // some target of the batch is a link now
  bool throughLink_ = false;   // some target's directory is reached through a link
  std::string lastDirectory_;  // see DirectoryThroughLink
  bool lastThroughLink_ = false;
  Current current_;
  uint64_t bytes_ = 0;
  uint64_t byteLimit_ = 0;
};

}  // namespace norv::upgrader::internal

#endif
