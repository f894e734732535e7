#include "utils/test_sandbox.h"

#include <sys/stat.h>
#include <unistd.h>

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

}  // namespace
}  // namespace norv::sandbox
