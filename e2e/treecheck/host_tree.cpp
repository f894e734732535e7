/*
 * Reads a real directory tree on the host into a flat list of entries, and turns such a list into
 * files, database rows or state strings. ListTree fills the list by recursion, parents before
 * their contents, and MakeTree relies on that order because it creates entries one after another.
 * AddTree and RowsOf walk the same list and build the same paths, one for the database under test
 * and one for the expected rows. The functions that touch the disk stop at the first failure and
 * return false with the error text, leaving what was already done in place.
 */
#include "e2e/treecheck/host_tree.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>

#include "boardsim/fs_util.h"
#include "e2e/support/host_files.h"
#include "e2e/treecheck/tree_state.h"

namespace norv::treecheck_e2e {

namespace {

// readlink adds no terminating zero, so the target is cut to the returned length. Linux keeps link
// targets below 4096 bytes, so the buffer holds a whole one.
bool ReadLink(const std::string& path, std::string& target) {
  std::string buffer(4096, '\0');
  ssize_t length = readlink(path.c_str(), buffer.data(), buffer.size());
  if (length < 0) return false;
  target.assign(buffer.data(), static_cast<size_t>(length));
  return true;
}

// Appends to `names`, which the caller passes in empty. readdir gives no fixed order; the sort
// makes two listings of the same tree comparable entry by entry.
bool SortedNames(const std::string& directory, std::vector<std::string>& names,
                 std::string& error) {
  DIR* listing = opendir(directory.c_str());
  if (listing == nullptr) {
    error = boardsim::ErrnoText(directory);
    return false;
  }
  while (dirent* entry = readdir(listing)) {
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
      names.push_back(entry->d_name);
    }
  }
  closedir(listing);
  std::sort(names.begin(), names.end());
  return true;
}

// `relative` is empty just for the root itself, which gets no entry. Below it, "Europe" and the
// name "Paris" give "Europe/Paris".
bool ListBelow(const std::string& root, const std::string& relative,
               std::vector<TreeEntry>& entries, std::string& error) {
  std::string directory = relative.empty() ? root : root + "/" + relative;
  std::vector<std::string> names;
  if (!SortedNames(directory, names, error)) return false;
  for (const std::string& name : names) {
    TreeEntry entry;
    entry.relative = relative.empty() ? name : relative + "/" + name;
    std::string path = root + "/" + entry.relative;
    struct stat status;
    // lstat describes a link itself. With stat, a link to a directory would be walked as a
    // directory, and a dangling link would end the listing with an error.
    if (lstat(path.c_str(), &status) != 0) {
      error = boardsim::ErrnoText(path);
      return false;
    }
    entry.perm = status.st_mode & 0777;
    if (S_ISDIR(status.st_mode)) {
      entry.kind = EntryKind::Directory;
      // The directory goes in before the recursion, which keeps parents ahead of their contents.
      entries.push_back(entry);
      if (!ListBelow(root, entry.relative, entries, error)) return false;
      continue;
    }
    if (S_ISLNK(status.st_mode)) {
      entry.kind = EntryKind::Link;
      if (!ReadLink(path, entry.target)) {
        error = boardsim::ErrnoText(path);
        return false;
      }
    } else if (S_ISREG(status.st_mode)) {
      entry.kind = EntryKind::File;
      if (!boardsim::ReadFile(path, entry.content)) {
        error = boardsim::ErrnoText(path);
        return false;
      }
    } else {
      error = path + ": not a directory, file or link";
      return false;
    }
    entries.push_back(std::move(entry));
  }
  return true;
}

}  // namespace

// Entries from an earlier call are dropped; after a failure the list holds the part read so far.
bool ListTree(const std::string& root, std::vector<TreeEntry>& entries, std::string& error) {
  entries.clear();
  return ListBelow(root, "", entries, error);
}

bool CopyTree(const std::string& from, const std::string& to, std::string& error) {
  std::error_code code;
  std::filesystem::copy(from, to,
                        std::filesystem::copy_options::recursive |
                            std::filesystem::copy_options::copy_symlinks,
                        code);
  if (code) {
    error = from + " -> " + to + ": " + code.message();
    return false;
  }
  // std::filesystem::copy leaves new directories with the default mode.
  std::vector<TreeEntry> entries;
  // The source is listed, not the copy, since it has the modes wanted. Only directories are
  // corrected here.
  if (!ListTree(from, entries, error)) return false;
  for (const TreeEntry& entry : entries) {
    if (entry.kind != EntryKind::Directory) continue;
    std::string path = to + "/" + entry.relative;
    if (chmod(path.c_str(), entry.perm) != 0) {
      error = boardsim::ErrnoText(path);
      return false;
    }
  }
  // The listing has no entry for the root, so its mode is carried over separately.
  struct stat status;
  if (stat(from.c_str(), &status) != 0 || chmod(to.c_str(), status.st_mode & 0777) != 0) {
    error = boardsim::ErrnoText(to);
    return false;
  }
  return true;
}

bool MakeTree(const std::string& root, const std::vector<TreeEntry>& entries, std::string& error) {
  for (const TreeEntry& entry : entries) {
    std::string path = root + "/" + entry.relative;
    bool made = false;
    switch (entry.kind) {
      case EntryKind::Directory:
        // mkdir's mode is reduced by the umask: 0777 under 022 would become 0755. The chmod sets
        // the exact bits.
        made = mkdir(path.c_str(), 0700) == 0 && chmod(path.c_str(), entry.perm) == 0;
        break;
      case EntryKind::File:
        made = e2e::WriteHostFile(path, entry.content, entry.perm);
        break;
      case EntryKind::Link:
        made = symlink(entry.target.c_str(), path.c_str()) == 0;
        break;
    }
    if (!made) {
      error = boardsim::ErrnoText(path);
      return false;
    }
  }
  return true;
}

void AddTree(validatortest::FsDatabase& database, const std::string& prefix, unsigned rootPerm,
             const std::vector<TreeEntry>& entries) {
  // One transaction holds all the rows, so they are not committed one by one. The database must
  // not have a transaction open already.
  database.Exec("BEGIN;");
  database.AddDirectory(prefix, static_cast<int>(rootPerm));
  for (const TreeEntry& entry : entries) {
    std::string path = prefix + "/" + entry.relative;
    switch (entry.kind) {
      case EntryKind::Directory:
        database.AddDirectory(path, static_cast<int>(entry.perm));
        break;
      case EntryKind::File:
        database.AddFile(path, static_cast<int>(entry.perm), entry.content);
        break;
      case EntryKind::Link:
        database.AddLink(path, entry.target);
        break;
    }
  }
  database.Exec("COMMIT;");
}

// Mirrors the paths of AddTree, sorted into three lists by kind; within each list the order of the
// entries is kept.
DatabaseRows RowsOf(const std::vector<TreeEntry>& entries, const std::string& prefix) {
  DatabaseRows rows;
  for (const TreeEntry& entry : entries) {
    std::string path = prefix + "/" + entry.relative;
    switch (entry.kind) {
      case EntryKind::Directory:
        rows.dirs.push_back(DirRow{path, entry.perm});
        break;
      case EntryKind::File:
        // Without the xz blob, which the comparison of a tree does not read.
        rows.files.push_back(FileRow{path, entry.perm, validatortest::Sha1Hex(entry.content),
                                     static_cast<int64_t>(entry.content.size()), ""});
        break;
      case EntryKind::Link:
        rows.links.push_back(LinkRow{path, entry.target});
        break;
    }
  }
  return rows;
}

size_t CountKind(const std::vector<TreeEntry>& entries, EntryKind kind) {
  return static_cast<size_t>(std::count_if(entries.begin(), entries.end(),
                                           [kind](const TreeEntry& e) { return e.kind == kind; }));
}

std::string StateOf(const TreeEntry& entry, bool withMode) {
  switch (entry.kind) {
    case EntryKind::Directory:
      return withMode ? state::Directory(entry.perm) : state::kAnyDirectory;
    case EntryKind::File:
      return withMode ? state::File(validatortest::Sha1Hex(entry.content), entry.perm)
                      : state::FileContent(validatortest::Sha1Hex(entry.content));
    case EntryKind::Link:
      return state::Link(entry.target);
  }
  // Reached only by a kind outside the enum, as each listed kind returns above.
  return "";
}

}  // namespace norv::treecheck_e2e
