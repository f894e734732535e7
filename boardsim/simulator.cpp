/*
 * Runs one command on a simulated board and leaves the outcome in a result directory.
 * RunSimulation prepares that directory and hands a BoardRunState to Simulate, which mounts and
 * fills the board, clones its init into a new PID namespace, waits for it to end and turns its
 * report into result files. The steps share that state: the root and the syslog socket opened
 * while building serve again while waiting and collecting, and the snapshots taken before the
 * command starts are compared with later ones. Teardown comes last, after success and failure
 * alike.
 */
#include "boardsim/simulator.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>

#include "boardsim/board_init.h"
#include "boardsim/board_mounts.h"
#include "boardsim/board_populate.h"
#include "boardsim/board_root.h"
#include "boardsim/board_wait.h"
#include "boardsim/change_manifest.h"
#include "boardsim/fs_util.h"
#include "boardsim/record_codec.h"
#include "boardsim/result_files.h"
#include "boardsim/syslog_server.h"
#include "boardsim/tool_config.h"

namespace boardsim {

namespace {

// Sanitizer settings follow the command onto the board.
const char* const kPassedVariables[] = {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"};

bool PrepareResultDir(const SimOptions& options, std::string& dir, std::string& error) {
  if (options.resultDir.empty()) {
    if (!MakeTempDir("boardsim", dir, error)) return false;
  } else if (!MakeDirs(options.resultDir, 0755)) {
    error = ErrnoText(options.resultDir);
    return false;
  } else {
    char real[PATH_MAX];
    if (!realpath(options.resultDir.c_str(), real)) {
      error = ErrnoText(options.resultDir);
      return false;
    }
    dir = real;
  }
  // Results of an earlier run in the same directory must not survive.
  for (const char* name : {kStatusFile, kErrorFile, kSyslogFile, kCallsFile, kProcessesFile, kChangesFile,
                           kMtd0File, kMtd1File, kKillsFile, kCollectedDir, ".board"}) {
    // In a fresh directory none of these names exists, so the loop relies on RemoveTree accepting
    // a missing path.
    if (!RemoveTree(dir + "/" + name, error)) return false;
  }
  return true;
}

// The failed calls, which the kill-point library makes.
void AddFailedCalls(const SimOptions& options, std::vector<std::string>& env) {
  // An errno of 0 means that kind of failure was not asked for. The two kinds are independent, and
  // either one needs the marker path.
  if (options.failAtErrno == 0 && options.failCallsErrno == 0) return;
  env.push_back("BOARDSIM_FAIL_MARKER=" + std::string(kFailMarkerPath));
  if (options.failAtErrno != 0) {
    env.push_back("BOARDSIM_FAIL_AT=" + std::to_string(options.failAtCall));
    env.push_back("BOARDSIM_FAIL_AT_ERRNO=" + std::to_string(options.failAtErrno));
  }
  if (options.failCallsErrno != 0) {
    std::string names;
    for (const std::string& name : options.failCalls) names += (names.empty() ? "" : ",") + name;
    env.push_back("BOARDSIM_FAIL_CALLS=" + names);
    env.push_back("BOARDSIM_FAIL_FROM=" + std::to_string(options.failCallsFrom));
    env.push_back("BOARDSIM_FAIL_CALLS_ERRNO=" + std::to_string(options.failCallsErrno));
  }
}

// The kill-point library comes first in every process's library list; a
// sanitized program must not refuse to start for that.
void AddKillPoints(const SimOptions& options, std::vector<std::string>& env) {
  // Without a program to kill nothing is preloaded, and the failed-call settings are dropped too,
  // because AddFailedCalls is reached only from here.
  if (options.killProgram.empty()) return;
  env.push_back("LD_PRELOAD=" + std::string(kKillShimPath));
  env.push_back("BOARDSIM_KILL_PROGRAM=" + options.killProgram);
  env.push_back("BOARDSIM_KILL_AT=" + std::to_string(options.killAtCall));
  env.push_back("BOARDSIM_KILL_RECORDS=" + std::string(kKillRecordsPath));
  env.push_back("BOARDSIM_KILL_MARKER=" + std::string(kKillMarkerPath));
  AddFailedCalls(options, env);
  for (std::string& variable : env) {
    if (variable.rfind("ASAN_OPTIONS=", 0) == 0) {
      // Options are separated by colons, so "ASAN_OPTIONS=detect_leaks=0" becomes
      // "ASAN_OPTIONS=detect_leaks=0:verify_asan_link_order=0" and the caller's own settings stay
      // in force.
      variable += ":verify_asan_link_order=0";
      return;
    }
  }
  env.push_back("ASAN_OPTIONS=verify_asan_link_order=0");
}

// Builds the environment from nothing: of the host's variables only the sanitizer ones get
// through. AddKillPoints has to run last, since it searches the finished list for an ASAN_OPTIONS
// entry to extend.
std::vector<std::string> CommandEnvironment(const SimOptions& options) {
  std::vector<std::string> env = {"PATH=" + std::string(kBoardPath), "HOME=/root", "USER=root",
                                  "LOGNAME=root"};
  for (const char* name : kPassedVariables) {
    if (const char* value = getenv(name)) env.push_back(std::string(name) + "=" + value);
  }
  for (const auto& [name, value] : options.env) env.push_back(name + "=" + value);
  AddKillPoints(options, env);
  return env;
}

// Adds no separator, so each line has to bring its own line end.
std::string Concatenate(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line;
  return text;
}

struct BoardRunState {
  const SimOptions& options;
  std::string resultDir;
  BoardLayout layout;
  HostTools tools;
  BoardRoot root;
  SyslogServer syslog;
  // Filled at the end of BuildBoard and moved out by WriteResults, which can therefore run only
  // once per state.
  Snapshot upperBefore, tmpBefore;
  int stdoutFd = -1, stderrFd = -1;
};

bool BuildBoard(BoardRunState& s, std::string& error) {
  if (unshare(CLONE_NEWNS) != 0) {
    error = ErrnoText("unshare(CLONE_NEWNS) (boardsim must run as root)");
    return false;
  }
  // A new mount namespace keeps the propagation type of the mounts it copies. Where / is shared,
  // the board's mounts would otherwise spread back to the host.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    error = ErrnoText("making / private");
    return false;
  }
  // The chain stops at the first failure and undoes nothing. RunSimulation then calls
  // UnmountBoard, which has to cope with a half-built board. The root must be open before the
  // steps that work through it.
  if (!MountBoard(s.options, s.layout, error) || !s.root.Open(s.layout.merged, error) ||
      !BindHostDirectories(s.options, s.layout, error) || !PopulateDevices(s.options, s.root, error) ||
      !PopulateTmp(s.root, error) || !PopulateSys(s.options, s.root, error) || !InstallStandIns(s.options, s.tools, s.root, error) ||
      !ApplySetup(s.options, s.root, error))
    return false;
  int dev = s.root.OpenPath("/dev", O_PATH | O_DIRECTORY);
  if (dev < 0) {
    error = ErrnoText("/dev");
    return false;
  }
  bool ok = s.syslog.Bind(dev, "log", error);
  close(dev);
  if (!ok) return false;
  // Everything the simulator set up so far is left out of the change list.
  s.upperBefore = TakeSnapshot(s.layout.upper, "");
  // WriteResults takes the later snapshots with the same arguments, which keeps each pair
  // comparable.
  s.tmpBefore = TakeSnapshot(s.layout.merged + "/tmp", "/tmp");
  return true;
}

// Without CLONE_VM this behaves like fork: the child goes on with a copy of the memory, gets 0
// back and is PID 1 of the new namespace. SIGCHLD lets the simulator wait for it as for an
// ordinary child.
pid_t CloneInit() {
  // A raw clone puts only the child in the new PID namespace; the simulator
  // itself can still create threads and processes afterwards.
  return static_cast<pid_t>(syscall(SYS_clone, CLONE_NEWPID | SIGCHLD, nullptr, nullptr, nullptr, nullptr));
}

bool StartAndWait(BoardRunState& s, BoardEnd& end, std::string& error) {
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&stopSignals, sig);
  // Blocked signals stay pending for signalfd to read. Unblocked, their default action would end
  // the simulator before it could unmount the board. The clone below happens under this mask, so
  // init inherits it.
  sigprocmask(SIG_BLOCK, &stopSignals, nullptr);
  int signalFd = signalfd(-1, &stopSignals, SFD_CLOEXEC | SFD_NONBLOCK);
  int report[2], lifeline[2];
  if (signalFd < 0 || pipe2(report, O_CLOEXEC) != 0 || pipe2(lifeline, O_CLOEXEC) != 0) {
    error = ErrnoText("pipe");
    return false;
  }
  InitParams params;
  params.boardRoot = s.layout.merged;
  params.command = s.options.command;
  params.environment = CommandEnvironment(s.options);
  params.serviceManager = s.options.serviceManager;
  params.watchdogProgram = s.options.watchdogProgram;
  params.stdoutFd = s.stdoutFd;
  params.stderrFd = s.stderrFd;
  params.reportFd = report[1];
  params.lifelineFd = lifeline[0];
  // Text still in stdio buffers would be copied into the child and could be written twice.
  fflush(nullptr);
  pid_t init = CloneInit();
  if (init < 0) {
    error = ErrnoText("clone(CLONE_NEWPID)");
    return false;
  }
  // RunInit must not return, or the child would carry on with the simulator's own code below.
  if (init == 0) RunInit(params);
  // While the simulator held this write end, reading the report could never reach end of file.
  close(report[1]);
  close(lifeline[0]);
  BoardProcess board{init, report[0], signalFd, s.layout.merged + "/proc"};
  bool ok = WaitForBoard(board, s.options.timeoutSeconds, s.syslog, end, error);
  // Held open for the whole wait. The kernel also closes it if the simulator dies, so init can see
  // end of file on its read end, provided it dropped its inherited copy of this one.
  close(lifeline[1]);
  close(signalFd);
  sigprocmask(SIG_UNBLOCK, &stopSignals, nullptr);
  return ok;
}

// Reads init's report; false with a message when init ended without one.
bool ParseReport(const BoardEnd& end, RunStatus& status, std::vector<ProcessEntry>& alive,
                 std::string& error) {
  std::vector<std::vector<std::string>> records;
  if (!SplitRecords(end.report, records, error)) return false;
  bool haveStatus = false;
  for (const auto& r : records) {
    // A record {"exit", "3"} gives Exited with value 3. Records of an unknown kind or size are
    // skipped, while an "error" record fails the run even if a status was already read.
    if (r.size() == 2 && (r[0] == "exit" || r[0] == "signal")) {
      status.kind = r[0] == "exit" ? RunStatus::Kind::Exited : RunStatus::Kind::Signaled;
      status.value = atoi(r[1].c_str());
      haveStatus = true;
    } else if (r.size() == 2 && r[0] == "error") {
      error = "on the board: " + r[1];
      return false;
    } else if (r.size() >= 3 && r[0] == "process") {
      ProcessEntry p;
      p.pid = atoi(r[1].c_str());
      p.name = r[2];
      // Everything after the name is argv: {"process", "12", "sh", "sh", "-c"} gives pid 12, name
      // "sh" and two arguments. With exactly three fields argv is empty.
      p.argv.assign(r.begin() + 3, r.end());
      alive.push_back(std::move(p));
    }
  }
  if (!haveStatus) error = "the board's init ended without reporting the command's status";
  return haveStatus;
}

// Copies as far as it can: a file that cannot be opened leaves no result and no error. Neither
// side follows a symbolic link in the last path component.
void CopyBoardFile(const BoardRoot& root, const std::string& boardPath, const std::string& hostPath) {
  int in = root.OpenPath(boardPath, O_RDONLY | O_NOFOLLOW);
  if (in < 0) return;
  int out = open(hostPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (out >= 0) {
    CopyFdContents(in, out);
    close(out);
  }
  close(in);
}

bool WriteResults(BoardRunState& s, const RunStatus& status, const std::vector<ProcessEntry>& alive,
                  std::string& error) {
  const std::string& d = s.resultDir;
  std::vector<std::string> lines;
  for (const SyslogRecord& r : s.syslog.records()) lines.push_back(FormatSyslogRecord(r));
  std::string syslogText = Concatenate(lines);
  lines.clear();
  for (const ProcessEntry& p : alive) lines.push_back(FormatProcess(p));
  std::string processText = Concatenate(lines);
  std::string calls, kills;
  // A failed read does not fail the run.
  s.root.ReadFile(kCallsPath, calls);
  s.root.ReadFile(kKillRecordsPath, kills);

  ManifestInput manifest;
  manifest.lowerDir = s.layout.lower;
  manifest.upperBefore = std::move(s.upperBefore);
  manifest.upperAfter = TakeSnapshot(s.layout.upper, "");
  manifest.tmpBefore = std::move(s.tmpBefore);
  manifest.tmpAfter = TakeSnapshot(s.layout.merged + "/tmp", "/tmp");
  lines.clear();
  for (const auto& [kind, path] : ComputeChanges(manifest)) lines.push_back(FormatChange(kind, path));
  std::string changes = Concatenate(lines);

  CopyBoardFile(s.root, "/dev/mtd0", d + "/" + kMtd0File);
  CopyBoardFile(s.root, "/dev/mtd1", d + "/" + kMtd1File);
  // Evaluation stops at the first failure, so errno still belongs to it when the message is
  // formed.
  bool ok = WriteFile(d + "/" + kSyslogFile, syslogText) && WriteFile(d + "/" + kCallsFile, calls) &&
            WriteFile(d + "/" + kProcessesFile, processText) && WriteFile(d + "/" + kChangesFile, changes) &&
            WriteFile(d + "/" + kKillsFile, kills) && MakeDirs(d + "/" + kCollectedDir, 0755);
  if (!ok) {
    error = ErrnoText("writing results to " + d);
    return false;
  }
  for (const std::string& path : s.options.collect) {
    std::string copyError;
    // The board path is appended without a slash and so must begin with one. A failed copy does
    // not fail the run, and one without a message is passed over silently.
    if (!s.root.CopyOut(path, d + "/" + kCollectedDir + path, copyError) && !copyError.empty())
      fprintf(stderr, "boardsim: collecting %s: %s\n", path.c_str(), copyError.c_str());
  }
  // The status file comes last: its presence marks complete results.
  if (!WriteFile(d + "/" + kStatusFile, FormatStatus(status))) {
    error = ErrnoText("writing results to " + d);
    return false;
  }
  return true;
}

bool OpenOutput(const std::string& path, int& fd, std::string& error) {
  fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) error = ErrnoText(path);
  return fd >= 0;
}

bool Simulate(BoardRunState& s, RunStatus& status, int& interruptedBy, std::string& error) {
  if (!ResolveHostTools(s.options, s.tools, error) ||
      !OpenOutput(s.resultDir + "/" + kStdoutFile, s.stdoutFd, error) ||
      !OpenOutput(s.resultDir + "/" + kStderrFile, s.stderrFd, error) || !BuildBoard(s, error))
    return false;
  BoardEnd end;
  if (!StartAndWait(s, end, error)) return false;
  // Set before the early return below, because RunSimulation derives its exit status from it.
  interruptedBy = end.interruptedBy;
  std::vector<ProcessEntry> alive = end.aliveAtStop;
  if (end.interruptedBy) {
    error = std::string("interrupted by SIG") + sigabbrev_np(end.interruptedBy);
    return false;
  }
  // A timeout is a valid outcome with results of its own. Init's report is not parsed then, so the
  // process list is just what was alive at the stop; otherwise ParseReport adds to that list.
  if (end.timedOut) {
    status.kind = RunStatus::Kind::TimedOut;
  } else if (!ParseReport(end, status, alive, error)) {
    return false;
  }
  status.elapsedNs = end.elapsedNs;
  return WriteResults(s, status, alive, error);
}

}  // namespace

int RunSimulation(const SimOptions& options, std::string& resultDir, std::string& error) {
  // Files get exactly the modes asked for; under a umask of 077, 0644 would become 0600. The
  // setting is process-wide and init inherits it.
  umask(0);
  if (!PrepareResultDir(options, resultDir, error)) return kSimulatorFailure;
  BoardLayout layout = LayoutFor(resultDir, options);
  RunStatus status;
  int interruptedBy = 0;
  bool ok = false;
  {
    // The initializers match the members by position, so a change to the order in BoardRunState
    // must be repeated here.
    BoardRunState state{options, resultDir, layout, {}, {}, {}, {}, {}, -1, -1};
    ok = Simulate(state, status, interruptedBy, error);
    if (state.stdoutFd >= 0) close(state.stdoutFd);
    if (state.stderrFd >= 0) close(state.stderrFd);
  }  // the board's descriptors are closed before its mounts go
  std::string teardownError;
  // A cleanup failure turns a good run into a failed one, but never replaces the message of an
  // earlier failure.
  if (!UnmountBoard(layout, teardownError) && ok) {
    ok = false;
    error = "cleaning up: " + teardownError;
  }
  if (!ok) {
    WriteFile(resultDir + "/" + kErrorFile, error + "\n");
    // Follows the shell's convention for signals: SIGINT (2) gives 130 and SIGTERM (15) gives 143.
    return interruptedBy ? 128 + interruptedBy : kSimulatorFailure;
  }
  return ExitCodeFor(status);
}

}  // namespace boardsim
