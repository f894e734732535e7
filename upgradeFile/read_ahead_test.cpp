#include "upgradeFile/read_ahead.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "utils/test_files.h"
#include "utils/test_temp_dir.h"

namespace norv::upgradeFile {
namespace {

using testutil::TempDir;
using testutil::WriteFile;

std::string Pattern(size_t length) {
  std::string out(length, '\0');
  for (size_t i = 0; i < length; ++i) out[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return out;
}

// Takes `wanted` bytes and returns them, or "-1" for a failed read.
std::string TakeText(ReadAhead& reader, uint32_t wanted) {
  const unsigned char* data = nullptr;
  ssize_t n = reader.Take(wanted, &data);
  if (n < 0) return "-1";
  return std::string(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
}

class Pipe {
 public:
  Pipe() { EXPECT_EQ(pipe(ends_), 0); }
  ~Pipe() {
    close(ends_[0]);
    if (ends_[1] >= 0) close(ends_[1]);
  }
  int ReadEnd() const { return ends_[0]; }
  void Write(const std::string& bytes) {
    ASSERT_EQ(write(ends_[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  void CloseWriteEnd() {
    close(ends_[1]);
    ends_[1] = -1;
  }
  // What is left in the pipe once the writer is gone.
  std::string Rest() {
    CloseWriteEnd();
    std::string rest;
    char buffer[4096];
    for (ssize_t n; (n = read(ends_[0], buffer, sizeof buffer)) > 0;) rest.append(buffer, n);
    return rest;
  }

 private:
  int ends_[2] = {-1, -1};
};

// Chunks that straddle the refills come out whole and in order, and the
// reads go no further than was announced.
TEST(ReadAhead, ChunksAcrossRefillsAndNothingBeyondWhatWasExpected) {
  const std::string data = Pattern(10000);
  Pipe pipe;
  pipe.Write(data + "behind");
  ReadAhead reader(pipe.ReadEnd(), 4096);
  EXPECT_EQ(TakeText(reader, 128), data.substr(0, 128));  // nothing expected: 128 only
  reader.Expect(10000 - 128);
  std::string taken;
  for (uint32_t chunk : {1000u, 1000u, 1000u, 1000u, 1u, 1023u, 128u, 1024u, 1024u, 1024u, 1024u}) {
    taken += TakeText(reader, chunk);
  }
  taken += TakeText(reader, static_cast<uint32_t>(10000 - 128 - taken.size()));
  EXPECT_TRUE(taken == data.substr(128)) << "the chunks differ from the file";
  EXPECT_EQ(pipe.Rest(), "behind");
}

// One read(2) for each chunk the buffer cannot serve: when it brings fewer
// bytes than the chunk needs, the chunk is short, as a short read was.
TEST(ReadAhead, ShortReads) {
  const struct {
    const char* name;
    std::string ahead;    // in the pipe before the first chunk
    uint32_t first;       // the first chunk taken
    std::string later;    // written after it
    uint32_t second;      // the next chunk
    std::string expectedFirst, expectedSecond;
  } cases[] = {
      {"served from what came first", "abcdefgh", 3, "", 5, "abc", "defgh"},
      {"a second read completes the chunk", "abcdefgh", 6, "ijkl", 4, "abcdef", "ghij"},
      {"the second read is short too", "abcdefgh", 6, "ij", 8, "abcdef", "ghij"},
      {"the first read is short", "abc", 8, "defgh", 5, "abc", "defgh"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pipe pipe;
    pipe.Write(c.ahead);
    ReadAhead reader(pipe.ReadEnd(), 64);
    reader.Expect(64);
    EXPECT_EQ(TakeText(reader, c.first), c.expectedFirst);
    if (!c.later.empty()) pipe.Write(c.later);
    EXPECT_EQ(TakeText(reader, c.second), c.expectedSecond);
  }
}

TEST(ReadAhead, EndOfFileAndFailedReads) {
  TempDir scratch;
  const std::string path = scratch / "file";
  WriteFile(path, Pattern(300));
  int fd = open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  ReadAhead reader(fd, 256);
  reader.Expect(1000);
  EXPECT_EQ(TakeText(reader, 200), Pattern(300).substr(0, 200));
  // 56 buffered, 44 more in the file.
  EXPECT_EQ(TakeText(reader, 128), Pattern(300).substr(200, 100));
  EXPECT_EQ(TakeText(reader, 128), "");
  close(fd);

  // A read that fails before any byte of the chunk: -1 and errno.
  int directory = open(scratch.path().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(directory, 0);
  ReadAhead unreadable(directory, 256);
  const unsigned char* data = nullptr;
  errno = 0;
  EXPECT_EQ(unreadable.Take(128, &data), -1);
  EXPECT_EQ(errno, EISDIR);
  close(directory);
}

// A file that changes length during the pass: what was read ahead before
// the change is served as it was read; every later read sees the file as
// it is then.
TEST(ReadAhead, FileThatShrinksOrGrowsDuringThePass) {
  TempDir scratch;
  const std::string path = scratch / "file";
  const std::string data = Pattern(12000);

  WriteFile(path, data);
  int fd = open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  ReadAhead shrinking(fd, 4096);
  shrinking.Expect(12000);
  EXPECT_EQ(TakeText(shrinking, 1000), data.substr(0, 1000));  // reads 4096
  ASSERT_EQ(truncate(path.c_str(), 5000), 0);
  EXPECT_EQ(TakeText(shrinking, 1000), data.substr(1000, 1000));
  EXPECT_EQ(TakeText(shrinking, 1000), data.substr(2000, 1000));
  EXPECT_EQ(TakeText(shrinking, 1000), data.substr(3000, 1000));
  // 96 bytes left in the buffer, 904 in the file: short.
  EXPECT_EQ(TakeText(shrinking, 1024), data.substr(4000, 1000));
  close(fd);

  WriteFile(path, data.substr(0, 5000));
  fd = open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  ReadAhead growing(fd, 4096);
  growing.Expect(12000);
  EXPECT_EQ(TakeText(growing, 1000), data.substr(0, 1000));
  WriteFile(path, data);  // the same first 5000 bytes, and more behind them
  std::string rest;
  for (int chunk = 1; chunk < 12; ++chunk) rest += TakeText(growing, 1000);
  EXPECT_TRUE(rest == data.substr(1000)) << "the grown file was not read to its end";
  close(fd);
}

// Runs of chunks give what taking their chunks one by one gives: every
// whole chunk already buffered, the run's short end only when it is the
// end, and a piece short of a chunk left for the next read to complete.
TEST(ReadAhead, RunsOfChunksTakeWhatChunkByChunkTakes) {
  auto TakeRun = [](ReadAhead& reader, uint32_t most) {
    const unsigned char* data = nullptr;
    ssize_t n = reader.TakeChunks(1024, most, &data);
    if (n < 0) return std::string("-1");
    return std::string(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
  };
  TempDir scratch;
  const std::string path = scratch / "file";
  const std::string data = Pattern(10000);
  WriteFile(path, data);
  int fd = open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  ReadAhead file(fd, 4096);
  file.Expect(10000);
  EXPECT_EQ(TakeRun(file, 10000), data.substr(0, 4096));
  EXPECT_EQ(TakeRun(file, 10000 - 4096), data.substr(4096, 4096));
  EXPECT_EQ(TakeRun(file, 10000 - 8192), data.substr(8192));  // the short end
  close(fd);

  // 1500 bytes come: one chunk, and 476 wait. 600 more complete the
  // second chunk, as they would have completed it taken alone.
  Pipe pipe;
  pipe.Write(data.substr(0, 1500));
  ReadAhead piped(pipe.ReadEnd(), 4096);
  piped.Expect(5000);
  EXPECT_EQ(TakeRun(piped, 5000), data.substr(0, 1024));
  pipe.Write(data.substr(1500, 600));
  EXPECT_EQ(TakeRun(piped, 5000 - 1024), data.substr(1024, 1024));
  pipe.CloseWriteEnd();
  EXPECT_EQ(TakeRun(piped, 5000 - 2048), data.substr(2048, 52));  // cut short

  Pipe empty;
  empty.CloseWriteEnd();
  ReadAhead nothing(empty.ReadEnd(), 4096);
  nothing.Expect(5000);
  EXPECT_EQ(TakeRun(nothing, 5000), "");
}

std::atomic<int> alarms{0};
void CountAlarm(int) { ++alarms; }

// A read that a signal interrupts before any byte came is repeated: the
// chunk is whole, not a failure.
TEST(ReadAhead, ReadInterruptedBySignalsIsRepeated) {
  struct sigaction counting = {}, previous = {};
  counting.sa_handler = CountAlarm;  // no SA_RESTART: read(2) fails with EINTR
  ASSERT_EQ(sigaction(SIGALRM, &counting, &previous), 0);
  Pipe pipe;
  alarms = 0;
  std::thread writer([&] {
    sigset_t alarm;
    sigemptyset(&alarm);
    sigaddset(&alarm, SIGALRM);
    pthread_sigmask(SIG_BLOCK, &alarm, nullptr);  // the blocked reader gets them
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (alarms < 3 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    pipe.Write("after the signals");
  });
  itimerval every5ms = {{0, 5000}, {0, 5000}};
  setitimer(ITIMER_REAL, &every5ms, nullptr);
  ReadAhead reader(pipe.ReadEnd(), 64);
  std::string taken = TakeText(reader, 17);
  itimerval off = {};
  setitimer(ITIMER_REAL, &off, nullptr);
  writer.join();
  sigaction(SIGALRM, &previous, nullptr);
  EXPECT_GE(alarms, 3);
  EXPECT_EQ(taken, "after the signals");
}

}  // namespace
}  // namespace norv::upgradeFile
