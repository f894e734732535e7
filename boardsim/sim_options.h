// The boardsim command line.
#ifndef BOARDSIM_SIM_OPTIONS_H
#define BOARDSIM_SIM_OPTIONS_H

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace boardsim {

enum class NodeKind { Text, Missing, Directory };

// One set-up step on the board, applied in command-line order before the
// command starts.
struct SetupAction {
  enum class Kind { Remove, Copy, Write, WriteFrom, Link, Mkdir };
  Kind kind = Kind::Mkdir;
  std::string boardPath;
  std::string value;  // host path (Copy, WriteFrom), content (Write), target (Link)
};

struct SimOptions {
  std::vector<std::string> command;

  NodeKind node = NodeKind::Text;
  std::string nodeText = "30\n";

  uint64_t rootSize = 0;
  bool durable = false;  // the upper layer honours syncs (no "volatile" overlay)
  uint64_t tmpSize = 256ull << 20;
  uint32_t mtd0Size = 8u << 20;
  uint32_t mtd1Size = 1u << 20;

  std::vector<SetupAction> setup;
  std::vector<std::string> binds;
  std::map<std::string, int> failing;
  std::vector<std::string> missing;
  std::vector<std::pair<std::string, std::string>> env;

  bool serviceManager = true;
  std::string watchdogProgram;
  std::vector<std::string> collect;
  unsigned timeoutSeconds = 120;  // 0: no time bound

  // Kill points (kill_shim.c): the board program whose file-changing calls
  // are counted, and the call before which it is killed (0: count only).
  std::string killProgram;
  uint64_t killAtCall = 0;
  // Failed calls of the same program, in the same numbering: call
  // failAtCall fails with errno failAtErrno (0: none), and from call
  // failCallsFrom on every call named in failCalls ("open", "write",
  // "fsync", ... or "all") fails with failCallsErrno.
  uint64_t failAtCall = 0;
  int failAtErrno = 0;
  std::vector<std::string> failCalls;
  uint64_t failCallsFrom = 0;
  int failCallsErrno = 0;

  std::string resultDir;  // empty: a fresh directory under $TMPDIR or /tmp, kept
  bool summary = false;
  std::string toolBinary;  // empty: boardsim-tool next to the boardsim program
};

// False with a message on a bad command line; `help` is set for --help.
bool ParseOptions(const std::vector<std::string>& args, SimOptions& options, bool& help,
                  std::string& error);

std::string UsageText();

// An errno given as its name (EIO, ENOSPC, ...) or its number (1 to 4095).
bool ParseErrno(const std::string& text, int& value);

}  // namespace boardsim

#endif
