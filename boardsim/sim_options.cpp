/*
 * Turns the boardsim command line into a SimOptions, or into an error message and false.
 * ParseOptions walks the arguments up to "--" and hands each one to Parser::One, which picks the
 * option, fetches its value with Value and checks it with the small parsers at the top. Value
 * advances the index that the loop also uses, so the walk resumes behind the value. The first
 * error ends the walk, and what was stored before it stays in the options, so they are meaningful
 * only after a true result. Repeating an option replaces a single value but adds to a list.
 */
#include "boardsim/sim_options.h"

#include <cerrno>
#include <cstdlib>

#include "boardsim/nand_image.h"

namespace boardsim {

namespace {

// Bytes with an optional K, M or G (powers of 1024).
bool ParseSize(const std::string& text, uint64_t& value) {
  // strtoull would skip leading blanks and accept a sign, turning "-1" into a huge number, so the
  // first character must be a digit.
  if (text.empty() || text[0] < '0' || text[0] > '9') return false;
  // strtoull sets errno on overflow but does not clear it on success, so a value left by an
  // earlier call would look like an error here.
  errno = 0;
  char* end = nullptr;
  unsigned long long v = strtoull(text.c_str(), &end, 10);
  if (errno != 0) return false;
  std::string suffix(end);
  unsigned shift = 0;
  if (suffix == "K" || suffix == "k") shift = 10;
  else if (suffix == "M" || suffix == "m") shift = 20;
  else if (suffix == "G" || suffix == "g") shift = 30;
  else if (!suffix.empty()) return false;
  // The largest count that can be shifted without losing high bits: for K it is 2^54 - 1. A good
  // value such as "64M" becomes 64 << 20 = 67108864.
  if (shift && v > (~0ull >> shift)) return false;
  value = v << shift;
  return true;
}

// Splits at the first separator, so later ones stay in the right part: "A=1=2" gives "A" and
// "1=2". The left part must not be empty, but the right one may be; callers that need it check it
// themselves. The outputs are untouched on failure.
bool SplitAt(const std::string& text, char separator, std::string& left, std::string& right) {
  size_t at = text.find(separator);
  if (at == std::string::npos || at == 0) return false;
  left = text.substr(0, at);
  right = text.substr(at + 1);
  return true;
}

bool IsBoardPath(const std::string& path) { return !path.empty() && path[0] == '/'; }

// ParseSize supplies the digit and overflow checks; the last test then refuses its suffixes, since
// "1K" would otherwise pass as call 1024. Zero is refused because the options use 0 to mean that
// no call was chosen.
bool ParseCallNumber(const std::string& text, uint64_t& value) {
  return ParseSize(text, value) && value > 0 && text.find_first_not_of("0123456789") == std::string::npos;
}

// "A,B,C" into its names; false when one is empty.
bool ParseNames(const std::string& text, std::vector<std::string>& names) {
  // Clearing first makes a repeated option replace the earlier names instead of adding to them.
  names.clear();
  size_t start = 0;
  for (;;) {
    size_t comma = text.find(',', start);
    std::string name = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    // An empty name arises from a leading, doubled or trailing comma: "write," yields "write" and
    // then "". The names are not compared with a list of known calls, so a misspelt one is
    // accepted here.
    if (name.empty() || name.find_first_of(" \t") != std::string::npos) return false;
    names.push_back(name);
    if (comma == std::string::npos) return true;
    start = comma + 1;
  }
}

// "PROGRAM:A:B..." into the program (an absolute board path, which may hold
// colons) and `count` fields after it.
bool SplitProgramFields(const std::string& text, size_t count, std::string& program,
                        std::vector<std::string>& fields) {
  fields.assign(count, "");
  std::string rest = text;
  // Fields are taken off the right end, which is what lets the program path keep its colons. With
  // count 2, "/usr/bin/a:b:3:EIO" first gives fields[1] = "EIO", then fields[0] = "3", and leaves
  // "/usr/bin/a:b". With too few colons, as in "/usr/bin/a:3", the second round finds none and
  // fails.
  for (size_t i = count; i > 0; --i) {
    size_t colon = rest.rfind(':');
    if (colon == std::string::npos) return false;
    fields[i - 1] = rest.substr(colon + 1);
    rest = rest.substr(0, colon);
  }
  program = rest;
  return IsBoardPath(program);
}

// Accepts whole erase blocks only, so 256K passes as two blocks of 128K and 1000 does not. The
// upper bound protects the cast to 32 bits: 4G would become 0.
bool ParseFlashSize(const std::string& text, uint32_t& size) {
  uint64_t value = 0;
  if (!ParseSize(text, value) || value == 0 || value % kEraseBlockSize != 0 || value > 0xFFFFFFFFull)
    return false;
  size = static_cast<uint32_t>(value);
  return true;
}

// State of one walk over the command line. The references point at the caller's objects, so the
// parser must not outlive the ParseOptions call that makes it; i is the index of the argument
// being read.
struct Parser {
  const std::vector<std::string>& args;
  SimOptions& options;
  std::string& error;
  size_t i = 0;

  // Takes the next argument whatever it looks like, so "--" or another option name directly after
  // an option that needs a value is consumed as that value. On success i rests on the value, and
  // the loop in ParseOptions steps past it.
  bool Value(const std::string& option, std::string& value) {
    if (i + 1 >= args.size()) {
      error = option + " needs a value";
      return false;
    }
    value = args[++i];
    return true;
  }

  // Returns false in every case, so a caller can set the message and fail in one statement.
  bool Bad(const std::string& option, const std::string& value, const char* what) {
    error = option + " " + value + ": " + what;
    return false;
  }

  // Kill points and failed calls count the calls of one program.
  bool CountedProgram(const std::string& option, const std::string& program) {
    // The kill and failure options share one program and one numbering of its calls. The first of
    // them to appear fixes the program, and later ones must spell it exactly the same; an empty
    // name means none is fixed yet.
    if (!options.killProgram.empty() && options.killProgram != program) {
      return Bad(option, program, ("the calls of " + options.killProgram + " are counted already").c_str());
    }
    options.killProgram = program;
    return true;
  }

  // Shared by the six set-up options, which differ only in how the value divides into a board path
  // and the rest.
  bool Setup(const std::string& option, SetupAction::Kind kind) {
    std::string value;
    if (!Value(option, value)) return false;
    SetupAction action;
    action.kind = kind;
    bool split = true;
    switch (kind) {
      case SetupAction::Kind::Remove:
      case SetupAction::Kind::Mkdir: action.boardPath = value; break;
      // Copy names the host side first, so the outputs are swapped compared with the case below.
      // The split is at the first colon: a board path may contain one, as in "/host/a:/board:b",
      // but a host path may not.
      case SetupAction::Kind::Copy: split = SplitAt(value, ':', action.value, action.boardPath); break;
      default: split = SplitAt(value, '=', action.boardPath, action.value); break;
    }
    if (!split) return Bad(option, value, "malformed value");
    // Only the board side is checked; the host path, content or link target is stored as given.
    if (!IsBoardPath(action.boardPath)) return Bad(option, value, "board path must be absolute");
    // One list for all kinds keeps the steps in command-line order, which matters when, say, a
    // removal follows a copy to the same path.
    options.setup.push_back(action);
    return true;
  }

  // Handles one option together with its value. Each false return leaves a message in error, which
  // ParseOptions passes on unchanged.
  bool One(const std::string& option) {
    std::string value;
    uint64_t size = 0;
    if (option == "--board-text") {
      if (!Value(option, value)) return false;
      // The three board options write the same field, so the last one given decides.
      options.node = NodeKind::Text;
      options.nodeText = value;
    } else if (option == "--board-missing") {
      options.node = NodeKind::Missing;
    } else if (option == "--board-directory") {
      options.node = NodeKind::Directory;
    } else if (option == "--root-size" || option == "--tmp-size") {
      if (!Value(option, value)) return false;
      // Zero is allowed for the root, where it equals the default, but not for /tmp.
      if (!ParseSize(value, size) || (option == "--tmp-size" && size == 0))
        return Bad(option, value, "not a size");
      (option == "--root-size" ? options.rootSize : options.tmpSize) = size;
    } else if (option == "--mtd0-size" || option == "--mtd1-size") {
      if (!Value(option, value)) return false;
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
      // The test for an empty status is needed because strtol reads "" as 0 and stops at the
      // terminator, so "rm=" would otherwise count as status 0.
      if (!SplitAt(value, '=', tool, status) || status.empty()) return Bad(option, value, "expected TOOL=STATUS");
      long code = strtol(status.c_str(), &end, 10);
      // An overlong number needs no errno check: strtol then returns the largest or smallest long,
      // which is outside 0 to 255.
      if (*end != '\0' || code < 0 || code > 255) return Bad(option, value, "status must be 0 to 255");
      options.failing[tool] = static_cast<int>(code);
    } else if (option == "--missing") {
      if (!Value(option, value)) return false;
      // Tools are named without a directory, so a slash is refused.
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
      // The order of the tests matters: IsBoardPath refuses an empty string before back() is
      // called, which needs at least one character.
      if (!IsBoardPath(value) || value.back() == '/') return Bad(option, value, "must be an absolute board file path");
      options.watchdogProgram = value;
    } else if (option == "--kill-at") {
      std::string program;
      std::vector<std::string> fields;
      if (!Value(option, value)) return false;
      if (!SplitProgramFields(value, 1, program, fields) || !ParseCallNumber(fields[0], size))
        return Bad(option, value, "expected an absolute board path, a colon and a call number from 1");
      // Checked before the call number is stored, so a number is not recorded for a second
      // program.
      if (!CountedProgram(option, program)) return false;
      options.killAtCall = size;
    } else if (option == "--count-calls") {
      if (!Value(option, value)) return false;
      if (!IsBoardPath(value)) return Bad(option, value, "must be an absolute board path");
      // Only the program is recorded. With no --kill-at, killAtCall stays 0, which means counting
      // without a kill.
      if (!CountedProgram(option, value)) return false;
    } else if (option == "--fail-at") {
      std::string program;
      std::vector<std::string> fields;
      if (!Value(option, value)) return false;
      if (!SplitProgramFields(value, 2, program, fields) || !ParseCallNumber(fields[0], size) ||
          !ParseErrno(fields[1], options.failAtErrno))
        return Bad(option, value, "expected PROGRAM:N:ERRNO (an absolute board path, a call number from 1, "
                                  "an errno name or number)");
      if (!CountedProgram(option, program)) return false;
      options.failAtCall = size;
    } else if (option == "--fail-calls") {
      std::string program;
      std::vector<std::string> fields;
      if (!Value(option, value)) return false;
      // The fields are the names, the first call number and the errno, in that order. They are
      // written straight into the options, so a refused value can leave some of them changed.
      if (!SplitProgramFields(value, 3, program, fields) || !ParseNames(fields[0], options.failCalls) ||
          !ParseCallNumber(fields[1], options.failCallsFrom) || !ParseErrno(fields[2], options.failCallsErrno))
        return Bad(option, value, "expected PROGRAM:CALL[,CALL...]:N:ERRNO (an absolute board path, call "
                                  "names or all, a call number from 1, an errno name or number)");
      if (!CountedProgram(option, program)) return false;
    } else if (option == "--collect") {
      if (!Value(option, value)) return false;
      if (!IsBoardPath(value)) return Bad(option, value, "board path must be absolute");
      options.collect.push_back(value);
    } else if (option == "--timeout") {
      if (!Value(option, value)) return false;
      // The value goes through ParseSize, so "2K" means 2048 seconds and 0 is accepted as no time
      // bound. The limit also keeps the cast to unsigned from losing bits.
      if (!ParseSize(value, size) || size > 1000000) return Bad(option, value, "not a number of seconds");
      options.timeoutSeconds = static_cast<unsigned>(size);
    } else if (option == "--result-dir") {
      // A missing value and an empty one end in the same message, as Bad overwrites the one from
      // Value. An empty resultDir therefore still means that the option was not given.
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

// Does not reset the options first: fields that the command line leaves alone keep what the caller
// had in them, normally the defaults.
bool ParseOptions(const std::vector<std::string>& args, SimOptions& options, bool& help,
                  std::string& error) {
  help = false;
  Parser parser{args, options, error};
  for (; parser.i < args.size(); ++parser.i) {
    const std::string& arg = args[parser.i];
    if (arg == "--") {
      // Everything after the first "--" is copied unread, so the command may have options with the
      // same names as those of boardsim.
      options.command.assign(args.begin() + static_cast<long>(parser.i) + 1, args.end());
      break;
    }
    // Returns true at once without requiring a command, so callers must look at help before they
    // use the options. An error in an earlier argument is reported instead, and "--help" in the
    // place of a value is not seen here.
    if (arg == "--help" || arg == "-h") {
      help = true;
      return true;
    }
    if (!parser.One(arg)) return false;
  }
  // Reached both when "--" is absent and when nothing follows it.
  if (options.command.empty()) {
    error = "no command given (boardsim [options] -- COMMAND [ARGS...])";
    return false;
  }
  return true;
}

// Tries the names first, by exact and case-sensitive match, then a plain number. ParseCallNumber
// already refuses 0 and suffixes; 4095 is the highest errno a Linux system call can return. The
// value is untouched on failure.
bool ParseErrno(const std::string& text, int& value) {
  // The numbers come from the platform's own macros, since some errno values differ between
  // architectures.
  static const struct {
    const char* name;
    int value;
  } kNames[] = {{"EIO", EIO},       {"ENOSPC", ENOSPC}, {"EDQUOT", EDQUOT}, {"EROFS", EROFS},
                {"EFBIG", EFBIG},   {"EACCES", EACCES}, {"EPERM", EPERM},   {"ENOMEM", ENOMEM},
                {"EINTR", EINTR},   {"EAGAIN", EAGAIN}, {"EBUSY", EBUSY},   {"EEXIST", EEXIST},
                {"ENOENT", ENOENT}, {"EMFILE", EMFILE}, {"ENFILE", ENFILE}, {"EXDEV", EXDEV}};
  for (const auto& known : kNames) {
    if (text == known.name) {
      value = known.value;
      return true;
    }
  }
  uint64_t number = 0;
  if (!ParseCallNumber(text, number) || number > 4095) return false;
  value = static_cast<int>(number);
  return true;
}

// The text is kept by hand, so a new option in Parser::One needs an entry here too. In the raw
// string backslashes are literal, and a closing parenthesis directly followed by a double quote
// would end it early.
std::string UsageText() {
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

Kill points and failed calls (for tests of interrupted runs and errors):
  --kill-at PROGRAM:N     the first process running the board program PROGRAM
                          that reaches its N-th file-changing call is killed
                          with SIGKILL just before it (once per board)
  --count-calls PROGRAM   only count the calls of PROGRAM (RESULT/kills)
  --fail-at PROGRAM:N:ERRNO
                          PROGRAM's N-th file-changing call fails with ERRNO
                          (a name such as EIO or ENOSPC, or a number) instead
                          of being made (once per board)
  --fail-calls PROGRAM:CALLS:N:ERRNO
                          from its N-th file-changing call on, every call of
                          PROGRAM named in CALLS (names separated by commas:
                          open, write, fsync, rename, ... or all) fails with
                          ERRNO (a full disk: write from call N)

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
