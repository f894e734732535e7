/*
 * Checks the find and unlink calls of the home, messages and syslog families in sandbox roots
 * holding chosen files, directories and links. For a table case the test creates the entries, then
 * Scan dates the files, calls find and unlink in that order and reports what has vanished.
 * Expected builds the same text from the fields of the case. Two further tests cover times beyond
 * 32 bits and repeated deletion. The sandboxed code only returns text; the comparisons follow
 * outside, once the run is known to have succeeded.
 */
#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "cleanup/log_files.h"
#include "utils/test_sandbox.h"

namespace norv::upgrader::cleanup::utils {
namespace {

using sandbox::RunInSandbox;
using sandbox::SandboxResult;
using sandbox::SandboxSetup;

// Pairs the two calls that must settle on the same file, so one table can drive all three
// families.
struct Family {
  bool (*findTime)(time_t&);
  bool (*unlinkEarliest)();
};

const Family kHome{FindEarliestHomeLogTime, UnlinkEarliestHomeLogFile};
const Family kMessages{FindEarliestVarLogMessageTime, UnlinkEarliestVarLogMessage};
const Family kSyslog{FindEarliestVarLogSyslogTime, UnlinkEarliestVarLogSyslogTime};

// Stands for a time that find did not write. It must differ from every time given to a file, which
// holds because those start at kBaseTime.
constexpr time_t kUntouched = 42;
constexpr time_t kBaseTime = 1000000;

// The order of files matters, since it fixes their times: the second path gets kBaseTime + 1.
struct ScanCase {
  const char* label;
  Family family;
  std::vector<std::string> files;        // modification time kBaseTime + position
  std::vector<std::string> directories;  // named like log files
  std::vector<std::pair<std::string, std::string>> links;
  time_t foundTime;         // kUntouched: nothing found
  std::string removedPath;  // what the unlink call deletes, "" for nothing
};

// Uses lstat so that a dangling link still counts as present; stat would report it as gone.
bool Present(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// Report: find result, time, unlink result, then every created path that
// is gone afterwards.
std::string Scan(const ScanCase& c) {
  // Distinct times let the reported time reveal which file was picked, whatever the order of
  // creation.
  for (size_t i = 0; i < c.files.size(); ++i) {
    const time_t when = kBaseTime + static_cast<time_t>(i);
    struct timespec times[2] = {{when, 0}, {when, 0}};
    if (utimensat(AT_FDCWD, c.files[i].c_str(), times, 0) != 0) return "utimensat failed";
  }
  time_t time = kUntouched;
  // Find has to come first, because unlink removes the very file whose time is wanted.
  bool found = c.family.findTime(time);
  bool unlinked = c.family.unlinkEarliest();
  std::string report = std::to_string(found) + " " + std::to_string(time) + " " + std::to_string(unlinked);
  // Every created entry is checked, not just the expected one, so a wrong or additional deletion
  // changes the report.
  std::vector<std::string> created = c.files;
  created.insert(created.end(), c.directories.begin(), c.directories.end());
  for (const auto& link : c.links) created.push_back(link.first);
  for (const std::string& path : created) {
    if (!Present(path)) report += " " + path;
  }
  return report;
}

// One flag serves for both calls, as each returns true exactly when a candidate was found. For the
// first table case this gives "1 1000001 1 /home/logs/log-00003.txt.gz".
std::string Expected(const ScanCase& c) {
  bool found = c.foundTime != kUntouched;
  std::string report = std::to_string(found) + " " + std::to_string(c.foundTime) + " " + std::to_string(found);
  if (!c.removedPath.empty()) report += " " + c.removedPath;
  return report;
}

TEST(LogFileQueriesTest, FindAndDeleteTheEarliestLog) {
  // In the link case the expected time is that of /data/log, the target, while the removed path is
  // the link itself. If the target went too, it would be added to the report and the case would
  // fail.
  const ScanCase cases[] = {
      {"home logs 3 and 7: 3 is earliest", kHome,
       {"/home/logs/log-00007.txt.gz", "/home/logs/log-00003.txt.gz"}, {}, {},
       kBaseTime + 1, "/home/logs/log-00003.txt.gz"},
      {"home index 0 is tried", kHome, {"/home/logs/log-00000.txt.gz"}, {}, {},
       kBaseTime, "/home/logs/log-00000.txt.gz"},
      {"home index 9999 is the last", kHome, {"/home/logs/log-09999.txt.gz"}, {}, {},
       kBaseTime, "/home/logs/log-09999.txt.gz"},
      {"home index 10000 and unpadded names are not candidates", kHome,
       {"/home/logs/log-10000.txt.gz", "/home/logs/log-3.txt.gz", "/home/logs/log-00004.txt"},
       {}, {}, kUntouched, ""},
      {"home directory is not a candidate", kHome, {"/home/logs/log-00005.txt.gz"},
       {"/home/logs/log-00001.txt.gz"}, {}, kBaseTime, "/home/logs/log-00005.txt.gz"},
      {"home link to a file counts, dangling one does not", kHome, {"/data/log"}, {},
       {{"/home/logs/log-00001.txt.gz", "/nowhere"}, {"/home/logs/log-00002.txt.gz", "/data/log"}},
       kBaseTime, "/home/logs/log-00002.txt.gz"},
      {"no home logs", kHome, {}, {"/home/logs"}, {}, kUntouched, ""},

      {"messages 3 and 12: 12 is earliest", kMessages,
       {"/var/log/messages.3.gz", "/var/log/messages.12.gz"}, {}, {},
       kBaseTime + 1, "/var/log/messages.12.gz"},
      {"messages 50 is the first candidate", kMessages,
       {"/var/log/messages.49.gz", "/var/log/messages.50.gz"}, {}, {},
       kBaseTime + 1, "/var/log/messages.50.gz"},
      {"messages 1 is the last candidate", kMessages, {"/var/log/messages.1.gz"}, {}, {},
       kBaseTime, "/var/log/messages.1.gz"},
      {"messages 0 and 51 are never tried", kMessages,
       {"/var/log/messages.0.gz", "/var/log/messages.51.gz", "/var/log/messages"}, {}, {},
       kUntouched, ""},
      {"messages directory is not a candidate", kMessages, {"/var/log/messages.2.gz"},
       {"/var/log/messages.40.gz"}, {}, kBaseTime, "/var/log/messages.2.gz"},
      {"no message logs", kMessages, {"/var/log/sys.log.5.gz"}, {}, {}, kUntouched, ""},

      {"syslog 3 and 12: 12 is earliest", kSyslog,
       {"/var/log/sys.log.3.gz", "/var/log/sys.log.12.gz"}, {}, {},
       kBaseTime + 1, "/var/log/sys.log.12.gz"},
      {"syslog 0, 51 and other names are never tried", kSyslog,
       {"/var/log/sys.log.0.gz", "/var/log/sys.log.51.gz", "/var/log/syslog.5.gz"}, {}, {},
       kUntouched, ""},
      {"syslog directory is not a candidate", kSyslog, {"/var/log/sys.log.1.gz"},
       {"/var/log/sys.log.50.gz"}, {}, kBaseTime, "/var/log/sys.log.1.gz"},
      {"no syslog logs", kSyslog, {"/var/log/messages.5.gz"}, {}, {}, kUntouched, ""},
  };
  for (const ScanCase& c : cases) {
    SCOPED_TRACE(c.label);
    SandboxSetup setup;
    for (const std::string& path : c.files) setup.files.emplace_back(path, "log");
    // A directory bearing a candidate's name must be passed over, so that the search goes on to
    // the next regular file.
    setup.directories = c.directories;
    setup.links = c.links;
    SandboxResult result = RunInSandbox(setup, [&] { return Scan(c); });
    if (result.unsupported) GTEST_SKIP() << result.error;
    ASSERT_TRUE(result.ran) << result.error;
    EXPECT_EQ(result.report, Expected(c));
    EXPECT_EQ(result.stdoutText, "");
  }
}

// On the board long is 32 bits; a log written after 2038 must still report
// its real time.
TEST(LogFileQueriesTest, TimesAfter2038AreKept) {
  // Above 2147483647, the largest signed 32-bit value. Cut to 32 bits it would read -192522496, so
  // any narrowing on the way shows in the report.
  const time_t year2100 = 4102444800;
  const struct {
    Family family;
    std::string path;
  } cases[] = {
      {kHome, "/home/logs/log-00004.txt.gz"},
      {kMessages, "/var/log/messages.4.gz"},
      {kSyslog, "/var/log/sys.log.4.gz"},
  };
  for (const auto& c : cases) {
    SandboxSetup setup;
    setup.files.emplace_back(c.path, "log");
    SandboxResult result = RunInSandbox(setup, [&] {
      struct timespec times[2] = {{year2100, 0}, {year2100, 0}};
      if (utimensat(AT_FDCWD, c.path.c_str(), times, 0) != 0) return std::string("utimensat failed");
      // The preset makes a time that was never written appear as 42.
      time_t time = kUntouched;
      const bool found = c.family.findTime(time);
      return std::to_string(found) + " " + std::to_string(time);
    });
    if (result.unsupported) GTEST_SKIP() << result.error;
    ASSERT_TRUE(result.ran) << result.error;
    EXPECT_EQ(result.report, "1 4102444800") << c.path;
  }
}

// The families run in opposite directions: home logs go from the lowest number up, messages from
// the highest down. Neither may touch the other's files.
TEST(LogFileQueriesTest, RepeatedDeletionsWalkTheLogsInOrder) {
  SandboxSetup setup;
  for (const char* path : {"/home/logs/log-00003.txt.gz", "/home/logs/log-00007.txt.gz",
                           "/var/log/messages.3.gz", "/var/log/messages.12.gz"}) {
    setup.files.emplace_back(path, "log");
  }
  SandboxResult result = RunInSandbox(setup, [] {
    std::string report;
    // Three rounds for two files, so the last one meets an empty family and must return false.
    for (int i = 0; i < 3; ++i) {
      report += std::to_string(UnlinkEarliestHomeLogFile());
      report += std::to_string(Present("/home/logs/log-00003.txt.gz"));
      report += std::to_string(Present("/home/logs/log-00007.txt.gz")) + " ";
    }
    for (int i = 0; i < 3; ++i) {
      report += std::to_string(UnlinkEarliestVarLogMessage());
      report += std::to_string(Present("/var/log/messages.3.gz"));
      report += std::to_string(Present("/var/log/messages.12.gz")) + " ";
    }
    return report;
  });
  if (result.unsupported) GTEST_SKIP() << result.error;
  ASSERT_TRUE(result.ran) << result.error;
  // Each group holds the return value, then whether the lower and the higher number still exist.
  // "101" means log 3 went and 7 stayed, "110" that messages 12 went and 3 stayed; "100" is the
  // second deletion and "000" finds nothing.
  EXPECT_EQ(result.report, "101 100 000 110 100 000 ");
}

}  // namespace
}  // namespace norv::upgrader::cleanup::utils
