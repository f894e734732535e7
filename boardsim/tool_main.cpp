// The board's stand-in tools in one binary. The role is chosen by the name
// under which the binary was executed (the kernel's AT_EXECFN, which does not
// depend on argv[0], except for "#!" scripts); every call is recorded before
// the tool does its work,
// and a tool configured to fail exits with its status right after recording.
#include <sys/auxv.h>
#include <unistd.h>

#include <climits>
#include <cstdio>

#include "boardsim/background_records.h"
#include "boardsim/call_log.h"
#include "boardsim/fs_util.h"
#include "boardsim/tool_config.h"
#include "boardsim/tool_daemons.h"
#include "boardsim/tool_flash.h"

namespace boardsim {

namespace {

bool IsRole(const std::string& name, const ToolConfig& config) {
  for (const char* standIn : kStandInTools) {
    if (name == standIn) return true;
  }
  return name == "service-manager" || config.realTools.count(name) > 0;
}

// The name the binary was executed under (AT_EXECFN, whatever argv[0] says).
// A "#!/bin/sh" script is executed under its own name; its interpreter's
// name is then argv[0].
std::string ExecutedName(char** argv, const ToolConfig& config) {
  const char* execfn = reinterpret_cast<const char*>(getauxval(AT_EXECFN));
  std::string name = BaseName(execfn ? execfn : argv[0]);
  if (!IsRole(name, config) && argv[0]) name = BaseName(argv[0]);
  return name;
}

std::string OwnExecutable() {
  char buffer[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : "";
}

// A kill by name must not come before the start record of the watchdog
// program it may hit: once executed, that program may not yet have run.
void AwaitWatchdogStartRecords(const ToolConfig& config) {
  WaitUntilSettled([&config] { return UnrecordedStarts("/proc", config.watchdogProgram).empty(); });
}

// Replaces the process with the real program, argv unchanged.
int RunPassThrough(const std::string& realProgram, char** argv) {
  execv(realProgram.c_str(), argv);
  fprintf(stderr, "%s: %s\n", realProgram.c_str(), ErrnoText("cannot run").c_str());
  return 127;
}

int Dispatch(const std::string& name, const Args& args, char** argv, const ToolConfig& config) {
  if (name == "flash_erase") return RunFlashErase(args);
  if (name == "flash_eraseall") return RunFlashEraseAll(args);
  if (name == "nandwrite") return RunNandwrite(args);
  if (name == "systemctl") return RunSystemctl(args);
  if (name == "watchdog") return RunWatchdogDaemon(args);
  if (name == "pkill") AwaitWatchdogStartRecords(config);
  auto real = config.realTools.find(name);
  if (real != config.realTools.end()) return RunPassThrough(real->second, argv);
  fprintf(stderr, "boardsim-tool: no stand-in named \"%s\"\n", name.c_str());
  return 127;
}

}  // namespace

}  // namespace boardsim

int main(int argc, char** argv) {
  using namespace boardsim;
  ToolConfig config;
  std::string error;
  if (!LoadToolConfig(config, error)) {
    fprintf(stderr, "boardsim-tool: %s\n", error.c_str());
    return 127;
  }
  std::string name = ExecutedName(argv, config);
  bool isWatchdogProgram = !config.watchdogProgram.empty() && OwnExecutable() == config.watchdogProgram;
  if (isWatchdogProgram) name = config.watchdogProgram;
  if (!isWatchdogProgram && name == "service-manager") return RunServiceManager(config);

  Args args(argv + 1, argv + argc);
  AppendCall(config.callsPath, name, args);
  auto failing = config.failing.find(name);
  if (failing != config.failing.end()) return failing->second;
  if (isWatchdogProgram) return RunWatchdogProgram();
  return Dispatch(name, args, argv, config);
}
