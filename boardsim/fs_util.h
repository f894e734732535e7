// File helpers shared by the simulator, its stand-in tools and the client:
// whole-file reads and writes, content copies and a tree removal that never
// follows a symbolic link and never crosses into another mount.
#ifndef BOARDSIM_FS_UTIL_H
#define BOARDSIM_FS_UTIL_H

#include <cstdint>
#include <string>
#include <vector>

namespace boardsim {

// "what: strerror(errno)".
std::string ErrnoText(const std::string& what);

bool ReadFd(int fd, std::string& content);
bool WriteAll(int fd, const void* data, size_t size);
bool CopyFdContents(int from, int to);

bool ReadFile(const std::string& path, std::string& content);
// Creates or truncates `path` (a final symbolic link is not followed).
bool WriteFile(const std::string& path, const std::string& content, unsigned mode = 0644);

// mkdir -p on the host side.
bool MakeDirs(const std::string& path, unsigned mode = 0755);

// A new directory $TMPDIR/STEM-XXXXXX (under /tmp when TMPDIR is unset or
// empty); false with a message when none can be made.
bool MakeTempDir(const std::string& stem, std::string& dir, std::string& error);

// The entry names of the open directory `dirfd` except "." and "..", in the
// order read; false with errno set when it cannot be listed. The descriptor
// itself is left where it was.
bool ListDirectory(int dirfd, std::vector<std::string>& names);

// Mount identifier of the object `name` in `dirfd` (not following a final
// link); false when it cannot be read.
bool MountIdAt(int dirfd, const char* name, uint64_t& mountId);

// Removes `name` inside `dirfd` with everything below it. Symbolic links
// are removed, never followed; a directory that is the root of another
// mount is left alone and reported as an error.
bool RemoveTreeAt(int dirfd, const std::string& name, std::string& error);
bool RemoveTree(const std::string& path, std::string& error);

std::string DirName(const std::string& path);
std::string BaseName(const std::string& path);

}  // namespace boardsim

#endif
