/*
 * Derives two argument vectors from the watchdog's path: one starts the program, the other kills
 * it by name. The kill side takes the name from the path, cuts it and escapes it, in that order.
 */
#include "upgrader/watchdog_program.h"

#include <cstring>

namespace norv::upgrader {

namespace {

const size_t kDirectoryPrefixLength = 5;  // "/tmp/"
const size_t kKernelProcessNameLength = 15;  // TASK_COMM_LEN less its NUL

bool IsPatternSpecial(char c) {
  // strchr also finds the string's own terminator, so a NUL has to be ruled out first.
  return c != '\0' && std::strchr(".[]()*+?{}|^$\\", c) != nullptr;
}

}  // namespace

std::string WatchdogProcessName(const std::string& watchdogPath) {
  // substr throws when the start lies past the end, so short paths return before it.
  if (watchdogPath.size() <= kDirectoryPrefixLength) return std::string();
  return watchdogPath.substr(kDirectoryPrefixLength);
}

std::string EscapeProcessPattern(const std::string& processName) {
  std::string pattern;
  pattern.reserve(processName.size());
  for (char c : processName) {
    if (IsPatternSpecial(c)) pattern += '\\';
    pattern += c;
  }
  return pattern;
}

std::vector<std::string> WatchdogKillCommand(const std::string& watchdogPath) {
  std::string name = WatchdogProcessName(watchdogPath);
  if (name.empty()) return {};
  // Cutting after escaping would count the backslashes towards the 15 bytes and could split an
  // escaped pair.
  return {"pkill", "-9", "-x", "--", EscapeProcessPattern(name.substr(0, kKernelProcessNameLength))};
}

std::vector<std::string> WatchdogStartCommand(const std::string& watchdogPath) {
  // An empty path stays empty; "./" would name the working directory.
  if (!watchdogPath.empty() && watchdogPath.find('/') == std::string::npos) {
    return {"./" + watchdogPath};
  }
  return {watchdogPath};
}

}  // namespace norv::upgrader
