/*
 * Turns a listing of files into separate tasks, runs them one by one, and joins the results into a
 * SHA-1 and an xz stream for each file. PlanContent splits files by block size, RunContentTask
 * reads one task's range and fills its TaskResult, and AssembleContent takes the results of one
 * file in plan order. Each task opens its file anew and compares it with the listed identity, so
 * results made apart still belong to the same file state. The TaskScratch is overwritten by each
 * task and must serve one at a time.
 */
#include "fwpkg/content_tasks.h"

#include <errno.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "utils/hex_text.h"

namespace norv::fwpkg {

namespace {

constexpr size_t kDigestReadSize = 1 << 20;
// A finished task holds at least a stream header and index, or a digest.
constexpr uint64_t kSmallestWeight = 256;

std::string SystemFailure(const std::string& path, const char* what, int error) {
  return path + ": " + what + ": " + strerror(error);
}

std::string ChangedFailure(const std::string& path) {
  return path + ": changed while the database was being built";
}

// Device and inode tell a replaced file from the listed one; size and modification time tell one
// that was rewritten in place.
bool SameIdentity(const struct stat& st, const FileIdentity& identity) {
  return st.st_dev == identity.device && st.st_ino == identity.inode &&
         static_cast<uint64_t>(st.st_size) == identity.size &&
         static_cast<int64_t>(st.st_mtim.tv_sec) == identity.modifiedSeconds &&
         st.st_mtim.tv_nsec == identity.modifiedNanoseconds;
}

// The file, checked to be the one that was listed.
class SourceFile {
 public:
  ~SourceFile() {
    if (fd_ >= 0) close(fd_);
  }
  bool Open(const TreeFile& file, std::string* error) {
    // No access-time updates where the owner allows it.
    fd_ = open(file.sourcePath.c_str(), O_RDONLY | O_CLOEXEC | O_NOATIME);
    // O_NOATIME fails with EPERM for a caller who neither owns the file nor is privileged, so only
    // that error is worth a second try.
    if (fd_ < 0 && errno == EPERM) fd_ = open(file.sourcePath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) {
      *error = SystemFailure(file.sourcePath, "cannot open", errno);
      return false;
    }
    struct stat st;
    // Asks the open descriptor rather than the path, so the check covers the very file that will
    // be read.
    if (fstat(fd_, &st) != 0) {
      *error = SystemFailure(file.sourcePath, "cannot read", errno);
      return false;
    }
    if (!SameIdentity(st, file.identity)) {
      *error = ChangedFailure(file.sourcePath);
      return false;
    }
    return true;
  }
  // Reads up to `length` bytes at `offset`; *count tells how many there were.
  bool Read(const std::string& path, uint64_t offset, uint8_t* data, size_t length,
            size_t* count, std::string* error) {
    *count = 0;
    // pread may return fewer bytes than asked, so the loop goes on until the buffer is full or the
    // file ends. A short *count with a true result therefore means end of file.
    while (*count < length) {
      ssize_t n = pread(fd_, data + *count, length - *count, static_cast<off_t>(offset + *count));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        *error = SystemFailure(path, "cannot read", errno);
        return false;
      }
      if (n == 0) break;
      *count += static_cast<size_t>(n);
    }
    return true;
  }

 private:
  int fd_ = -1;
};

// ok_ keeps the first failure: later calls then skip the digest functions, which also keeps a null
// context away from them, and callers need to check only Finish. Copying is barred because both
// copies would free the same context.
class Sha1 {
 public:
  Sha1() : context_(EVP_MD_CTX_new()) {
    ok_ = context_ != nullptr && EVP_DigestInit_ex(context_, EVP_sha1(), nullptr) == 1;
  }
  ~Sha1() { EVP_MD_CTX_free(context_); }
  Sha1(const Sha1&) = delete;
  Sha1& operator=(const Sha1&) = delete;
  void Update(const uint8_t* data, size_t length) {
    ok_ = ok_ && EVP_DigestUpdate(context_, data, length) == 1;
  }
  bool Finish(std::string* hex) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    ok_ = ok_ && EVP_DigestFinal_ex(context_, digest, &length) == 1;
    if (ok_) *hex = upgrader::hex::HexText(digest, length);
    return ok_;
  }

 private:
  EVP_MD_CTX* context_;
  bool ok_;
};

bool DigestFile(const TreeFile& file, SourceFile* source, TaskScratch* scratch,
                std::string* sha1sum, std::string* error) {
  scratch->input.resize(kDigestReadSize);
  Sha1 digest;
  uint64_t offset = 0;
  for (;;) {
    size_t count = 0;
    if (!source->Read(file.sourcePath, offset, scratch->input.data(), scratch->input.size(),
                      &count, error)) {
      return false;
    }
    if (count == 0) break;
    digest.Update(scratch->input.data(), count);
    offset += count;
  }
  // The loop runs to the real end of the file, so one that shrank or grew after Open gives another
  // total and its digest is dropped.
  if (offset != file.identity.size) {
    *error = ChangedFailure(file.sourcePath);
    return false;
  }
  if (!digest.Finish(sha1sum)) {
    *error = file.sourcePath + ": SHA-1 computation failed";
    return false;
  }
  return true;
}

// Reads exactly the task's range; for a whole file also checks that nothing
// follows it.
bool ReadRange(const TreeFile& file, const ContentTask& task, SourceFile* source,
               TaskScratch* scratch, std::string* error) {
  bool whole = task.kind == ContentTask::Kind::kWholeFile;
  // A whole file is asked for one byte more than its length: a 100-byte file that has grown yields
  // 101, which fails the comparison below. An empty file has room for one byte and must yield 0.
  scratch->input.resize(static_cast<size_t>(task.length) + (whole ? 1 : 0));
  size_t count = 0;
  if (!source->Read(file.sourcePath, task.offset, scratch->input.data(), scratch->input.size(),
                    &count, error)) {
    return false;
  }
  if (count != task.length) {
    *error = ChangedFailure(file.sourcePath);
    return false;
  }
  return true;
}

}  // namespace

// Nothing here clears result->error, so the caller must pass a fresh result; an error still empty
// on return means success.
void RunContentTask(const TreeFile& file, const ContentTask& task, const XzSettings& settings,
                    TaskScratch* scratch, TaskResult* result) {
  SourceFile source;
  std::string& error = result->error;
  if (!source.Open(file, &error)) return;
  if (task.kind == ContentTask::Kind::kDigest) {
    DigestFile(file, &source, scratch, &result->sha1sum, &error);
    return;
  }
  if (!ReadRange(file, task, &source, scratch, &error)) return;
  const uint8_t* data = scratch->input.data();
  const lzma_allocator* allocator = scratch->encoderMemory.Allocator();
  size_t length = static_cast<size_t>(task.length);
  scratch->output.clear();
  if (task.kind == ContentTask::Kind::kWholeFile) {
    Sha1 digest;
    digest.Update(data, length);
    if (!digest.Finish(&result->sha1sum)) {
      error = file.sourcePath + ": SHA-1 computation failed";
      return;
    }
    if (!EncodeStream(settings, data, length, allocator, &scratch->output, &error)) return;
  } else if (!AppendBlock(settings, data, length, allocator, &scratch->output, &result->record,
                          &error)) {
    return;
  }
  result->bytes.assign(scratch->output.begin(), scratch->output.end());
}

// Room for one encoder of the preset's full size and a few small ones.
TaskScratch::TaskScratch(const XzSettings& settings)
    : encoderMemory(EncoderMemoryUsage(settings) + (32u << 20)) {}

std::vector<uint64_t> ContentPlan::Weights() const {
  std::vector<uint64_t> weights;
  weights.reserve(tasks.size());
  for (const ContentTask& task : tasks) {
    // A digest task's length is that of the whole file, but its result is only a short string, so
    // it gets the minimum weight.
    weights.push_back(task.kind == ContentTask::Kind::kDigest
                          ? kSmallestWeight
                          : std::max(task.length, kSmallestWeight));
  }
  return weights;
}

// With blockSize 100, files of 100 and 250 bytes give one whole-file task, then a digest task and
// blocks of 100, 100 and 50 bytes at offsets 0, 100 and 200; filesEnd is {1, 5}. An empty file
// still gets a task. blockSize must be above zero, or the offset would not advance.
ContentPlan PlanContent(const std::vector<TreeFile>& files, uint64_t blockSize) {
  ContentPlan plan;
  for (size_t index = 0; index < files.size(); ++index) {
    uint64_t size = files[index].identity.size;
    if (size <= blockSize) {
      plan.tasks.push_back({ContentTask::Kind::kWholeFile, index, 0, size});
    } else {
      plan.tasks.push_back({ContentTask::Kind::kDigest, index, 0, size});
      for (uint64_t offset = 0; offset < size; offset += blockSize) {
        plan.tasks.push_back(
            {ContentTask::Kind::kBlock, index, offset, std::min(blockSize, size - offset)});
      }
    }
    plan.filesEnd.push_back(plan.tasks.size());
  }
  return plan;
}

bool AssembleContent(std::vector<TaskResult>::iterator begin,
                     std::vector<TaskResult>::iterator end, std::string* sha1sum,
                     std::vector<uint8_t>* content, std::string* error) {
  for (auto result = begin; result != end; ++result) {
    if (!result->error.empty()) {
      *error = result->error;
      return false;
    }
  }
  *sha1sum = begin->sha1sum;
  // A file above one block has a digest and at least two blocks, so a single result is a whole
  // file whose bytes are already a complete stream.
  if (end - begin == 1) {
    content->swap(begin->bytes);
    return true;
  }
  content->clear();
  if (!AppendStreamHeader(content, error)) return false;
  std::vector<XzBlockRecord> records;
  for (auto block = begin + 1; block != end; ++block) {
    content->insert(content->end(), block->bytes.begin(), block->bytes.end());
    records.push_back(block->record);
    // clear() would keep the capacity; the swap frees each block once it is copied, which holds
    // down peak memory.
    std::vector<uint8_t>().swap(block->bytes);
  }
  return AppendStreamEnd(records, content, error);
}

}  // namespace norv::fwpkg
