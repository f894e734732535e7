#include "e2e/support/programs.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;

namespace norv::e2e {

std::string FwinstallProgram() { return E2E_FWINSTALL_PROGRAM; }
std::string FwpkgProgram() { return E2E_FWPKG_PROGRAM; }
std::string TreecheckProgram() { return E2E_TREECHECK_PROGRAM; }
std::string LocalUserProgram() { return E2E_LOCAL_USER_PROGRAM; }

int RunHostProgram(const std::vector<std::string>& argv, std::string* output) {
  if (argv.empty()) return -1;
  int pipeFds[2];
  // Close-on-exec keeps the pipe's own descriptors out of the child; the copies made as 1 and 2
  // stay open there.
  if (pipe2(pipeFds, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 2);
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  // args[0] is used as a path; PATH is not searched.
  int spawned = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // While the parent holds a write end, read would never report the end of the output.
  close(pipeFds[1]);
  if (spawned != 0) {
    close(pipeFds[0]);
    return -1;
  }
  char buffer[4096];
  ssize_t n;
  while ((n = read(pipeFds[0], buffer, sizeof buffer)) != 0) {
    if (n < 0 && errno == EINTR) continue;
    // A read error ends the capture, but the child is still waited for, so no zombie stays behind.
    if (n < 0) break;
    if (output) output->append(buffer, static_cast<size_t>(n));
  }
  close(pipeFds[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace norv::e2e
