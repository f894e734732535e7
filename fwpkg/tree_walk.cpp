#include "fwpkg/tree_walk.h"

#include <dirent.h>
#include <errno.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "fwpkg/mode_text.h"
#include "utils/links.h"
#include "validator/database_schema.h"

namespace norv::fwpkg {

namespace {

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
    errno = 0;
    struct dirent* entry = readdir(listing);
    if (entry == nullptr) break;
    if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) continue;
    names->emplace_back(entry->d_name);
  }
  int readError = errno;
  closedir(listing);
  if (readError != 0) {
    *error = SystemFailure(directory, "cannot read directory", readError);
    return false;
  }
  std::sort(names->begin(), names->end());
  return true;
}

namespace {

bool ReadLinkTarget(const std::string& path, std::string* target, std::string* error) {
  if (upgrader::utils::ReadLinkTarget(path, *target)) return true;
  *error = SystemFailure(path, "cannot read link", errno);
  return false;
}

const char* SpecialTypeName(mode_t mode) {
  if (S_ISCHR(mode)) return "character device";
  if (S_ISBLK(mode)) return "block device";
  if (S_ISFIFO(mode)) return "FIFO";
  if (S_ISSOCK(mode)) return "socket";
  return "file of unknown type";
}

void NoteExtraModeBits(const std::string& sourcePath, mode_t mode, TreeListing* listing) {
  std::vector<std::string> bits;
  if (mode & S_ISUID) bits.push_back("setuid");
  if (mode & S_ISGID) bits.push_back("setgid");
  if (mode & S_ISVTX) bits.push_back("sticky");
  if (bits.empty()) return;
  std::string names = bits[0];
  for (size_t i = 1; i < bits.size(); ++i) names += (i + 1 == bits.size() ? " and " : ", ") + bits[i];
  listing->notices.push_back("warning: " + sourcePath + ": " + names +
                             (bits.size() == 1 ? " bit" : " bits") +
                             " not stored: the board gets mode " + OctalMode(mode & 0777) +
                             " (perm holds only the nine permission bits)");
}

// The database keeps no owner: the board creates every entry as root.
void NoteOwner(const std::string& sourcePath, const struct stat& st, TreeListing* listing) {
  if (st.st_uid == 0 && st.st_gid == 0) return;
  listing->notices.push_back("warning: " + sourcePath + ": owned by " + std::to_string(st.st_uid) +
                             ":" + std::to_string(st.st_gid) +
                             ", stored without an owner (the board creates it as root)");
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

 private:
  bool Entry(const std::string& sourcePath, const std::string& storedPath) {
    struct stat st;
    if (lstat(sourcePath.c_str(), &st) != 0) {
      *error_ = SystemFailure(sourcePath, "cannot stat", errno);
      return false;
    }
    uint32_t perm = st.st_mode & 0777;
    bool stored = S_ISDIR(st.st_mode) || S_ISREG(st.st_mode) || S_ISLNK(st.st_mode);
    if (stored) NoteOwner(sourcePath, st, listing_);
    if (S_ISDIR(st.st_mode)) {
      NoteExtraModeBits(sourcePath, st.st_mode, listing_);
      listing_->directories.push_back(TreeDirectory{storedPath, perm});
      return Directory(sourcePath, storedPath);
    }
    if (S_ISREG(st.st_mode)) return File(sourcePath, storedPath, st);
    if (S_ISLNK(st.st_mode)) {
      TreeLink link{storedPath, std::string()};
      if (!ReadLinkTarget(sourcePath, &link.target, error_)) {
        return false;
      }
      listing_->links.push_back(std::move(link));
      return true;
    }
    listing_->notices.push_back("skipped " + sourcePath + ": " + SpecialTypeName(st.st_mode) +
                                " (the database holds only directories, files and links)");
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
    NoteExtraModeBits(sourcePath, st.st_mode, listing_);
    listing_->files.push_back(TreeFile{sourcePath, storedPath, st.st_mode & 0777u, IdentityOf(st)});
    listing_->contentBytes += size;
    return true;
  }

  TreeListing* listing_;
  std::string* error_;
};

std::string WithoutTrailingSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

}  // namespace

bool WalkTree(const std::string& root, const std::string& prefix, TreeListing* listing,
              std::string* error) {
  std::string source = WithoutTrailingSlashes(root);
  struct stat st;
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
  return walker.Directory(source, stored);
}

}  // namespace norv::fwpkg
