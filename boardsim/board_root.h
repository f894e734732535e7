// Board paths seen from outside the board: every path is resolved inside the
// board's root directory (absolute links included), so that nothing the
// board holds can lead a set-up step or a result copy to a host file.
#ifndef BOARDSIM_BOARD_ROOT_H
#define BOARDSIM_BOARD_ROOT_H

#include <string>

namespace boardsim {

class BoardRoot {
 public:
  BoardRoot() = default;
  ~BoardRoot();
  BoardRoot(const BoardRoot&) = delete;
  BoardRoot& operator=(const BoardRoot&) = delete;

  bool Open(const std::string& hostDir, std::string& error);
  int fd() const { return rootFd_; }

  // openat2 with RESOLVE_IN_ROOT; returns the descriptor or -1 (errno set).
  int OpenPath(const std::string& boardPath, int flags, unsigned mode = 0) const;

  // The directory that holds `boardPath` (O_PATH) and the final name.
  // With `create` missing parent directories are made first.
  bool OpenParent(const std::string& boardPath, bool create, int& dirFd, std::string& name,
                  std::string& error) const;

  bool MakeDirs(const std::string& boardPath, unsigned mode, std::string& error) const;
  // MakeDirs, and the directory itself gets `mode` even when it was there.
  bool MakeDirectory(const std::string& boardPath, unsigned mode, std::string& error) const;
  // Deletes the entry (directories with their contents); a missing one is fine.
  bool Remove(const std::string& boardPath, std::string& error) const;
  // The following replace whatever the path held.
  bool WriteFile(const std::string& boardPath, const std::string& content, unsigned mode,
                 std::string& error) const;
  bool MakeLink(const std::string& boardPath, const std::string& target, std::string& error) const;
  bool CopyIn(const std::string& hostPath, const std::string& boardPath, std::string& error) const;
  // Copies a board entry to the new host path; false with an empty error
  // when the board path does not exist.
  bool CopyOut(const std::string& boardPath, const std::string& hostPath, std::string& error) const;
  bool ReadFile(const std::string& boardPath, std::string& content) const;

 private:
  int rootFd_ = -1;
};

}  // namespace boardsim

#endif
