// Test-only: runs a piece of code in a forked child that has its own mount
// namespace and a fresh tmpfs as its root, so that code working on fixed
// system paths ("/", "/tmp/...", "/var/log/...") never touches the host's
// files. The tmpfs has a chosen size, which makes the free space of "/"
// predictable.
#ifndef NORV_UPGRADER_UTILS_TEST_SANDBOX_H
#define NORV_UPGRADER_UTILS_TEST_SANDBOX_H

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace norv::sandbox {

struct SandboxSetup {
  uint64_t rootBytes = 16u << 20;  // size limit of the tmpfs root
  std::vector<std::string> directories;  // created with their parents
  std::vector<std::pair<std::string, std::string>> files;  // path -> content
  std::vector<std::pair<std::string, std::string>> links;  // path -> target
  unsigned timeoutSeconds = 30;
};

struct SandboxResult {
  bool ran = false;          // the body ran to its end, recorded no test failure and reported
  bool unsupported = false;  // not root, so no namespaces or mounts; as root that is an error
  std::string error;         // why not, when !ran (a failure inside the body: with its output)
  std::string stdoutText;    // everything the body wrote to standard output
  std::string report;        // the body's own result text
};

// Runs `body` inside the sandbox, chroot'ed into the tmpfs with "/" as its
// working directory. The body's return value comes back as `report`.
using SandboxBody = std::function<std::string()>;
SandboxResult RunInSandbox(const SandboxSetup& setup, const SandboxBody& body);

}  // namespace norv::sandbox

#endif
