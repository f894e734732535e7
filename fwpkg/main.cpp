// fwpkg: builds and inspects upgrade packages for the people who make
// firmware. One subcommand per file; this table names them.
#include <cstdio>
#include <cstring>

#include "fwpkg/atomic_output.h"
#include "fwpkg/command.h"

namespace norv::fwpkg {

int RunCreate(int argc, char** argv);
int RunInfo(int argc, char** argv);
int RunVerify(int argc, char** argv);
int RunExtract(int argc, char** argv);
int RunFsdb(int argc, char** argv);
int RunBuild(int argc, char** argv);
int RunPlan(int argc, char** argv);
int RunKeygen(int argc, char** argv);
int RunSign(int argc, char** argv);

namespace {

// The usage text lists the commands in this order, and FindCommand searches the same rows, so a
// new command needs a declaration above and a row here.
const Command kCommands[] = {
    {"create", "write a package from files", RunCreate},
    {"info", "show a package's header and entries", RunInfo},
    {"verify", "check a package as the installer does", RunVerify},
    {"extract", "write one entry of a package to a file", RunExtract},
    {"fsdb", "write the filesystem database of a root filesystem", RunFsdb},
    {"build", "write a complete upgrade package from a root filesystem", RunBuild},
    {"plan", "tell what a package would change on a root filesystem", RunPlan},
    {"keygen", "write a new key pair for signing packages", RunKeygen},
    {"sign", "sign a package for boards that hold its public key", RunSign},
};

void PrintUsage(FILE* out) {
  std::fprintf(out,
               "Usage: fwpkg COMMAND [OPTION]... [ARGUMENT]...\n"
               "Build and inspect firmware upgrade packages.\n"
               "\n"
               "Commands:\n");
  for (const Command& command : kCommands) {
    // Names are padded to ten columns to line up the summaries. A longer name would push its own
    // summary to the right.
    std::fprintf(out, "  %-10s %s\n", command.name, command.summary);
  }
  std::fprintf(out,
               "\n"
               "Run 'fwpkg COMMAND --help' for the options of a command.\n"
               "Exit status: 0 on success, 1 on bad input, 2 on a usage error.\n");
}

// Only an exact name matches, so "cre" does not find "create". The pointer returned is into the
// static table, and null means no such command.
const Command* FindCommand(const char* name) {
  for (const Command& command : kCommands) {
    if (std::strcmp(command.name, name) == 0) return &command;
  }
  return nullptr;
}

}  // namespace

}  // namespace norv::fwpkg

int main(int argc, char** argv) {
  using namespace norv::fwpkg;
  // A missing command is an error, so the usage goes to stderr with a failing status, while
  // requested help goes to stdout with success.
  if (argc < 2) {
    PrintUsage(stderr);
    return kExitUsage;
  }
  const char* name = argv[1];
  if (std::strcmp(name, "--help") == 0 || std::strcmp(name, "-h") == 0 ||
      std::strcmp(name, "help") == 0) {
    // "help keygen" is run as "keygen --help", so each command's help has one source. An unknown
    // name after "help" falls through to the general usage.
    if (std::strcmp(name, "help") == 0 && argc > 2 && FindCommand(argv[2])) {
      // An array rather than a literal, because argv elements are pointers to writable characters.
      char help[] = "--help";
      char* helpArgv[] = {argv[2], help, nullptr};
      return FindCommand(argv[2])->run(2, helpArgv);
    }
    PrintUsage(stdout);
    return kExitOk;
  }
  const Command* command = FindCommand(name);
  if (command == nullptr) {
    std::fprintf(stderr, "fwpkg: unknown command '%s'\nTry 'fwpkg --help'.\n", name);
    return kExitUsage;
  }
  RemoveTempFileOnFatalSignals();
  // Dropping the program name makes the command's own name argv[0], which getopt_long skips.
  // "fwpkg keygen board" arrives as argc 2 with "keygen" and "board".
  return command->run(argc - 1, argv + 1);
}
