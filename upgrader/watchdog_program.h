// The watchdog program named on the command line: how it is started beside
// the upgrade and how it is stopped by name when the upgrade ends.
#ifndef NORV_UPGRADER_WATCHDOG_PROGRAM_H
#define NORV_UPGRADER_WATCHDOG_PROGRAM_H

#include <string>
#include <vector>

namespace norv::upgrader {

// The path without its first five characters: for a program directly in
// "/tmp/", its file name. Empty for a path of five characters or fewer.
std::string WatchdogProcessName(const std::string& watchdogPath);

// The name with every character that an extended regular expression treats
// specially preceded by a backslash, so that pkill matches it literally.
std::string EscapeProcessPattern(const std::string& processName);

// The argument vector that kills the watchdog program by name with signal 9,
// or an empty vector when the path yields no process name. "-x" makes pkill
// match the whole process name, not a part of it; "--" ends its options, so
// a name beginning with '-' is taken as the name. pkill matches the kernel's
// process name, which holds at most the first 15 bytes of the program's file
// name: a longer name is cut there, as the kernel cuts it, so that the
// program is still found (a pattern of more than 15 bytes matches nothing).
std::vector<std::string> WatchdogKillCommand(const std::string& watchdogPath);

// The argument vector that starts the file at the path with no arguments. A
// path without a slash names a file in the working directory, not a program
// on PATH, so it is started as "./path".
std::vector<std::string> WatchdogStartCommand(const std::string& watchdogPath);

}  // namespace norv::upgrader

#endif
