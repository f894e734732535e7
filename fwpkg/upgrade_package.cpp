#include "fwpkg/upgrade_package.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <vector>

#include "fwpkg/board_rules.h"
#include "fwpkg/package_signer.h"
#include "fwpkg/package_writer.h"
#include "fwpkg/progress_line.h"
#include "fwpkg/scratch_space.h"
#include "upgradeFile/board_contract.h"
#include "utils/io.h"

namespace norv::fwpkg {

namespace {

// Used to count the headers in the package size, so it has to agree with the entries that Run
// lists: manifest, padding, five input files and the database.
constexpr uint64_t kEntryCount = upgradeFile::EntriesNeeded();
// Upgrade files of this size or less are passed over by the board.
constexpr uint64_t kIgnoredPackageSize = upgradeFile::kMinimumUpgradeFileSize;

// An input file with the option that named it and the entry it becomes.
struct Input {
  const char* option;
  // Points into the caller's UpgradeInputs, which must outlive this object.
  const std::string* path;
  unsigned entry;
  // Stays 0 until Run has measured the file.
  uint64_t size = 0;
};

// Gives messages both the option and the path, such as "--kernel build/kernel.img".
std::string Named(const Input& input) { return std::string(input.option) + " " + *input.path; }

bool CheckContent(const Input& input, const ContentRules& rules, std::string* error) {
  return board::CheckEntry(input.entry, *input.path, Named(input), rules, error);
}

// Run calls this before anything else, so a mistyped directory fails before scratch files exist. A
// link to a directory passes, because stat follows it.
bool CheckRootfs(const std::string& rootfs, std::string* error) {
  struct stat st;
  if (stat(rootfs.c_str(), &st) != 0) {
    *error = "--rootfs " + rootfs + ": cannot open: " + strerror(errno);
    return false;
  }
  if (!S_ISDIR(st.st_mode)) {
    *error = "--rootfs " + rootfs + ": not a directory";
    return false;
  }
  return true;
}

bool FileSize(const std::string& path, uint64_t* size, std::string* error) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    *error = path + ": cannot read: " + strerror(errno);
    return false;
  }
  *size = static_cast<uint64_t>(st.st_size);
  return true;
}

std::string EntryLine(unsigned index, const std::string& name, uint64_t size, const std::string& detail) {
  return "entry " + std::to_string(index) + " " + name + ": " + std::to_string(size) +
         " bytes" + detail + "\n";
}

// The length of the text depends on `padding`, through its digits and through the choice of remark
// on entry 1. WriteSmallEntries therefore has to build the text again whenever the padding
// changes.
std::string ManifestText(const UpgradeInputs& inputs, const std::vector<Input>& files,
                         uint64_t databaseSize, uint64_t padding, const FsdbSummary& fsdb) {
  std::string text = "fwpkg build upgrade package\n";
  text += "entry 0 manifest: this text\n";
  text += EntryLine(1, "padding", padding,
                    padding ? " of zeros (the board ignores upgrade files of " +
                                  std::to_string(kIgnoredPackageSize) + " bytes or less)"
                            : " (the other entries are large enough)");
  for (const Input& input : files) {
    text += EntryLine(input.entry, board::EntryTargetName(input.entry), input.size,
                      " from " + *input.path);
  }
  const std::string database = board::EntryTargetName(board::DatabaseEntry());
  text += EntryLine(board::DatabaseEntry(), database, databaseSize, " built from " + inputs.rootfs);
  text += database + ": " + SummaryText(fsdb, inputs.fsdb.xz) + "\n";
  text += "path prefix: " + (inputs.fsdb.prefix.empty() ? "none" : inputs.fsdb.prefix) + "\n";
  return text;
}

bool WriteText(const std::string& path, const std::string& text, std::string* error) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  bool ok = fd >= 0 && upgrader::io::WriteAll(fd, text.data(), text.size());
  if (!ok) *error = path + ": cannot write: " + strerror(errno);
  // A write error may surface only at close, so its result counts too. The test of `ok` keeps an
  // earlier failure's message from being replaced.
  if (fd >= 0 && close(fd) != 0 && ok) {
    *error = path + ": cannot write: " + strerror(errno);
    ok = false;
  }
  return ok;
}

// Zeros without blocks behind them.
bool WritePadding(const std::string& path, uint64_t size, std::string* error) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  // O_TRUNC leaves the file empty, and extending it makes the whole length read as zeros. A size
  // of 0 gives an empty file, which still becomes entry 1.
  bool ok = fd >= 0 && ftruncate(fd, static_cast<off_t>(size)) == 0;
  if (!ok) *error = path + ": cannot write: " + strerror(errno);
  if (fd >= 0) close(fd);
  return ok;
}

class PackageAssembly {
 public:
  PackageAssembly(const UpgradeInputs& inputs, UpgradeReport* report)
      : inputs_(inputs),
        report_(report),
        files_{{"--treecheck", &inputs.treecheck, 2},
               {"--sqlite", &inputs.sqlite, 3},
               {"--kernel", &inputs.kernel, 4},
               {"--dtb-a", &inputs.dtbA, 5},
               {"--dtb-b", &inputs.dtbB, 6}} {}

  bool Run(const std::string& label, std::string* error) {
    if (!CheckRootfs(inputs_.rootfs, error)) return false;
    for (Input& input : files_) {
      if (!RegularFileSize(*input.path, Named(input), &input.size, error)) return false;
    }
    for (const Input& input : files_) {
      if (!CheckContent(input, inputs_.content, error)) return false;
    }
    for (const Input& input : files_) {
      const std::string warning = board::AnyArchWarning(input.entry, *input.path, Named(input), inputs_.content);
      if (!warning.empty()) std::fprintf(stderr, "%s: warning: %s\n", label.c_str(), warning.c_str());
    }
    std::string manifest, padding, database;
    if (!scratch_.Create(inputs_.output, error) || !scratch_.File("manifest", &manifest, error) ||
        !scratch_.File("padding", &padding, error) ||
        !scratch_.File("filesystem.db", &database, error)) {
      return false;
    }
    TreeListing listing;
    if (!ListTree(inputs_.rootfs, inputs_.fsdb, label, &listing, error)) return false;
    const std::string conflict = board::InstalledVersionConflict(listing);
    if (!conflict.empty()) {
      *error = "--rootfs " + inputs_.rootfs + ": the filesystem database " + conflict;
      return false;
    }
    if (!WriteFilesystemDatabase(listing, database, inputs_.fsdb, label, &report_->fsdb, error)) return false;
    uint64_t databaseSize = 0;
    if (!FileSize(database, &databaseSize, error)) return false;
    if (!WriteSmallEntries(manifest, padding, databaseSize, error)) return false;

    std::vector<FileEntry> entries = {Entry(manifest, "manifest"), Entry(padding, "padding")};
    for (const Input& input : files_) {
      entries.push_back(Entry(*input.path, board::EntryTargetName(input.entry)));
    }
    entries.push_back(Entry(database, board::EntryTargetName(board::DatabaseEntry())));
    report_->entries = entries.size();
    if (inputs_.signingKey) return WriteSigned(entries, error);
    ProgressLine progress(label + ": writing " + inputs_.output);
    return WritePackageFile(inputs_.output, inputs_.header, entries, error,
                            [&progress](uint64_t written, uint64_t size) {
                              progress.ShowBytes(written, size);
                            });
  }

 private:
  // Only the source path and the name are set; the other header fields keep their defaults.
  static FileEntry Entry(const std::string& path, const std::string& name) {
    FileEntry entry;
    entry.sourcePath = path;
    entry.fields.textA = name;
    return entry;
  }

  // The package is written unsigned into the scratch space and signed from
  // there to the output.
  bool WriteSigned(const std::vector<FileEntry>& entries, std::string* error) {
    std::string unsignedPackage;
    SignReport signing;
    if (!scratch_.File("unsigned", &unsignedPackage, error) ||
        !WritePackageFile(unsignedPackage, inputs_.header, entries, error) ||
        !SignPackageFile(unsignedPackage, inputs_.output, *inputs_.signingKey, inputs_.firmware, &signing,
                         error)) {
      return false;
    }
    report_->packageSize = signing.packageSize;
    report_->entries = signing.signedEntries + 1;
    report_->signer = signing.fingerprint;
    return true;
  }

  // The padding is whatever the package lacks; the manifest names the
  // padding, so its length is settled together with it. The padding only
  // grows from one round to the next, and the manifest with it.
  bool WriteSmallEntries(const std::string& manifestPath, const std::string& paddingPath,
                         uint64_t databaseSize, std::string* error) {
    // Everything except the manifest and padding contents: one header for each entry, one for the
    // package, the database and the input files.
    uint64_t content = kHeaderSize * (kEntryCount + 1) + databaseSize;
    for (const Input& input : files_) content += input.size;
    uint64_t padding = 0;
    std::string manifest;
    // Suppose the content is 20000000 bytes, the first manifest 900 and the limit 26214400. The
    // size is 20000900, so the padding becomes 6213501, one byte over the limit with the old
    // manifest. The new manifest names that padding and grows by 38 bytes, so the second round
    // finds 26214439 and stops. The subtraction cannot wrap, because it is reached only when the
    // size is at or below the limit.
    for (;;) {
      manifest = ManifestText(inputs_, files_, databaseSize, padding, report_->fsdb);
      uint64_t size = content + manifest.size() + padding;
      if (size > kIgnoredPackageSize) break;
      padding += kIgnoredPackageSize + 1 - size;
    }
    report_->padding = padding;
    report_->packageSize = content + manifest.size() + padding;
    // Both files are written from the last round, so the padding length that the manifest states
    // is the real one.
    return WriteText(manifestPath, manifest, error) && WritePadding(paddingPath, padding, error);
  }

  const UpgradeInputs& inputs_;
  UpgradeReport* report_;
  std::vector<Input> files_;
  ScratchSpace scratch_;
};

}  // namespace

// The report is cleared first, so after a failure it holds nothing from an earlier run, only what
// this one had filled in.
bool BuildUpgradePackage(const UpgradeInputs& inputs, const std::string& label,
                         UpgradeReport* report, std::string* error) {
  *report = UpgradeReport();
  PackageAssembly assembly(inputs, report);
  return assembly.Run(label, error);
}

}  // namespace norv::fwpkg
