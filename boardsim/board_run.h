// Client side of the board simulator: describe a board, run one command on it
// and read back what happened. The simulator itself is the `boardsim`
// program; this library starts it and parses its result directory.
#ifndef BOARDSIM_BOARD_RUN_H
#define BOARDSIM_BOARD_RUN_H

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace boardsim {

enum class BoardNode {
  Text,       // /sys/kernel/tarnix/board holds BoardSpec::boardText
  Missing,    // no such node
  Directory,  // the node is a directory: it opens, but reading it fails
};

struct BoardSpec {
  std::vector<std::string> command;  // argv run inside the board, as root, cwd "/"

  BoardNode boardNode = BoardNode::Text;
  std::string boardText = "30\n";

  // 0: the overlay's upper layer lives on the host's disk, under the result
  // directory. Otherwise a tmpfs of this many bytes holds it, so that the
  // free space of "/" on the board is that size minus what was written.
  uint64_t rootSize = 0;
  bool durable = false;  // syncs on "/" reach the host disk (for benchmarks of durable writes)
  uint64_t tmpSize = 256ull << 20;  // size of the board's /tmp tmpfs

  uint32_t mtd0Size = 8u << 20;  // NAND images, multiples of the 128 KiB erase block
  uint32_t mtd1Size = 1u << 20;

  // Set-up before the command runs, applied in this order.
  std::vector<std::string> removals;                          // board paths deleted
  std::vector<std::pair<std::string, std::string>> copies;    // host path -> board path
  std::vector<std::pair<std::string, std::string>> files;     // board path -> content
  std::vector<std::pair<std::string, std::string>> links;     // board path -> link target
  std::vector<std::string> directories;                       // board paths created (with parents)

  // Host directories made visible read-only at the same path on the board
  // (for build trees that the host root does not show, e.g. under /tmp).
  std::vector<std::string> binds;

  std::map<std::string, int> failingTools;  // stand-in name -> exit status it returns
  std::vector<std::string> missingTools;    // tools that do not exist on the board

  bool serviceManager = true;      // run a "service-manager" process
  std::string watchdogProgram;     // board path where a recording watchdog program is installed

  std::vector<std::string> collect;  // board paths copied back after the run

  // Kill points: the processes running the board program `killProgram`
  // count their file-changing calls; the first to reach call `killAtCall`
  // (from 1) is killed with SIGKILL just before it, once per board. 0 only
  // counts. See boardsim/README.md for the calls that count.
  std::string killProgram;
  uint64_t killAtCall = 0;
  // Failed calls of `killProgram`, in the same numbering and once per board
  // as well: call `failAtCall` fails with errno `failAtErrno` instead of
  // being made (0: none), and from call `failCallsFrom` on every call
  // named in `failCalls` ("write", "fsync", "all", ...) fails with
  // `failCallsErrno` (0: none).
  uint64_t failAtCall = 0;
  int failAtErrno = 0;
  std::vector<std::string> failCalls;
  uint64_t failCallsFrom = 1;
  int failCallsErrno = 0;

  unsigned timeoutSeconds = 120;
  std::string resultDir;  // empty: a fresh temporary directory
  bool keepResultDir = false;  // keep a temporary result directory after the BoardRun is destroyed
};

// A call that the kill-point library failed.
struct FailedCall {
  uint64_t atCall = 0;  // its number among the program's counted calls
  std::string call;     // the interposed function, e.g. "write"
  std::string arg;      // its path argument, or ""
  int error = 0;        // the errno it failed with
};

struct SyslogRecord {
  int priority = -1;  // 0..7
  int facility = -1;  // LOG_USER is 1
  std::string tag;    // identity, e.g. the program's name
  std::string text;   // exact message text, line end included when sent
  uint64_t timeNs = 0;  // CLOCK_REALTIME at which the kernel queued the record
  int pid = 0;          // the "[pid]" of the header when the sender logs it, else 0
  std::string raw;      // the datagram exactly as received
};

struct ToolCall {
  std::string tool;               // name it was called by ("sh", "nandwrite", ...)
  std::vector<std::string> args;  // arguments after argv[0]
  uint64_t timeNs = 0;
};

class BoardRun {
 public:
  BoardRun() = default;
  ~BoardRun();
  BoardRun(const BoardRun&) = delete;
  BoardRun& operator=(const BoardRun&) = delete;
  BoardRun(BoardRun&&) noexcept;
  BoardRun& operator=(BoardRun&&) noexcept;

  bool ok = false;     // the simulator ran the command (whatever its status)
  std::string error;   // why not, when !ok

  bool timedOut = false;
  bool exited = false;   // the command exited (not killed by a signal)
  int exitStatus = -1;   // when exited
  int termSignal = 0;    // when killed
  std::string stdoutText;
  std::string stderrText;
  std::vector<SyslogRecord> syslog;
  std::vector<ToolCall> calls;                // stand-ins, wrappers and the shell, in order
  std::vector<std::string> processesLeft;     // names of processes alive when the command ended
  std::vector<std::string> changes;           // "A path", "M path", "D path" against the host root
  std::string resultDir;

  // Kill points (BoardSpec::killProgram): the call count of every process
  // of the program that exited normally, in exit order, and the kill.
  std::vector<uint64_t> callCounts;
  bool killed = false;
  uint64_t killedAtCall = 0;
  std::string killedCall;  // the interposed function, e.g. "rename"
  std::string killedArg;   // its path argument, or ""
  std::vector<FailedCall> failedCalls;  // in the order they failed
  std::string unfailableCall;  // the call chosen to fail that has no failure, or ""

  // Host path of a collected board path (under resultDir), or "" if it was
  // not collected or did not exist on the board after the run.
  std::string Collected(const std::string& boardPath) const;
  std::string Mtd0Image() const;  // host path of the final /dev/mtd0
  std::string Mtd1Image() const;

  std::vector<std::string> SyslogTexts() const;        // texts only, in order
  std::vector<std::string> ShellCommands() const;      // "-c" strings run through sh, in order

 private:
  friend BoardRun RunOnBoard(const BoardSpec& spec, const std::string& simulator);
  bool ownsDir = false;
};

// Runs spec.command on a fresh simulated board. `simulator` is the path of
// the boardsim program; empty means the one built with this library.
BoardRun RunOnBoard(const BoardSpec& spec, const std::string& simulator = "");

}  // namespace boardsim

#endif
