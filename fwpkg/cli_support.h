// Helpers shared by the fwpkg subcommands: messages, number operands and
// option parsing conventions.
#ifndef NORV_FWPKG_CLI_SUPPORT_H
#define NORV_FWPKG_CLI_SUPPORT_H

#include <getopt.h>

#include <cstdint>
#include <iostream>
#include <optional>
#include <string>

#include "fwpkg/counted_text.h"

namespace norv::fwpkg {

// "fwpkg: <message>" on standard error; returns kExitFailure.
int Fail(const std::string& message);

// "fwpkg <command>: warning: <message>" on standard error.
void Warn(const char* command, const std::string& message);

// The warnings of board::NameWarnings for the package at `path`, now.
void WarnAboutPackageName(const char* command, const std::string& path);

// "fwpkg <command>: <message>" and a hint to --help on standard error;
// returns kExitUsage.
int UsageError(const char* command, const std::string& message);

// Decimal, or hexadecimal with 0x; no sign, no blanks, at most `max`.
bool ParseNumber(const char* text, uint64_t max, uint64_t* value);

// Reports an option that getopt_long refused (unknown, or missing its
// argument), for the option at argv[optind - 1].
int OptionError(const char* command, int argc, char** argv);

// Starts option parsing afresh for one subcommand.
void ResetOptionParsing();

// Reads the options of a subcommand whose only ones are -v/--verbose and
// -h/--help (which prints `usage`). Returns the exit status when the
// subcommand ends here: after its help, or on an option it does not have.
std::optional<int> ReadVerboseOptions(const char* command, const char* usage, int argc,
                                      char** argv, bool* verbose);

// While alive, the reader's progress lines on standard output are dropped
// (unless `keep` is set).
class QuietStandardOutput {
 public:
  explicit QuietStandardOutput(bool keep) : active_(!keep) {
    if (active_) std::cout.setstate(std::ios::badbit);
  }
  ~QuietStandardOutput() {
    if (active_) std::cout.clear();
  }
  QuietStandardOutput(const QuietStandardOutput&) = delete;
  QuietStandardOutput& operator=(const QuietStandardOutput&) = delete;

 private:
  bool active_;
};

// The text's bytes up to its trailing NULs, quoted, with anything that is
// not printable ASCII escaped (\", \\, \0, \xHH).
std::string Quoted(const std::string& text);

// Opens and closes `path` to tell a missing, unreadable or not regular
// package apart from a damaged one (and so that a FIFO is refused instead
// of waited for); on failure sets *error to one line naming the path.
// *size, when given, gets the file's size.
bool CheckPackageFile(const std::string& path, std::string* error, uint64_t* size = nullptr);

}  // namespace norv::fwpkg

#endif
