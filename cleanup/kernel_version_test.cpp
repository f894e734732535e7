/*
 * Runs MatchesKernelVersion in sandboxes whose /proc/version is a chosen file, a directory or
 * absent. A table case gives the node, its content, the text to look for and the expected result,
 * flag and printed line. The function runs inside the sandbox and returns two digits, which are
 * compared outside together with its output.
 */
#include <gtest/gtest.h>

#include "cleanup/kernel_version.h"
#include "utils/test_sandbox.h"

namespace norv::upgrader::cleanup::utils {
namespace {

using sandbox::RunInSandbox;
using sandbox::SandboxResult;
using sandbox::SandboxSetup;

// Missing and Directory reach different failures: the first cannot be opened, while a directory
// opens read-only but cannot be read.
enum class VersionNode { File, Missing, Directory };

struct VersionCase {
  const char* label;
  VersionNode node;
  std::string content;
  std::string version;
  bool result;
  bool matches;  // untouched (true as preset) when the result is false
  const char* output;
};

// Shorter than 128 bytes, newline included, so the case that searches for the whole text can
// match.
const std::string kKernel = "Linux version 4.14.98-imx6ull (oe-user@oe-host) (gcc version 7.3.0) #1 SMP PREEMPT\n";

TEST(MatchesKernelVersionTest, SearchesTheFirst128BytesOfProcVersion) {
  // The padding places the version at the edge of the buffer: 121 + 7 = 128 just fits, while 122 +
  // 7 = 129 loses the last digit. The NUL case passes its length of 14 explicitly, or the string
  // would end at "Linux".
  const VersionCase cases[] = {
      {"contained", VersionNode::File, kKernel, "4.14.98", true, true, ""},
      {"not contained", VersionNode::File, kKernel, "5.10.0", true, false, ""},
      {"empty text always occurs", VersionNode::File, kKernel, "", true, true, ""},
      {"whole text", VersionNode::File, kKernel, kKernel, true, true, ""},
      {"case matters", VersionNode::File, kKernel, "linux", true, false, ""},
      {"ends at byte 128", VersionNode::File, std::string(121, 'x') + "4.14.98", "4.14.98", true, true, ""},
      {"crosses byte 128", VersionNode::File, std::string(122, 'x') + "4.14.98", "4.14.98", true, false, ""},
      {"beyond byte 128", VersionNode::File, std::string(200, 'x') + "4.14.98", "4.14.98", true, false, ""},
      {"stops at a NUL byte", VersionNode::File, std::string("Linux\0 4.14.98", 14), "4.14.98", true, false, ""},
      {"empty file", VersionNode::File, "", "4.14", false, true, "Unsuccessful read from /proc/version\n"},
      {"directory", VersionNode::Directory, "", "4.14", false, true, "Unsuccessful read from /proc/version\n"},
      {"missing", VersionNode::Missing, "", "4.14", false, true, "Unable to open /proc/version\n"},
  };
  for (const VersionCase& c : cases) {
    SCOPED_TRACE(c.label);
    SandboxSetup setup;
    // For Missing neither line applies, and the path is not created.
    if (c.node == VersionNode::File) setup.files.emplace_back("/proc/version", c.content);
    if (c.node == VersionNode::Directory) setup.directories.push_back("/proc/version");
    SandboxResult result = RunInSandbox(setup, [&] {
      // Preset opposite to the expected answer, so an untouched flag shows.
      bool matches = c.result ? !c.matches : true;
      bool ok = MatchesKernelVersion(c.version, matches);
      return std::to_string(ok) + std::to_string(matches);
    });
    if (result.unsupported) GTEST_SKIP() << result.error;
    ASSERT_TRUE(result.ran) << result.error;
    EXPECT_EQ(result.report, std::to_string(c.result) + std::to_string(c.matches));
    EXPECT_EQ(result.stdoutText, c.output);
  }
}

}  // namespace
}  // namespace norv::upgrader::cleanup::utils
