/*
 * Turns the boardsim command line into SimOptions and holds the help text. ParseOptions walks the
 * arguments up to "--" and hands each one to Parser::One, which stores the setting and, through
 * Value, moves the shared index past any value it uses. The first failure ends the walk with a
 * message in `error`, and settings made before it stay in `options`. A new option needs a branch
 * in One and a line in UsageText.
 */
#include "boardsim/sim_options.h"

#include <cerrno>
#include <cstdlib>

#include "boardsim/nand_image.h"

namespace boardsim {

namespace {

// Bytes with an optional K, M or G (powers of 1024).
bool ParseSize(const std::string& text, uint64_t& value) {
  // strtoull would accept spaces and a sign, so the text must start with a digit.
  if (text.empty() || text[0] < '0' || text[0] > '9') return false;
  errno = 0;
  char* end = nullptr;
  unsigned long long v = strtoull(text.c_str(), &end, 10);
  if (errno != 0) return false;
  // What follows the digits must be empty or exactly one known letter; "8MB" is refused.
  std::string suffix(end);
  unsigned shift = 0;
  if (suffix == "K" || suffix == "k") shift = 10;
  else if (suffix == "M" || suffix == "m") shift = 20;
  else if (suffix == "G" || suffix == "g") shift = 30;
  else if (!suffix.empty()) return false;
  // Shifting would silently drop high bits. With G the largest number allowed is 2^34 - 1 =
  // 17179869183. For "128K", 128 << 10 gives 131072.
  if (shift && v > (~0ull >> shift)) return false;
  value = v << shift;
  return true;
}

// Cuts at the first separator, so "A=b=c" gives "A" and "b=c". The left part must not be empty but
// the right one may be, which lets --write create an empty file and --env set an empty value.
bool SplitAt(const std::string& text, char separator, std::string& left, std::string& right) {
  size_t at = text.find(separator);
  if (at == std::string::npos || at == 0) return false;
  left = text.substr(0, at);
  right = text.substr(at + 1);
  return true;
}

bool IsBoardPath(const std::string& path) { return !path.empty() && path[0] == '/'; }

// The upper limit makes the cast to 32 bits lossless: "4G" is one byte too many and is refused.
// `size` changes only on success.
bool ParseFlashSize(const std::string& text, uint32_t& size) {
  uint64_t value = 0;
  if (!ParseSize(text, value) || value == 0 || value % kEraseBlockSize != 0 || value > 0xFFFFFFFFull)
    return false;
  size = static_cast<uint32_t>(value);
  return true;
}

// The state of one walk over the arguments. It holds references, so it must not outlive the
// objects given to ParseOptions, and its methods write straight into the caller's options and
// error.
struct Parser {
  const std::vector<std::string>& args;
  SimOptions& options;
  std::string& error;
  // Index of the argument being handled. Value advances it and the loop in ParseOptions steps on
  // from there.
  size_t i = 0;

  // Takes the next argument whatever it looks like, so a value may begin with dashes; even "--" is
  // taken as a value here.
  bool Value(const std::string& option, std::string& value) {
    if (i + 1 >= args.size()) {
      error = option + " needs a value";
      return false;
    }
    value = args[++i];
    return true;
  }

  // Always returns false, so that a caller can set the message and fail in one statement.
  bool Bad(const std::string& option, const std::string& value, const char* what) {
    error = option + " " + value + ": " + what;
    return false;
  }

  // Handles the set-up options, whose order matters: each action is appended to one list, whatever
  // its kind, so the list keeps the order of the command line.
  bool Setup(const std::string& option, SetupAction::Kind kind) {
    std::string value;
    if (!Value(option, value)) return false;
    SetupAction action;
    action.kind = kind;
    // Stays true for the kinds that take a single path and have nothing to split.
    bool split = true;
    switch (kind) {
      case SetupAction::Kind::Remove:
      case SetupAction::Kind::Mkdir: action.boardPath = value; break;
      // --copy names the host side first, so here the left part is the value and the right part
      // the board path; the "=" forms have them the other way round.
      case SetupAction::Kind::Copy: split = SplitAt(value, ':', action.value, action.boardPath); break;
      default: split = SplitAt(value, '=', action.boardPath, action.value); break;
    }
    if (!split) return Bad(option, value, "malformed value");
    if (!IsBoardPath(action.boardPath)) return Bad(option, value, "board path must be absolute");
    options.setup.push_back(action);
    return true;
  }

  // Handles one option and its value. False means that `error` is set. Options that store a single
  // setting replace an earlier one, while those that append, such as --bind or --collect, add up.
  bool One(const std::string& option) {
    std::string value;
    uint64_t size = 0;
    // The three --board options share options.node, so the last one given decides.
    if (option == "--board-text") {
      if (!Value(option, value)) return false;
      options.node = NodeKind::Text;
      options.nodeText = value;
    } else if (option == "--board-missing") {
      options.node = NodeKind::Missing;
    } else if (option == "--board-directory") {
      options.node = NodeKind::Directory;
    } else if (option == "--root-size" || option == "--tmp-size") {
      if (!Value(option, value)) return false;
      // A size of 0 is refused for --tmp-size only. The conditional expression below picks the
      // field that gets the size.
      if (!ParseSize(value, size) || (option == "--tmp-size" && size == 0))
        return Bad(option, value, "not a size");
      (option == "--root-size" ? options.rootSize : options.tmpSize) = size;
    } else if (option == "--mtd0-size" || option == "--mtd1-size") {
      if (!Value(option, value)) return false;
      // The target field is picked by name and passed by reference, so ParseFlashSize writes
      // straight into the options.
      if (!ParseFlashSize(value, option == "--mtd0-size" ? options.mtd0Size : options.mtd1Size))
        return Bad(option, value, "must be a non-zero multiple of 131072 below 4 GiB");
    } else if (option == "--copy") {
      return Setup(option, SetupAction::Kind::Copy);
    } else if (option == "--write") {
      return Setup(option, SetupAction::Kind::Write);
    } else if (option == "--write-from") {
      return Setup(option, SetupAction::Kind::WriteFrom);
    } else if (option == "--link") {
      return Setup(option, SetupAction::Kind::Link);
    } else if (option == "--mkdir") {
      return Setup(option, SetupAction::Kind::Mkdir);
    } else if (option == "--remove") {
      return Setup(option, SetupAction::Kind::Remove);
    } else if (option == "--bind") {
      if (!Value(option, value)) return false;
      if (!IsBoardPath(value)) return Bad(option, value, "must be an absolute host directory");
      options.binds.push_back(value);
    } else if (option == "--fail") {
      std::string tool, status;
      if (!Value(option, value)) return false;
      char* end = nullptr;
      // An empty status needs its own test: strtol would read "" as 0 and stop at its end, which
      // looks like success.
      if (!SplitAt(value, '=', tool, status) || status.empty()) return Bad(option, value, "expected TOOL=STATUS");
      long code = strtol(status.c_str(), &end, 10);
      // Range checking also catches overflow, since strtol then returns a limit of long, far
      // outside 0 to 255.
      if (*end != '\0' || code < 0 || code > 255) return Bad(option, value, "status must be 0 to 255");
      // Kept by tool name, so a repeated TOOL gets the last status given.
      options.failing[tool] = static_cast<int>(code);
    } else if (option == "--missing") {
      if (!Value(option, value)) return false;
      if (value.empty() || value.find('/') != std::string::npos) return Bad(option, value, "not a tool name");
      options.missing.push_back(value);
    } else if (option == "--env") {
      std::string name, setting;
      if (!Value(option, value)) return false;
      if (!SplitAt(value, '=', name, setting)) return Bad(option, value, "expected NAME=VALUE");
      options.env.emplace_back(name, setting);
    } else if (option == "--durable") {
      options.durable = true;
    } else if (option == "--no-service-manager") {
      options.serviceManager = false;
    } else if (option == "--watchdog-program") {
      if (!Value(option, value)) return false;
      if (!IsBoardPath(value) || value.back() == '/') return Bad(option, value, "must be an absolute board file path");
      options.watchdogProgram = value;
    } else if (option == "--kill-at") {
      std::string program, point;
      if (!Value(option, value)) return false;
      // The last colon separates, so the program path may contain colons itself: "/opt/a:b:3"
      // means call 3 of "/opt/a:b".
      size_t colon = value.rfind(':');
      if (colon == std::string::npos) return Bad(option, value, "expected PROGRAM:N");
      program = value.substr(0, colon);
      point = value.substr(colon + 1);
      // ParseSize does the number and overflow checks, but it also takes suffixes, so the digit
      // test is needed to refuse "2K" as a call number. Zero is refused because calls count from 1
      // and 0 stands for counting only.
      if (!IsBoardPath(program) || !ParseSize(point, size) || size == 0 ||
          point.find_first_not_of("0123456789") != std::string::npos)
        return Bad(option, value, "expected an absolute board path, a colon and a call number from 1");
      options.killProgram = program;
      options.killAtCall = size;
    } else if (option == "--count-calls") {
      if (!Value(option, value)) return false;
      if (!IsBoardPath(value)) return Bad(option, value, "must be an absolute board path");
      // Shares its two fields with --kill-at, so the later of the two options wins. The 0 asks for
      // counting without a kill.
      options.killProgram = value;
      options.killAtCall = 0;
    } else if (option == "--collect") {
      if (!Value(option, value)) return false;
      if (!IsBoardPath(value)) return Bad(option, value, "board path must be absolute");
      options.collect.push_back(value);
    } else if (option == "--timeout") {
      if (!Value(option, value)) return false;
      // The bound keeps the cast to unsigned lossless. Zero is valid and means no time limit.
      if (!ParseSize(value, size) || size > 1000000) return Bad(option, value, "not a number of seconds");
      options.timeoutSeconds = static_cast<unsigned>(size);
    } else if (option == "--result-dir") {
      // With no argument left, Bad replaces the message that Value has just set.
      if (!Value(option, value) || value.empty()) return Bad(option, value, "needs a directory");
      options.resultDir = value;
    } else if (option == "--summary") {
      options.summary = true;
    } else if (option == "--tool") {
      return Value(option, options.toolBinary);
    } else {
      error = "unknown option " + option;
      return false;
    }
    return true;
  }
};

}  // namespace

// Returns true with `help` set as soon as --help is met, before the check for a command, so help
// needs none. The caller has to look at `help` first, because the options are then only partly
// read. Bad options ahead of --help still fail.
bool ParseOptions(const std::vector<std::string>& args, SimOptions& options, bool& help,
                  std::string& error) {
  help = false;
  Parser parser{args, options, error};
  for (; parser.i < args.size(); ++parser.i) {
    // This reference stays valid while Value moves the index, since the vector doesn't change, so
    // messages still name the option and not its value.
    const std::string& arg = args[parser.i];
    if (arg == "--") {
      // Everything after "--" belongs to the command, even words that look like options: "-- ls
      // --help" passes --help to ls.
      options.command.assign(args.begin() + static_cast<long>(parser.i) + 1, args.end());
      break;
    }
    if (arg == "--help" || arg == "-h") {
      help = true;
      return true;
    }
    if (!parser.One(arg)) return false;
  }
  // Covers both a missing "--" and one with nothing after it.
  if (options.command.empty()) {
    error = "no command given (boardsim [options] -- COMMAND [ARGS...])";
    return false;
  }
  return true;
}

std::string UsageText() {
  // In a raw string the backslashes print as written, so "30\n" appears with its \n. The defaults
  // named in the text are not taken from SimOptions and must be changed along with it.
  return R"(Usage: boardsim [OPTIONS] -- COMMAND [ARGS...]

Runs COMMAND as root on a simulated board and records what it does. The
machine running boardsim is not changed: the board is a private mount and
PID namespace whose root is an overlay over the host's root directory.

Board:
  --board-text TEXT       /sys/kernel/tarnix/board holds TEXT (default "30\n";
                          the text is taken as given, e.g. --board-text $'32\n')
  --board-missing         there is no /sys/kernel/tarnix/board
  --board-directory       /sys/kernel/tarnix/board is a directory
  --root-size BYTES       keep the root's changes on a tmpfs of BYTES, so that
                          statvfs("/") reports BYTES minus what was written
                          (default: on the host disk under the result directory)
  --durable               let syncs of the root reach the host disk (by default
                          the overlay is "volatile": the run's changes are
                          thrown away, so their syncs are skipped)
  --tmp-size BYTES        size of the board's /tmp tmpfs (default 256M)
  --mtd0-size BYTES       size of the /dev/mtd0 NAND image (default 8M)
  --mtd1-size BYTES       size of the /dev/mtd1 NAND image (default 1M)
                          (sizes: multiples of the 128K erase block; BYTES
                          accepts a K, M or G suffix)

Set-up, applied in the order given (parent directories are created):
  --copy HOST:BOARD       copy a host file, link or directory tree to BOARD
  --write BOARD=CONTENT   write CONTENT to the regular file BOARD (mode 0644)
  --write-from BOARD=FILE write the host FILE's content to BOARD (mode 0644)
  --link BOARD=TARGET     make BOARD a symbolic link to TARGET
  --mkdir BOARD           create the directory BOARD (mode 0755; one that is
                          there keeps its contents and gets that mode)
  --remove BOARD          delete BOARD (directories with their contents)
  --bind HOSTDIR          show the host directory HOSTDIR read-only at the same
                          path (for trees the root overlay does not show)
  --watchdog-program PATH put a recording program at PATH that stays alive
                          until it is killed

Tools:
  --fail TOOL=STATUS      TOOL records its call and exits with STATUS
  --missing TOOL          TOOL does not exist on the board (the shell says 127)
  --no-service-manager    do not start the "service-manager" process
  --env NAME=VALUE        add NAME to the command's environment

Kill points (for tests of interrupted runs):
  --kill-at PROGRAM:N     the first process running the board program PROGRAM
                          that reaches its N-th file-changing call is killed
                          with SIGKILL just before it (once per board)
  --count-calls PROGRAM   only count the calls of PROGRAM (RESULT/kills)

Run and results:
  --collect PATH          copy the board PATH back after the run
  --timeout SECONDS       stop the whole board after SECONDS (default 120,
                          0 = no bound)
  --result-dir DIR        write the results to DIR (default: a new directory
                          under $TMPDIR or /tmp, kept and named in the summary)
  --summary               print a readable account of the run to stdout
  --tool PATH             the stand-in binary to put on the board (default:
                          boardsim-tool beside the boardsim program)
  --help                  show this text

The exit status is COMMAND's own, 128 + N when a signal N ended it, 124 when
the time bound stopped the board and 125 when the simulator itself failed.
The result directory is described in boardsim/README.md.
)";
}

}  // namespace boardsim
