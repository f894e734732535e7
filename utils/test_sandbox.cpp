#include "utils/test_sandbox.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include "utils/io.h"

namespace norv::sandbox {

namespace {

// Exit statuses of the child that tell the parent why the sandbox failed.
constexpr int kNoNamespace = 90;
constexpr int kSetupFailed = 91;
constexpr int kBodyThrew = 92;
constexpr int kBodyFailed = 93;

bool WriteAll(int fd, const std::string& data) {
  return upgrader::io::WriteAll(fd, data.data(), data.size());
}

bool MakeDirectories(const std::string& path) {
  for (size_t slash = 1; slash != std::string::npos;) {
    slash = path.find('/', slash + 1);
    std::string prefix = path.substr(0, slash);
    if (mkdir(prefix.c_str(), 0755) != 0 && errno != EEXIST) return false;
  }
  return true;
}

std::string ParentOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
}

bool WriteFile(const std::string& path, const std::string& content) {
  if (!MakeDirectories(ParentOf(path))) return false;
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return false;
  bool ok = WriteAll(fd, content);
  return close(fd) == 0 && ok;
}

bool Populate(const SandboxSetup& setup) {
  for (const std::string& dir : setup.directories) {
    if (!MakeDirectories(dir)) return false;
  }
  for (const auto& [path, content] : setup.files) {
    if (!WriteFile(path, content)) return false;
  }
  for (const auto& [path, target] : setup.links) {
    if (!MakeDirectories(ParentOf(path))) return false;
    if (symlink(target.c_str(), path.c_str()) != 0) return false;
  }
  return true;
}

// In the child: a private mount namespace, so the tmpfs and the chroot are
// invisible to the host and vanish with the child. A failing call is named
// in `why`.
int EnterSandbox(const SandboxSetup& setup, const std::string& mountPoint, std::string& why) {
  auto failed = [&why](const char* call, int status) {
    why = std::string(call) + ": " + strerror(errno);
    return status;
  };
  if (unshare(CLONE_NEWNS) != 0) return failed("unshare", kNoNamespace);
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return failed("mount --make-rprivate /", kNoNamespace);
  }
  std::string options = "size=" + std::to_string(setup.rootBytes) + ",mode=0755";
  if (mount("tmpfs", mountPoint.c_str(), "tmpfs", 0, options.c_str()) != 0) {
    return failed("mount tmpfs", kNoNamespace);
  }
  if (chroot(mountPoint.c_str()) != 0 || chdir("/") != 0) return failed("chroot", kSetupFailed);
  return Populate(setup) ? 0 : kSetupFailed;
}

// Failures gtest has recorded so far for the running test. The child starts
// with the parent's record, so only an increase belongs to the body.
int RecordedFailures() {
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  if (test == nullptr) return ::testing::Test::HasFailure() ? 1 : 0;
  const ::testing::TestResult& result = *test->result();
  int failures = 0;
  for (int i = 0; i < result.total_part_count(); ++i) {
    if (result.GetTestPartResult(i).failed()) ++failures;
  }
  return failures;
}

[[noreturn]] void RunChild(const SandboxSetup& setup, const std::string& mountPoint,
                           const SandboxBody& body, int outFd, int reportFd) {
  alarm(setup.timeoutSeconds);
  if (dup2(outFd, STDOUT_FILENO) < 0) _exit(kSetupFailed);
  close(outFd);
  std::string why;
  int entered = EnterSandbox(setup, mountPoint, why);
  if (entered != 0) {
    WriteAll(reportFd, why);
    _exit(entered);
  }
  const int failuresBefore = RecordedFailures();
  // An exception must never unwind into the test runner's copy in the child.
  std::string report;
  try {
    report = body();
  } catch (...) {
    _exit(kBodyThrew);
  }
  // gtest printed the failure texts to standard output, which the parent has.
  std::cout.flush();
  fflush(stdout);
  if (RecordedFailures() > failuresBefore) _exit(kBodyFailed);
  _exit(WriteAll(reportFd, report) ? 0 : kSetupFailed);
}

// Reads both pipes to their ends together, so that neither can fill up and
// block the child.
void ReadBoth(int outFd, int reportFd, std::string& out, std::string& report) {
  struct pollfd fds[2] = {{outFd, POLLIN, 0}, {reportFd, POLLIN, 0}};
  std::string* sinks[2] = {&out, &report};
  int openCount = 2;
  while (openCount > 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        fds[i].fd = -1;
        --openCount;
      } else {
        sinks[i]->append(buffer, static_cast<size_t>(n));
      }
    }
  }
}

// Without root a missing namespace is a limit of the machine; as root it is
// a fault, never a reason to skip.
std::string DescribeNoNamespace(const std::string& why) {
  const char* what = geteuid() == 0 ? "no mount namespace and tmpfs although running as root"
                                    : "no privilege for a mount namespace and tmpfs";
  return std::string(what) + " (" + why + ")";
}

std::string DescribeStatus(int status, const SandboxResult& result) {
  if (WIFSIGNALED(status)) return "sandbox child killed by signal " + std::to_string(WTERMSIG(status));
  switch (WEXITSTATUS(status)) {
    case kNoNamespace:
      return DescribeNoNamespace(result.report);
    case kSetupFailed:
      return "could not build the sandbox files" +
             (result.report.empty() ? "" : " (" + result.report + ")");
    case kBodyThrew:
      return "the code under test threw an exception";
    case kBodyFailed:
      return "the code under test recorded a test failure; its output:\n" + result.stdoutText;
    default:
      return "sandbox child exited with " + std::to_string(WEXITSTATUS(status));
  }
}

void Conclude(int status, SandboxResult& result) {
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
    result.ran = true;
    return;
  }
  result.unsupported =
      WIFEXITED(status) && WEXITSTATUS(status) == kNoNamespace && geteuid() != 0;
  result.error = DescribeStatus(status, result);
  result.report.clear();  // only a body that ran to its end has a report
}

}  // namespace

SandboxResult RunInSandbox(const SandboxSetup& setup, const SandboxBody& body) {
  SandboxResult result;
  char mountTemplate[] = "/tmp/norv-sandbox-XXXXXX";
  if (mkdtemp(mountTemplate) == nullptr) {
    result.error = std::string("mkdtemp: ") + strerror(errno);
    return result;
  }
  std::string mountPoint = mountTemplate;
  int out[2], report[2];
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(report, O_CLOEXEC) != 0) {
    result.error = std::string("pipe: ") + strerror(errno);
    rmdir(mountPoint.c_str());
    return result;
  }
  // Nothing buffered in this process may be written a second time by the child.
  std::cout.flush();
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    close(out[0]);
    close(report[0]);
    RunChild(setup, mountPoint, body, out[1], report[1]);
  }
  close(out[1]);
  close(report[1]);
  if (pid > 0) ReadBoth(out[0], report[0], result.stdoutText, result.report);
  close(out[0]);
  close(report[0]);
  int status = 0;
  if (pid < 0) {
    result.error = std::string("fork: ") + strerror(errno);
  } else if (waitpid(pid, &status, 0) != pid) {
    result.error = std::string("waitpid: ") + strerror(errno);
  } else {
    Conclude(status, result);
  }
  rmdir(mountPoint.c_str());
  return result;
}

}  // namespace norv::sandbox
