#include "utils/io.h"

#include <errno.h>
#include <signal.h>
#include <unistd.h>

#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace norv::upgrader::io {
namespace {

// A pipe takes at most its capacity per write: a large buffer arrives in
// several short writes, all of which must be repeated until done.
TEST(WriteAllTest, RepeatsShortWritesUntilEverythingIsWritten) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const std::string data(1 << 20, 'x');
  std::string received;
  std::thread reader([&] {
    char buffer[4096];
    for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) received.append(buffer, n);
  });
  EXPECT_TRUE(WriteAll(fds[1], data.data(), data.size()));
  close(fds[1]);
  reader.join();
  close(fds[0]);
  EXPECT_EQ(received, data);
}

TEST(WriteAllTest, AFailedWriteLeavesItsErrno) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  errno = 0;
  EXPECT_FALSE(WriteAll(fds[0], "abc", 3));  // the end that is only for reading
  EXPECT_EQ(errno, EBADF);
  close(fds[0]);
  close(fds[1]);
  EXPECT_TRUE(WriteAll(fds[0] + 1000, "", 0));  // nothing to write: no call at all
}

}  // namespace
}  // namespace norv::upgrader::io
