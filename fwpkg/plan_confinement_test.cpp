// fwpkg plan on machines that are not a plain host: in a plain chroot
// (whose "/" is not a mount point, as a builder's pbuilder or sbuild root),
// in a container whose "/" is a mount, as root without CAP_SYS_ADMIN, and
// where no namespace may be made at all, when it must say what it needs.
#include <grp.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <linux/capability.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "fwpkg/fsdb_test_support.h"
#include "fwpkg/sample_tree.h"

namespace norv::fwpkg {
namespace {

using testing::Lines;
using testing::RunResult;
using testing::ScratchDirectory;

std::string MountTable() {
  std::ifstream in("/proc/self/mountinfo");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The absolute paths that `ldd PROGRAM` lists: the libraries and the loader.
std::vector<std::string> LoadedFiles(const std::string& program) {
  std::vector<std::string> files;
  FILE* ldd = popen(("ldd '" + program + "' 2>/dev/null").c_str(), "r");
  if (ldd == nullptr) return files;
  char line[4096];
  while (std::fgets(line, sizeof line, ldd) != nullptr) {
    std::istringstream words(line);
    for (std::string word; words >> word;) {
      if (word[0] == '/') files.push_back(word);
    }
  }
  pclose(ldd);
  return files;
}

bool WriteSmallFile(const char* path, const std::string& text) {
  FILE* file = std::fopen(path, "w");
  if (file == nullptr) return false;
  bool ok = std::fputs(text.c_str(), file) >= 0;
  return std::fclose(file) == 0 && ok;
}

// Whether this system lets a process make a user namespace at all: the
// kernel refuses one in a chroot, and so do many containers.
bool UserNamespacesAllowed() {
  const pid_t child = fork();
  if (child == 0) _exit(unshare(CLONE_NEWUSER) == 0 ? 0 : 1);
  int status = 0;
  return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

// A user namespace in which root stays root (uid and gid 0 map to 0) and
// that allows no further user namespace.
bool EnterNamespaceWithoutUserNamespaces() {
  return unshare(CLONE_NEWUSER) == 0 && WriteSmallFile("/proc/self/setgroups", "deny") &&
         WriteSmallFile("/proc/self/uid_map", "0 0 1\n") &&
         WriteSmallFile("/proc/self/gid_map", "0 0 1\n") &&
         WriteSmallFile("/proc/sys/user/max_user_namespaces", "0\n");
}

class PlanConfinementTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::MakeSampleTree(scratch_.Path("source"), 64 << 10);
    RunResult result = testing::RunFwpkg({"fsdb", scratch_.Path("source"), "-1", "-o", db_});
    ASSERT_EQ(result.exitStatus, 0) << result.err;
    testing::MakeSampleTree(root_, 64 << 10);
    testing::WriteFile(root_ + "/etc/empty", "changed on the board\n");
  }

  // fwpkg and everything it loads, copied into the scratch directory at
  // their own paths, so that the scratch directory serves as a chroot.
  void MakeJail() {
    std::vector<std::string> files = LoadedFiles(FWPKG_PATH);
    if (files.empty()) GTEST_SKIP() << "ldd cannot list what fwpkg loads (another machine's program)";
    files.push_back(FWPKG_PATH);
    for (const std::string& file : files) {
      std::filesystem::path copy = scratch_.Root() + file;
      std::filesystem::create_directories(copy.parent_path());
      std::filesystem::copy_file(file, copy, std::filesystem::copy_options::overwrite_existing);
    }
    testing::MakeDirectory(scratch_.Root() + "/proc");
    ASSERT_EQ(chmod(scratch_.Root().c_str(), 0755), 0);
  }

  // fwpkg plan of root_ with db_, run inside the jail when `setUp`
  // chroots there (paths then start at the scratch directory).
  RunResult Plan(bool inJail, const std::function<bool()>& setUp) {
    const std::string top = inJail ? scratch_.Root() : "";
    const std::vector<std::string> args = {"plan", root_.substr(top.size()),
                                           db_.substr(top.size())};
    int out = testing::AnonymousFile();
    int err = testing::AnonymousFile();
    testing::FwpkgProcess fwpkg(args, [&] {
      dup2(out, STDOUT_FILENO);
      dup2(err, STDERR_FILENO);
      if (!setUp()) _exit(125);
    }, inJail ? std::string(FWPKG_PATH) : "");
    RunResult result = fwpkg.Wait();
    result.out = testing::ReadAll(out);
    result.err = testing::ReadAll(err);
    close(out);
    close(err);
    return result;
  }

  bool EnterJail() const { return chroot(scratch_.Root().c_str()) == 0 && chdir("/") == 0; }

  // The jail with a /proc of its own, as a builder's chroot has, mounted in
  // a mount namespace of the child's.
  bool EnterJailWithProc() const {
    const std::string proc = scratch_.Root() + "/proc";
    return unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
           mount("proc", proc.c_str(), "proc", 0, nullptr) == 0 && EnterJail();
  }

  ScratchDirectory scratch_;
  std::string root_ = scratch_.Path("root");
  std::string db_ = scratch_.Path("filesystem.db");
};

const std::vector<std::string> kChangedFile = {
    "Files to rewrite: 1", "  /etc/empty: 0 bytes, now 21 bytes of other content"};

std::vector<std::string> FilesToRewrite(const std::string& report) {
  std::vector<std::string> section;
  for (const std::string& line : Lines(report)) {
    if (line.rfind("Files to rewrite", 0) == 0 || (!section.empty() && line.rfind("  ", 0) == 0)) {
      section.push_back(line);
    } else if (!section.empty()) {
      break;
    }
  }
  return section;
}

// In a plain chroot "/" is no mount point: the mounts cannot be made
// private, and a bind there would reach the machine's namespace. In a
// container "/" is a mount. Both compare, and leave no mount behind.
TEST_F(PlanConfinementTest, ComparesInAPlainChrootAndInAContainer) {
  MakeJail();
  if (IsSkipped()) return;
  const std::string jail = scratch_.Root();
  struct Case {
    const char* name;
    std::function<bool()> setUp;
  };
  std::vector<Case> cases = {
      {"a plain chroot with its /proc", [this] { return EnterJailWithProc(); }},
      {"a container whose / is a mount",
       [this, jail] {
         return unshare(CLONE_NEWNS) == 0 &&
                mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                mount(jail.c_str(), jail.c_str(), nullptr, MS_BIND | MS_REC, nullptr) == 0 &&
                mount("proc", (jail + "/proc").c_str(), "proc", 0, nullptr) == 0 && EnterJail();
       }},
  };
#if !defined(__SANITIZE_ADDRESS__)
  // The sanitizers' runtime itself needs /proc.
  cases.push_back({"a plain chroot without /proc", [this] { return EnterJail(); }});
#endif
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult result = Plan(true, c.setUp);
    ASSERT_NE(result.exitStatus, 125) << "cannot set up " << c.name;
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(FilesToRewrite(result.out), kChangedFile) << result.out;
    EXPECT_EQ(MountTable().find(jail), std::string::npos) << MountTable();
  }
}

// Root without CAP_SYS_ADMIN (a container's root) may not make a mount
// namespace; it compares in a user namespace and says so.
TEST_F(PlanConfinementTest, RootWithoutSysAdminComparesInAUserNamespace) {
  if (!UserNamespacesAllowed()) GTEST_SKIP() << "this system makes no user namespace (a chroot?)";
  RunResult result = Plan(false, [] { return prctl(PR_CAPBSET_DROP, CAP_SYS_ADMIN) == 0; });
  ASSERT_NE(result.exitStatus, 125) << "cannot give up CAP_SYS_ADMIN";
  // Under qemu-user, a multithreaded process, no user namespace is made.
  if (result.err.find("nor a private user namespace to make one in (Invalid argument)") != std::string::npos) {
    GTEST_SKIP() << "no user namespace here: " << result.err;
  }
  EXPECT_EQ(result.exitStatus, 0) << result.err;
  std::vector<std::string> lines = Lines(result.out);
  ASSERT_GE(lines.size(), 5u) << result.out;
  EXPECT_EQ(std::vector<std::string>(lines.begin() + 2, lines.begin() + 5),
            (std::vector<std::string>{
                "Compared in a user namespace (this system refuses root a mount namespace",
                "of its own): what cannot be read there counts as different, and what",
                "cannot be looked at is marked."}));
  EXPECT_EQ(FilesToRewrite(result.out), kChangedFile) << result.out;
}

// Where no namespace may be made, the message names both refusals and
// what would work.
TEST_F(PlanConfinementTest, SaysWhatItNeedsWhereNoNamespaceMayBeMade) {
  MakeJail();
  if (IsSkipped()) return;
  struct Case {
    const char* name;
    bool inJail;
    std::function<bool()> setUp;
    std::string err;
  };
  // Where this system makes no user namespace at all (a chroot), that is
  // the refusal; elsewhere the test takes them away itself.
  const bool userNamespaces = UserNamespacesAllowed();
  const Case cases[] = {
      {"root without CAP_SYS_ADMIN or user namespaces", false,
       [userNamespaces] {
         return (!userNamespaces || EnterNamespaceWithoutUserNamespaces()) &&
                prctl(PR_CAPBSET_DROP, CAP_SYS_ADMIN) == 0;
       },
       "fwpkg: cannot make a private mount namespace (Operation not permitted), nor a private "
       "user namespace to make one in (" +
           std::string(userNamespaces ? "No space left on device" : "Operation not permitted") +
           "). fwpkg plan needs a mount namespace of its own to see " + root_ +
           " read-only. In a container, run it outside, or in a container that may make "
           "namespaces (Docker: --privileged)\n"},
      {"another user in a chroot", true,
       [this] {
         return EnterJailWithProc() && setgroups(0, nullptr) == 0 && setgid(65534) == 0 && setuid(65534) == 0;
       },
       "fwpkg: cannot make a private user and mount namespace: Operation not permitted. fwpkg "
       "plan, run by a user other than root, needs a user namespace of its own to see /root "
       "read-only; the kernel refuses one in a chroot, in most containers and where user "
       "namespaces are switched off. Run it as root\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult result = Plan(c.inJail, c.setUp);
    ASSERT_NE(result.exitStatus, 125) << "cannot set up " << c.name;
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(result.err, c.err);
    EXPECT_EQ(result.out, "");
  }
}

}  // namespace
}  // namespace norv::fwpkg
