// The confinement of fuzz targets: a confined process cannot change a host
// path outside its working directory, and can use the working directory.
#include "fuzz/confine.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

namespace norv::fuzz {
namespace {

bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// Runs `body` in a child that first confines itself; its exit status.
template <typename Body>
int ConfinedChild(Body body) {
  pid_t pid = fork();
  if (pid == 0) {
    std::string err;
    if (!ConfineToScratchRoot(&err)) _exit(100);
    _exit(body());
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(Confine, WritesOutsideTheWorkingDirectoryNeverReachTheHost) {
  if (geteuid() != 0) GTEST_SKIP() << "confinement needs root";
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  const std::string outside = "/var/tmp/norv-confine-" + std::to_string(getpid());
  const std::string inside = std::string(cwd) + "/norv-confine-" + std::to_string(getpid());
  int status = ConfinedChild([&] {
    bool wroteOutside = mkdir("/var", 0755) == 0 && mkdir("/var/tmp", 0755) == 0 &&
                        open(outside.c_str(), O_WRONLY | O_CREAT, 0644) >= 0;
    bool wroteInside = open(inside.c_str(), O_WRONLY | O_CREAT, 0644) >= 0;
    int null = open("/dev/null", O_WRONLY);
    bool proc = access("/proc/self/maps", R_OK) == 0;
    return wroteOutside && wroteInside && null >= 0 && proc ? 0 : 1;
  });
  EXPECT_EQ(status, 0);
  EXPECT_FALSE(Exists(outside));
  EXPECT_TRUE(Exists(inside));
  unlink(inside.c_str());
}

TEST(Confine, EmptyDirectoryRemovesEverythingBelowButTheDirectory) {
  char pattern[] = "/tmp/norv-empty.XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string dir = pattern;
  ASSERT_EQ(mkdir((dir + "/a").c_str(), 0755), 0);
  ASSERT_EQ(symlink("/etc", (dir + "/a/link").c_str()), 0);
  ASSERT_GE(open((dir + "/a/file").c_str(), O_WRONLY | O_CREAT, 0644), 0);
  std::string err;
  EXPECT_TRUE(EmptyDirectory(dir, &err)) << err;
  EXPECT_TRUE(Exists(dir));
  EXPECT_FALSE(Exists(dir + "/a"));
  EXPECT_TRUE(Exists("/etc/passwd"));  // the link was removed, not followed
  rmdir(dir.c_str());
}

}  // namespace
}  // namespace norv::fuzz
