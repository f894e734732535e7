// The work of turning the files of a listing into database contents: each
// file's SHA-1 and its xz stream. A file up to one block is one task; a
// larger file is one task per block plus one that reads it through for its
// digest, so that a large file spreads over several cores.
#ifndef NORV_FWPKG_CONTENT_TASKS_H
#define NORV_FWPKG_CONTENT_TASKS_H

#include <cstdint>
#include <string>
#include <vector>

#include "fwpkg/encoder_memory.h"
#include "fwpkg/tree_walk.h"
#include "fwpkg/xz_encoding.h"

namespace norv::fwpkg {

struct ContentTask {
  enum class Kind {
    kWholeFile,  // digest and complete stream of a file of one block or less
    kDigest,     // digest of a file of several blocks
    kBlock,      // one block of such a file
  };
  Kind kind = Kind::kWholeFile;
  size_t file = 0;  // index in the listing's files
  uint64_t offset = 0;
  uint64_t length = 0;
};

struct ContentPlan {
  std::vector<ContentTask> tasks;
  // The tasks of file k are [filesEnd[k - 1], filesEnd[k]), in that order.
  std::vector<size_t> filesEnd;

  size_t FirstTask(size_t file) const { return file == 0 ? 0 : filesEnd[file - 1]; }
  // What each task's result holds until the file is stored.
  std::vector<uint64_t> Weights() const;
};

ContentPlan PlanContent(const std::vector<TreeFile>& files, uint64_t blockSize);

struct TaskResult {
  std::string error;  // empty on success
  std::string sha1sum;
  std::vector<uint8_t> bytes;  // the stream (kWholeFile) or the block (kBlock)
  XzBlockRecord record;
};

// Buffers and encoder memory one worker reuses from task to task.
struct TaskScratch {
  explicit TaskScratch(const XzSettings& settings);
  std::vector<uint8_t> input;
  std::vector<uint8_t> output;
  EncoderMemory encoderMemory;
};

void RunContentTask(const TreeFile& file, const ContentTask& task, const XzSettings& settings,
                    TaskScratch* scratch, TaskResult* result);

// The digest and xz content of a file from the results of its tasks, in
// order; false with the first task's error when one failed.
bool AssembleContent(std::vector<TaskResult>::iterator begin,
                     std::vector<TaskResult>::iterator end, std::string* sha1sum,
                     std::vector<uint8_t>* content, std::string* error);

}  // namespace norv::fwpkg

#endif
