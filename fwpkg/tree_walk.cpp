/*
 * Turns a directory tree into a TreeListing. WalkTree checks the root and trims both paths so that
 * "/name" can be appended to either; Walker's Directory and Entry then call each other down the
 * tree, carrying the path to read and the path to store side by side. The first failure sets the
 * error text and ends the walk, which can leave the listing partly filled. Facts for the notices
 * gather in the Walker and become text only after a complete walk.
 */
#include "fwpkg/tree_walk.h"

#include <dirent.h>
#include <errno.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <utility>

#include "utils/links.h"
#include "validator/database_schema.h"

namespace norv::fwpkg {

namespace {

// Callers pass errno by value, so it is captured before the string building here can disturb it.
std::string SystemFailure(const std::string& path, const char* what, int error) {
  return path + ": " + what + ": " + strerror(error);
}

}  // namespace

bool SortedNames(const std::string& directory, std::vector<std::string>* names,
                 std::string* error) {
  DIR* listing = opendir(directory.c_str());
  if (listing == nullptr) {
    *error = SystemFailure(directory, "cannot read directory", errno);
    return false;
  }
  for (;;) {
    // readdir returns null both at the end and on failure, and only errno tells them apart, so it
    // is cleared before each call.
    errno = 0;
    struct dirent* entry = readdir(listing);
    if (entry == nullptr) break;
    if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) continue;
    names->emplace_back(entry->d_name);
  }
  // Saved now because closedir may set errno itself.
  int readError = errno;
  closedir(listing);
  if (readError != 0) {
    *error = SystemFailure(directory, "cannot read directory", readError);
    return false;
  }
  // Directory order is arbitrary; sorting by bytes, free of the locale, makes repeated walks
  // agree. The whole vector is sorted, so pass it in empty.
  std::sort(names->begin(), names->end());
  return true;
}

namespace {

bool ReadLinkTarget(const std::string& path, std::string* target, std::string* error) {
  if (upgrader::utils::ReadLinkTarget(path, *target)) return true;
  *error = SystemFailure(path, "cannot read link", errno);
  return false;
}

// The kinds of entry that cannot be stored, in the order of their lines.
struct SpecialKind {
  // The S_IFMT bits of st_mode, the same value that keys skipped_.
  mode_t type;
  const char* one;
  const char* many;
};
constexpr SpecialKind kSpecialKinds[] = {
    {S_IFCHR, "character device", "character devices"},
    {S_IFBLK, "block device", "block devices"},
    {S_IFIFO, "FIFO", "FIFOs"},
    {S_IFSOCK, "socket", "sockets"},
};

// A summary line names this many paths and counts the rest.
constexpr size_t kNamedPaths = 3;

// "ROOT/a, ROOT/b, ROOT/c and 2 more".
std::string FirstPaths(const std::vector<std::string>& paths) {
  std::string text;
  for (size_t i = 0; i < paths.size() && i < kNamedPaths; ++i) text += (i == 0 ? "" : ", ") + paths[i];
  // Five paths give three names and "and 2 more"; three paths give no tail.
  if (paths.size() > kNamedPaths) text += " and " + std::to_string(paths.size() - kNamedPaths) + " more";
  return text;
}

std::string Counted(size_t count, const char* one, const char* many) {
  return std::to_string(count) + " " + (count == 1 ? one : many);
}

TreeOwner OwnerOf(const struct stat& st) {
  return TreeOwner{static_cast<uint32_t>(st.st_uid), static_cast<uint32_t>(st.st_gid)};
}

FileIdentity IdentityOf(const struct stat& st) {
  FileIdentity identity;
  identity.device = st.st_dev;
  identity.inode = st.st_ino;
  identity.size = static_cast<uint64_t>(st.st_size);
  identity.modifiedSeconds = static_cast<int64_t>(st.st_mtim.tv_sec);
  identity.modifiedNanoseconds = st.st_mtim.tv_nsec;
  return identity;
}

class Walker {
 public:
  Walker(TreeListing* listing, std::string* error) : listing_(listing), error_(error) {}

  bool Directory(const std::string& sourceDirectory, const std::string& storedDirectory) {
    std::vector<std::string> names;
    // The root "/" is passed as "", so that its entries are "/etc", not "//etc".
    if (!SortedNames(sourceDirectory.empty() ? "/" : sourceDirectory, &names, error_)) {
      return false;
    }
    for (const std::string& name : names) {
      if (!Entry(sourceDirectory + "/" + name, storedDirectory + "/" + name)) return false;
    }
    return true;
  }

  // The summary lines of what the walk met.
  void Summarize() const {
    std::vector<std::string> linked;
    for (const auto& inode : inodes_) {
      // A file whose other names lie outside the tree has one path here and is left out, as
      // nothing is stored twice.
      if (inode.second.size() > 1) linked.insert(linked.end(), inode.second.begin(), inode.second.end());
    }
    // The groups come in device and inode order, so the paths are sorted again to name the first
    // ones by path.
    std::sort(linked.begin(), linked.end());
    if (!linked.empty()) {
      listing_->notices.push_back("stored " + Counted(linked.size(), "hard-linked file", "hard-linked files") +
                                  " as separate files (" + FirstPaths(linked) + ")");
    }
    if (!ownedByCaller_.empty()) {
      const std::string uid = std::to_string(caller_);
      listing_->notices.push_back(
          "recorded " + Counted(ownedByCaller_.size(), "entry", "entries") + " owned by uid " +
          uid + ", who runs fwpkg (" + FirstPaths(ownedByCaller_) + "): the board gives them to uid " +
          uid + "; make the tree as root, or under fakeroot, so that it holds the owners the " +
          "board is to have");
    }
    for (const SpecialKind& kind : kSpecialKinds) {
      auto found = skipped_.find(kind.type);
      if (found == skipped_.end()) continue;
      listing_->notices.push_back("skipped " + Counted(found->second.size(), kind.one, kind.many) +
                                  " (" + FirstPaths(found->second) +
                                  "): the database holds only directories, files and links");
    }
  }

 private:
  bool Entry(const std::string& sourcePath, const std::string& storedPath) {
    struct stat st;
    // lstat describes a link itself, so the walk records it and never descends through it.
    if (lstat(sourcePath.c_str(), &st) != 0) {
      *error_ = SystemFailure(sourcePath, "cannot stat", errno);
      return false;
    }
    uint32_t perm = st.st_mode & 07777;
    // A tree unpacked by an ordinary user carries that user as every owner,
    // which the board would take for the owner of /etc/shadow and the rest.
    const bool recorded = S_ISDIR(st.st_mode) || S_ISREG(st.st_mode) || S_ISLNK(st.st_mode);
    if (recorded && caller_ != 0 && st.st_uid == caller_) ownedByCaller_.push_back(sourcePath);
    if (S_ISDIR(st.st_mode)) {
      // Added before the descent, which puts a parent ahead of everything in it.
      listing_->directories.push_back(TreeDirectory{storedPath, perm, OwnerOf(st)});
      return Directory(sourcePath, storedPath);
    }
    if (S_ISREG(st.st_mode)) return File(sourcePath, storedPath, st);
    if (S_ISLNK(st.st_mode)) {
      TreeLink link{storedPath, std::string(), OwnerOf(st)};
      if (!ReadLinkTarget(sourcePath, &link.target, error_)) {
        return false;
      }
      listing_->links.push_back(std::move(link));
      return true;
    }
    // Special entries do not stop the walk; they surface as notices in Summarize.
    skipped_[st.st_mode & S_IFMT].push_back(sourcePath);
    return true;
  }

  bool File(const std::string& sourcePath, const std::string& storedPath, const struct stat& st) {
    uint64_t size = static_cast<uint64_t>(st.st_size);
    if (size > upgrader::fsdb::kLargestFileSize) {
      *error_ = sourcePath + ": " + std::to_string(size) +
                " bytes is too large: the board reads file sizes as 32-bit numbers "
                "(at most 4294967295 bytes)";
      return false;
    }
    // The link count filters out ordinary files. The key needs the device too, because inode
    // numbers repeat across filesystems.
    if (st.st_nlink > 1) inodes_[{st.st_dev, st.st_ino}].push_back(sourcePath);
    listing_->files.push_back(
        TreeFile{sourcePath, storedPath, st.st_mode & 07777u, OwnerOf(st), IdentityOf(st)});
    // Counted once per name: a 10 MiB file with two names in the tree adds 20 MiB.
    listing_->contentBytes += size;
    return true;
  }

  TreeListing* listing_;
  std::string* error_;
  // Root and fakeroot both give 0 here, which turns the owner check in Entry off.
  const uid_t caller_ = geteuid();
  std::vector<std::string> ownedByCaller_;  // when the caller is not root
  std::map<std::pair<dev_t, ino_t>, std::vector<std::string>> inodes_;  // of files with links
  std::map<mode_t, std::vector<std::string>> skipped_;                  // by file type
};

// A lone slash survives: "/srv/tree//" becomes "/srv/tree" and "//" becomes "/".
std::string WithoutTrailingSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

}  // namespace

bool WalkTree(const std::string& root, const std::string& prefix, TreeListing* listing,
              std::string* error) {
  std::string source = WithoutTrailingSlashes(root);
  struct stat st;
  // stat follows links, so the root may be a link to a directory, unlike the entries below it. An
  // empty root fails here, so an empty source later can only mean "/".
  if (stat(source.c_str(), &st) != 0) {
    *error = SystemFailure(root, "cannot open", errno);
    return false;
  }
  if (!S_ISDIR(st.st_mode)) {
    *error = root + ": not a directory";
    return false;
  }
  if (source == "/") source.clear();
  std::string stored = WithoutTrailingSlashes(prefix);
  if (stored == "/") stored.clear();
  Walker walker(listing, error);
  // Starting with Directory rather than Entry is what leaves the root without a row.
  if (!walker.Directory(source, stored)) return false;
  walker.Summarize();
  return true;
}

}  // namespace norv::fwpkg
