// The subcommands of fwpkg. Each is one file with one entry function; the
// table in main.cpp maps names to them.
#ifndef NORV_FWPKG_COMMAND_H
#define NORV_FWPKG_COMMAND_H

namespace norv::fwpkg {

// Exit statuses shared by every subcommand.
constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;  // bad input, a package that does not verify
constexpr int kExitUsage = 2;    // wrong command line

// argv[0] is the subcommand's name; options and operands follow.
using CommandFunction = int (*)(int argc, char** argv);

struct Command {
  const char* name;
  const char* summary;
  CommandFunction run;
};

}  // namespace norv::fwpkg

#endif
