#include "utils/test_sandbox.h"

#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace norv::sandbox {
namespace {

bool Present(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

std::string Read(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The code under test deletes and creates files at fixed paths: the sandbox
// must show it only its own files, and nothing it does may reach the host.
TEST(SandboxTest, RootIsPrivateAndEmptyButForTheGivenFiles) {
  SandboxSetup setup;
  setup.files.emplace_back("/etc/board", "30\n");
  setup.directories = {"/var/log", "/tmp"};
  setup.links.emplace_back("/usr/lib/libx.so", "libx.so.1");
  std::string probe = "/tmp/norv-sandbox-probe-" + std::to_string(getpid());
  SandboxResult result = RunInSandbox(setup, [&] {
    std::string report = Read("/etc/board");
    report += std::to_string(Present("/etc/passwd")) + std::to_string(Present("/proc/self"));
    report += std::to_string(Present("/var/log")) + std::to_string(Present("/usr/lib/libx.so"));
    std::ofstream(probe) << "x";
    report += std::to_string(Present(probe));
    std::cout << "written inside\n";
    return report;
  });
  if (result.unsupported) GTEST_SKIP() << result.error;
  ASSERT_TRUE(result.ran) << result.error;
  EXPECT_EQ(result.report, "30\n00111");
  EXPECT_EQ(result.stdoutText, "written inside\n");
  EXPECT_FALSE(Present(probe));
}

TEST(SandboxTest, RootHasTheChosenSize) {
  SandboxSetup setup;
  setup.rootBytes = 2u << 20;
  SandboxResult result = RunInSandbox(setup, [] {
    std::ofstream out("/big");
    std::string chunk(1u << 20, 'b');
    for (int i = 0; i < 3 && out; ++i) out << chunk << std::flush;
    return std::string(out ? "fit" : "full");
  });
  if (result.unsupported) GTEST_SKIP() << result.error;
  ASSERT_TRUE(result.ran) << result.error;
  EXPECT_EQ(result.report, "full");
}

TEST(SandboxTest, ABodyThatDiesIsReported) {
  SandboxResult result = RunInSandbox(SandboxSetup{}, []() -> std::string { _exit(3); });
  if (result.unsupported) GTEST_SKIP() << result.error;
  EXPECT_FALSE(result.ran);
  EXPECT_EQ(result.error, "sandbox child exited with 3");

  result = RunInSandbox(SandboxSetup{}, []() -> std::string { throw 1; });
  EXPECT_FALSE(result.ran);
  EXPECT_EQ(result.error, "the code under test threw an exception");
}

void ExpectSomething(bool value) { EXPECT_TRUE(value) << "marker of the body's failure"; }

// A failure that gtest records inside the body lives in the child's copy of
// the test: it must come back as a failed run, with gtest's text.
TEST(SandboxTest, AFailureRecordedInTheBodyIsReported) {
  SandboxResult result = RunInSandbox(SandboxSetup{}, [] {
    ExpectSomething(false);
    return std::string("the report");
  });
  if (result.unsupported) GTEST_SKIP() << result.error;
  EXPECT_FALSE(result.ran);
  EXPECT_EQ(result.error.rfind("the code under test recorded a test failure; its output:\n", 0), 0u)
      << result.error;
  EXPECT_NE(result.error.find("marker of the body's failure"), std::string::npos) << result.error;
  EXPECT_EQ(result.report, "");

  result = RunInSandbox(SandboxSetup{}, [] {
    ExpectSomething(true);
    return std::string("the report");
  });
  EXPECT_TRUE(result.ran) << result.error;
  EXPECT_EQ(result.report, "the report");
}

bool DropTheRightToMount() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (syscall(SYS_capget, &header, data) != 0) return false;
  const unsigned bit = 1u << CAP_SYS_ADMIN;
  data[0].effective &= ~bit;
  data[0].permitted &= ~bit;
  data[0].inheritable &= ~bit;
  return syscall(SYS_capset, &header, data) == 0 && geteuid() == 0;
}

bool BecomeAnOrdinaryUser() { return setgid(65534) == 0 && setuid(65534) == 0; }

// RunInSandbox in a child process that has first given up privileges
// through `drop`; its ran and unsupported flags as "0"/"1", then its error.
std::string RunWithout(bool (*drop)()) {
  int pipeEnds[2];
  if (pipe(pipeEnds) != 0) return "pipe failed";
  fflush(nullptr);
  pid_t child = fork();
  if (child == 0) {
    close(pipeEnds[0]);
    if (!drop()) _exit(2);
    SandboxResult result = RunInSandbox(SandboxSetup{}, [] { return std::string(); });
    std::string text = std::to_string(result.ran) + std::to_string(result.unsupported) + result.error;
    _exit(write(pipeEnds[1], text.data(), text.size()) == static_cast<ssize_t>(text.size()) ? 0 : 3);
  }
  close(pipeEnds[1]);
  std::string text;
  char buffer[512];
  for (ssize_t n; (n = read(pipeEnds[0], buffer, sizeof buffer)) > 0;) text.append(buffer, n);
  close(pipeEnds[0]);
  int status = -1;
  if (child < 0 || waitpid(child, &status, 0) != child) return "no child";
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "child status " + std::to_string(status);
  return text;
}

// Tests skip when the sandbox is unsupported: that may only happen to a
// user without root, never to root on a machine that refuses the mounts.
TEST(SandboxTest, OnlyANonRootRunIsUnsupported) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give up privileges";
  const struct {
    const char* name;
    bool (*drop)();
    std::string flagsAndError;  // a prefix of what RunWithout returns
  } cases[] = {
      {"root without the right to mount", DropTheRightToMount,
       "00no mount namespace and tmpfs although running as root (unshare: "},
      {"an ordinary user", BecomeAnOrdinaryUser,
       "01no privilege for a mount namespace and tmpfs (unshare: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string outcome = RunWithout(c.drop);
    EXPECT_EQ(outcome.substr(0, c.flagsAndError.size()), c.flagsAndError) << outcome;
  }
}

}  // namespace
}  // namespace norv::sandbox
