/*
 * Runs a command on a simulated board: starts the simulator as a child process and turns the files
 * it leaves in a result directory into a BoardRun. RunOnBoard creates that directory, writes the
 * spec's file contents into it as inputs, spawns the simulator, waits for it and parses what it
 * wrote. The child's wait status serves as a cross-check on those files and as part of the failure
 * text. A BoardRun that owns its directory deletes it on destruction, so the paths it hands out
 * are then good only while it lives.
 */
#include "boardsim/board_run.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "boardsim/board_run_args.h"
#include "boardsim/fs_util.h"
#include "boardsim/result_files.h"

extern char** environ;

namespace boardsim {

namespace {

const char* const kLogFile = "boardsim.log";  // the simulator's own output

bool MakeResultDir(const BoardSpec& spec, std::string& dir, std::string& error) {
  if (!spec.resultDir.empty()) {
    dir = spec.resultDir;
    if (!MakeDirs(dir, 0755)) {
      error = ErrnoText(dir);
      return false;
    }
    return true;
  }
  return MakeTempDir("boardsim", dir, error);
}

bool WriteInputs(const BoardSpec& spec, const std::string& inputDir, std::string& error) {
  if (!MakeDirs(inputDir, 0700)) {
    error = ErrnoText(inputDir);
    return false;
  }
  // Contents are stored under their index, not their board path: files[0] becomes input/0. The
  // order of spec.files is therefore what links a content to its destination.
  for (size_t i = 0; i < spec.files.size(); ++i) {
    std::string path = inputDir + "/" + std::to_string(i);
    if (!WriteFile(path, spec.files[i].second, 0600)) {
      error = ErrnoText(path);
      return false;
    }
  }
  return true;
}

// Runs the simulator with its output in the result directory; returns its
// wait status or -1.
int Spawn(const std::vector<std::string>& argv, const std::string& logPath, std::string& error) {
  std::vector<char*> pointers;
  // The pointers borrow from argv's strings, which must stay unchanged until posix_spawn returns.
  for (const std::string& arg : argv) pointers.push_back(const_cast<char*>(arg.c_str()));
  pointers.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // Must follow the open above: descriptor 2 becomes a copy of the log's descriptor 1, so both
  // streams share one file offset and do not overwrite each other.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  // No PATH search takes place, so argv[0] has to be a path to the program.
  int rc = posix_spawn(&pid, pointers[0], &actions, nullptr, pointers.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    // posix_spawn returns its error code instead of setting errno, from which ErrnoText takes its
    // text.
    errno = rc;
    error = ErrnoText(argv[0]);
    return -1;
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      error = ErrnoText("waitpid");
      return -1;
    }
  }
  return status;
}

// Prefers the simulator's error file and falls back to its log when that is missing or empty. With
// both empty and an exit status of 1 the text is "boardsim failed (exit status 1): no message".
std::string DescribeFailure(const std::string& dir, int waitStatus) {
  std::string message;
  if (!ReadFile(dir + "/" + kErrorFile, message) || message.empty()) ReadFile(dir + "/" + kLogFile, message);
  while (!message.empty() && message.back() == '\n') message.pop_back();
  std::string code = WIFEXITED(waitStatus) ? "exit status " + std::to_string(WEXITSTATUS(waitStatus))
                                           : "signal " + std::to_string(WTERMSIG(waitStatus));
  return "boardsim failed (" + code + "): " + (message.empty() ? "no message" : message);
}

template <typename Parse, typename Out>
bool ReadResult(const std::string& dir, const char* name, Parse parse, Out& out, std::string& error) {
  std::string text;
  if (!ReadFile(dir + "/" + name, text)) {
    error = ErrnoText(dir + "/" + name);
    return false;
  }
  return parse(text, out, error);
}

// Has the shape of a parser so that ReadResult can also load plain text; it cannot fail.
bool KeepText(const std::string& text, std::string& out, std::string&) {
  out = text;
  return true;
}

// Stops at the first file that cannot be read or parsed, leaving the fields filled so far in
// place. The outcome fields are set last, once the wait status agrees with the status file, so a
// false return leaves them untouched.
bool ParseResults(BoardRun& run, int waitStatus) {
  const std::string& d = run.resultDir;
  RunStatus status;
  std::string& e = run.error;
  if (!ReadResult(d, kStatusFile, ParseStatus, status, e) || !ReadResult(d, kSyslogFile, ParseSyslog, run.syslog, e) ||
      !ReadResult(d, kCallsFile, ParseCalls, run.calls, e) ||
      !ReadResult(d, kChangesFile, ParseChanges, run.changes, e))
    return false;
  std::vector<ProcessEntry> processes;
  if (!ReadResult(d, kProcessesFile, ParseProcesses, processes, e)) return false;
  for (const ProcessEntry& p : processes) run.processesLeft.push_back(p.name);
  if (!ReadResult(d, kStdoutFile, KeepText, run.stdoutText, e) ||
      !ReadResult(d, kStderrFile, KeepText, run.stderrText, e))
    return false;
  KillRecords kills;
  if (!ReadResult(d, kKillsFile, ParseKills, kills, e)) return false;
  run.callCounts = std::move(kills.callCounts);
  run.killed = kills.killed;
  run.killedAtCall = kills.killedAtCall;
  run.killedCall = std::move(kills.killedCall);
  run.killedArg = std::move(kills.killedArg);
  run.failedCalls = std::move(kills.failedCalls);
  run.unfailableCall = std::move(kills.unfailableCall);
  // A simulator that reports one outcome and exits with another went wrong
  // after writing its results (a sanitizer report, for one).
  if (!WIFEXITED(waitStatus) || WEXITSTATUS(waitStatus) != ExitCodeFor(status)) {
    e = DescribeFailure(d, waitStatus);
    return false;
  }
  run.timedOut = status.kind == RunStatus::Kind::TimedOut;
  run.exited = status.kind == RunStatus::Kind::Exited;
  // exitStatus and termSignal are each written only for their own kind of outcome; after a timeout
  // neither is.
  if (run.exited) run.exitStatus = status.value;
  if (status.kind == RunStatus::Kind::Signaled) run.termSignal = status.value;
  return true;
}

}  // namespace

BoardRun::~BoardRun() {
  if (ownsDir && !resultDir.empty()) {
    std::string ignored;
    RemoveTree(resultDir, ignored);
  }
}

// The assignment finds this object's resultDir still empty, so it removes nothing before taking
// over.
BoardRun::BoardRun(BoardRun&& other) noexcept { *this = std::move(other); }

BoardRun& BoardRun::operator=(BoardRun&& other) noexcept {
  // Without this check a self-move would delete the object's own directory below.
  if (this == &other) return *this;
  if (ownsDir && !resultDir.empty()) {
    std::string ignored;
    RemoveTree(resultDir, ignored);
  }
  // Members are moved by hand, so a new field of BoardRun has to be added here or it is lost on a
  // move.
  ok = other.ok;
  error = std::move(other.error);
  timedOut = other.timedOut;
  exited = other.exited;
  exitStatus = other.exitStatus;
  termSignal = other.termSignal;
  stdoutText = std::move(other.stdoutText);
  stderrText = std::move(other.stderrText);
  syslog = std::move(other.syslog);
  calls = std::move(other.calls);
  processesLeft = std::move(other.processesLeft);
  changes = std::move(other.changes);
  resultDir = std::move(other.resultDir);
  callCounts = std::move(other.callCounts);
  killed = other.killed;
  killedAtCall = other.killedAtCall;
  killedCall = std::move(other.killedCall);
  killedArg = std::move(other.killedArg);
  failedCalls = std::move(other.failedCalls);
  unfailableCall = std::move(other.unfailableCall);
  ownsDir = other.ownsDir;
  // Only one object may own the directory; otherwise the moved-from one would delete it under the
  // new owner.
  other.ownsDir = false;
  other.resultDir.clear();
  return *this;
}

std::string BoardRun::Collected(const std::string& boardPath) const {
  if (resultDir.empty() || boardPath.empty() || boardPath[0] != '/') return "";
  std::string path = resultDir + "/" + kCollectedDir + boardPath;
  struct stat st;
  // lstat does not follow links, so a collected symbolic link counts as present even when its
  // target does not exist.
  return lstat(path.c_str(), &st) == 0 ? path : "";
}

// Unlike Collected, the image paths are built without checking that the file exists.
std::string BoardRun::Mtd0Image() const { return resultDir + "/" + kMtd0File; }
std::string BoardRun::Mtd1Image() const { return resultDir + "/" + kMtd1File; }

std::vector<std::string> BoardRun::SyslogTexts() const {
  std::vector<std::string> texts;
  for (const SyslogRecord& r : syslog) texts.push_back(r.text);
  return texts;
}

std::vector<std::string> BoardRun::ShellCommands() const {
  std::vector<std::string> commands;
  for (const ToolCall& c : calls) {
    // The arguments exclude the program name: {"-c", "ls /tmp"} yields "ls /tmp". A shell started
    // with a script file, or with combined flags such as "-ec", is left out.
    if (c.tool == "sh" && c.args.size() >= 2 && c.args[0] == "-c") commands.push_back(c.args[1]);
  }
  return commands;
}

BoardRun RunOnBoard(const BoardSpec& spec, const std::string& simulator) {
  BoardRun run;
  if (spec.command.empty()) {
    run.error = "no command to run";
    return run;
  }
  if (!MakeResultDir(spec, run.resultDir, run.error)) return run;
  // Set as soon as the directory exists, so that the early returns below also clean up a temporary
  // one. A directory named by the caller is never owned.
  run.ownsDir = spec.resultDir.empty() && !spec.keepResultDir;
  std::string inputDir = run.resultDir + "/input";
  if (!WriteInputs(spec, inputDir, run.error)) return run;

  std::vector<std::string> argv = {simulator.empty() ? BOARDSIM_PROGRAM : simulator};
  std::vector<std::string> options = BoardArguments(spec, run.resultDir, inputDir, {BOARDSIM_BUILD_DIR});
  argv.insert(argv.end(), options.begin(), options.end());
  int status = Spawn(argv, run.resultDir + "/" + kLogFile, run.error);
  if (status < 0) return run;
  struct stat st;
  // A nonzero exit alone is no failure here, since ParseResults compares it with the reported
  // outcome. A missing status file means there is no outcome to parse.
  if (stat((run.resultDir + "/" + kStatusFile).c_str(), &st) != 0) {
    run.error = DescribeFailure(run.resultDir, status);
    return run;
  }
  run.ok = ParseResults(run, status);
  return run;
}

}  // namespace boardsim
