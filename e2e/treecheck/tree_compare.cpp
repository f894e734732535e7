/*
 * Compares a tree on the host with the rows of a database and describes each difference in a line
 * of text. A checker for each kind of row returns an empty string for a match, and Mismatches
 * gathers the other results, finding each entry through the caller's path mapping. It looks only
 * at paths the rows name; RelativePaths lists what is really there, so entries without a row can
 * be found too.
 */
#include "e2e/treecheck/tree_compare.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "validator/test_support.h"

namespace norv::treecheck_e2e {

namespace {

// Pads to four digits, so 0755 gives "0755" and 04755 gives "4755".
std::string Octal(unsigned mode) {
  char text[16];
  snprintf(text, sizeof text, "%04o", mode);
  return text;
}

// "" when the entry has every id the row records.
std::string OwnerDifference(const validatortest::RowOwner& owner, const struct stat& status) {
  // An id the row does not record matches any owner: with uid 0 and no gid, only the uid is
  // compared.
  bool right = (!owner.uid || *owner.uid == status.st_uid) && (!owner.gid || *owner.gid == status.st_gid);
  return right ? "" : ": owner " + std::to_string(status.st_uid) + ":" + std::to_string(status.st_gid);
}

std::string CheckDirectory(const DirRow& row, const std::string& host) {
  struct stat status;
  // Unlike the lstat used for files, stat follows links, so a link to a directory counts as one
  // here.
  if (stat(host.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) {
    return "directory " + row.path + ": missing or not a directory";
  }
  if ((status.st_mode & 07777) != row.perm) {
    return "directory " + row.path + ": mode " + Octal(status.st_mode & 07777) + " instead of " +
           Octal(row.perm);
  }
  std::string owner = OwnerDifference(row.owner, status);
  return owner.empty() ? "" : "directory " + row.path + owner;
}

std::string CheckFile(const FileRow& row, const std::string& host) {
  struct stat status;
  if (lstat(host.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) {
    return "file " + row.path + ": missing or not a regular file";
  }
  if ((status.st_mode & 07777) != row.perm) {
    return "file " + row.path + ": mode " + Octal(status.st_mode & 07777) + " instead of " +
           Octal(row.perm);
  }
  std::string owner = OwnerDifference(row.owner, status);
  if (!owner.empty()) return "file " + row.path + owner;
  std::string content = validatortest::ReadFile(host);
  // The hash comes before the size, so a size difference is reported only for content that is
  // otherwise right.
  if (validatortest::Sha1Hex(content) != row.sha1sum) return "file " + row.path + ": content";
  if (static_cast<int64_t>(content.size()) != row.size) return "file " + row.path + ": size";
  return "";
}

std::string CheckLink(const LinkRow& row, const std::string& host) {
  std::string buffer(4096, '\0');
  ssize_t length = readlink(host.c_str(), buffer.data(), buffer.size());
  if (length < 0) return "link " + row.path + ": missing or not a link";
  // readlink writes no terminating zero; its result is the length. The target is compared as text,
  // so a dangling link can match.
  buffer.resize(static_cast<size_t>(length));
  if (buffer != row.target) return "link " + row.path + ": target " + buffer;
  struct stat status;
  // The owner is that of the link itself, not of its target.
  if (lstat(host.c_str(), &status) != 0) return "link " + row.path + ": missing or not a link";
  std::string owner = OwnerDifference(row.owner, status);
  return owner.empty() ? "" : "link " + row.path + owner;
}

}  // namespace

std::vector<std::string> Mismatches(const DatabaseRows& rows, const HostPathOf& hostPath) {
  std::vector<std::string> found;
  auto note = [&found](const std::string& line) {
    if (!line.empty()) found.push_back(line);
  };
  for (const DirRow& row : rows.dirs) note(CheckDirectory(row, hostPath(row.path)));
  for (const FileRow& row : rows.files) note(CheckFile(row, hostPath(row.path)));
  for (const LinkRow& row : rows.links) note(CheckLink(row, hostPath(row.path)));
  return found;
}

std::vector<std::string> RelativePaths(const std::string& root) {
  std::vector<std::string> paths;
  std::error_code code;
  // With the error code nothing is thrown here: a missing root gives an empty list.
  for (auto it = std::filesystem::recursive_directory_iterator(root, code);
       !code && it != std::filesystem::recursive_directory_iterator(); it.increment(code)) {
    paths.push_back(it->path().lexically_relative(root).string());
  }
  // The iteration order is unspecified; sorting makes two lists comparable.
  std::sort(paths.begin(), paths.end());
  return paths;
}

}  // namespace norv::treecheck_e2e
