/*
 * Turns a directory tree into a database file in three stages: the tree is listed, its directory
 * and link rows are stored, then its files are compressed and stored. Compression runs on several
 * threads, but the calling thread alone writes to the database, taking files in listing order.
 * Workers and writer meet in a vector with one result slot per task, and a pool tells the writer
 * when slots are ready. The output is committed only after the database has been finished and
 * closed.
 */
#include "fwpkg/fsdb_builder.h"

#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>

#include "fwpkg/atomic_output.h"
#include "fwpkg/content_tasks.h"
#include "fwpkg/counted_text.h"
#include "fwpkg/fsdb_database.h"
#include "fwpkg/ordered_pool.h"
#include "fwpkg/progress_line.h"

namespace norv::fwpkg {

namespace {

// Compressed results waiting to be written may hold this much beyond what
// the workers need to keep busy.
constexpr uint64_t kResultBudget = 256u << 20;
// The longest the writer waits before it redraws the progress, so the line keeps moving while a
// large file is being compressed.
constexpr std::chrono::milliseconds kProgressInterval(200);

bool StoreTreeRows(const TreeListing& listing, FsdbWriter* db, std::string* error) {
  for (const TreeDirectory& directory : listing.directories) {
    if (!db->AddDirectory(directory, error)) return false;
  }
  for (const TreeLink& link : listing.links) {
    if (!db->AddLink(link, error)) return false;
  }
  return true;
}

// Compresses the files on `jobs` threads and stores them in listing order.
class ContentWriter {
 public:
  // results_ gets its full size here and is never resized, so each worker can write its own slot
  // while the writer reads others.
  ContentWriter(const TreeListing& listing, const FsdbOptions& options, const std::string& label)
      : listing_(listing),
        options_(options),
        plan_(PlanContent(listing.files, BlockSizeFor(options.xz))),
        results_(plan_.tasks.size()),
        progress_(label) {
    // One scratch per worker, indexed by the worker's number. Reserving first keeps the elements
    // from being moved as the vector grows.
    scratch_.reserve(options.jobs);
    for (unsigned i = 0; i < options.jobs; ++i) scratch_.emplace_back(options.xz);
  }

  bool Run(FsdbWriter* db, FsdbSummary* summary, std::string* error) {
    // The fixed part is widened by one block per thread. With 4 threads and blocks of 8 MiB, for
    // example, the budget is 256 + 32 = 288 MiB.
    uint64_t budget = kResultBudget + options_.jobs * BlockSizeFor(options_.xz);
    // The pool is local, so it is destroyed before the members its tasks write to.
    OrderedPool pool(plan_.Weights(), budget, options_.jobs,
                     [this](size_t task, unsigned worker) { RunTask(task, worker); });
    std::vector<uint8_t> content;
    std::string sha1sum;
    for (size_t file = 0; file < listing_.files.size(); ++file) {
      // If file 0 is one task and file 1 has a digest and three blocks, filesEnd is {1, 5}: file 1
      // waits for end 5 and owns tasks 1 to 4.
      size_t end = plan_.filesEnd[file];
      while (!pool.WaitUntilDone(end, kProgressInterval)) {
        ShowProgress(file);
      }
      auto first = results_.begin() + static_cast<ptrdiff_t>(plan_.FirstTask(file));
      auto last = results_.begin() + static_cast<ptrdiff_t>(end);
      if (!AssembleContent(first, last, &sha1sum, &content, error)) return false;
      if (!db->AddFile(listing_.files[file], sha1sum, content.data(), content.size(), error)) {
        return false;
      }
      summary->compressedBytes += content.size();
      // The slots are emptied before Consumed is called, so the memory is already released when
      // the pool learns that these results are used up.
      for (auto result = first; result != last; ++result) *result = TaskResult();
      pool.Consumed(end);
      ShowProgress(file + 1);
    }
    progress_.Clear();
    return true;
  }

 private:
  void ShowProgress(size_t filesDone) {
    if (!progress_.Enabled()) return;
    progress_.Show(FileAndByteCounts(filesDone, listing_.files.size(),
                                     bytesDone_.load(std::memory_order_relaxed),
                                     listing_.contentBytes));
  }

  void RunTask(size_t index, unsigned worker) {
    const ContentTask& task = plan_.tasks[index];
    RunContentTask(listing_.files[task.file], task, options_.xz, &scratch_[worker],
                   &results_[index]);
    // The digest task of a large file reads the same bytes as its block tasks; counting both would
    // show the file twice.
    if (task.kind != ContentTask::Kind::kDigest) {
      // Relaxed order is enough because the counter feeds only the progress display; results are
      // handed over through the pool.
      bytesDone_.fetch_add(task.length, std::memory_order_relaxed);
    }
  }

  const TreeListing& listing_;
  const FsdbOptions& options_;
  // results_ is sized from plan_ in the initializer list, so plan_ has to be declared before it.
  ContentPlan plan_;
  std::vector<TaskResult> results_;
  std::vector<TaskScratch> scratch_;
  std::atomic<uint64_t> bytesDone_{0};
  ProgressLine progress_;
};

}  // namespace

unsigned DefaultJobs() {
  cpu_set_t cpus;
  // The affinity mask respects a restriction of this process: pinned to 2 of 8 CPUs, it gets 2
  // jobs. If the mask cannot be read, the number of online CPUs is used, and 1 if that is unknown
  // too.
  if (sched_getaffinity(0, sizeof cpus, &cpus) == 0 && CPU_COUNT(&cpus) > 0) {
    return static_cast<unsigned>(CPU_COUNT(&cpus));
  }
  long online = sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<unsigned>(online) : 1;
}

bool WriteFilesystemDatabase(const TreeListing& listing, const std::string& outputPath,
                             const FsdbOptions& options, const std::string& label,
                             FsdbSummary* summary, std::string* error) {
  // A copy, so that 0 jobs can be replaced by a real number; ContentWriter holds a reference to it
  // and must not outlive it.
  FsdbOptions effective = options;
  if (effective.jobs == 0) effective.jobs = DefaultJobs();
  *summary = FsdbSummary();
  summary->directories = listing.directories.size();
  summary->files = listing.files.size();
  summary->links = listing.links.size();
  summary->contentBytes = listing.contentBytes;

  AtomicOutput output;
  if (!output.Open(outputPath, error)) return false;
  FsdbWriter db;
  // SQLite writes to the temporary path, while messages name the path the user gave. db is
  // declared after output, so on an early return the database is closed before output is
  // destroyed.
  if (!db.Open(output.TempPath(), outputPath, error)) return false;
  if (!StoreTreeRows(listing, &db, error)) return false;
  {
    // The block frees the results and encoder buffers before Finish builds the indexes.
    ContentWriter writer(listing, effective, label);
    if (!writer.Run(&db, summary, error)) return false;
  }
  // Finish must come first: it commits and closes the database, so Commit renames a complete file.
  return db.Finish(error) && output.Commit(error);
}

bool ListTree(const std::string& rootfs, const FsdbOptions& options, const std::string& label,
              TreeListing* listing, std::string* error) {
  if (!WalkTree(rootfs, options.prefix, listing, error)) return false;
  // Notices are printed only after a walk that succeeded; a failed one leaves just its error.
  for (const std::string& notice : listing->notices) {
    std::fprintf(stderr, "%s: %s\n", label.c_str(), notice.c_str());
  }
  return true;
}

bool BuildFilesystemDatabase(const std::string& rootfs, const std::string& outputPath,
                             const FsdbOptions& options, const std::string& label,
                             FsdbSummary* summary, std::string* error) {
  TreeListing listing;
  return ListTree(rootfs, options, label, &listing, error) &&
         WriteFilesystemDatabase(listing, outputPath, options, label, summary, error);
}

std::string SummaryText(const FsdbSummary& summary, const XzSettings& xz) {
  return Counted(summary.directories, "directory", "directories") + ", " +
         Counted(summary.files, "file", "files") + ", " + Counted(summary.links, "link", "links") +
         "; " + Counted(summary.contentBytes, "byte", "bytes") + " of content, " +
         Counted(summary.compressedBytes, "byte", "bytes") + " compressed (xz preset " +
         PresetName(xz) + ")";
}

}  // namespace norv::fwpkg
