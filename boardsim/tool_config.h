// What the stand-in tools on the board need to know about the run: where the
// call log is, which tools fail on purpose, where the real programs behind
// the pass-through wrappers live, and where the watchdog program was put.
// The simulator writes it to kConfigPath before the command starts.
#ifndef BOARDSIM_TOOL_CONFIG_H
#define BOARDSIM_TOOL_CONFIG_H

#include <map>
#include <string>

namespace boardsim {

// Board paths of the simulator's own files.
inline constexpr const char* kRunDir = "/run/boardsim";
inline constexpr const char* kBinDir = "/run/boardsim/bin";
inline constexpr const char* kLibexecDir = "/run/boardsim/libexec";
inline constexpr const char* kToolPath = "/run/boardsim/libexec/boardsim-tool";
inline constexpr const char* kServiceManagerPath = "/run/boardsim/libexec/service-manager";
inline constexpr const char* kConfigPath = "/run/boardsim/config";
inline constexpr const char* kCallsPath = "/run/boardsim/calls";
inline constexpr const char* kBoardPath =
    "/run/boardsim/bin:/usr/sbin:/usr/bin:/sbin:/bin";
inline constexpr const char* kReadyFdVariable = "BOARDSIM_READY_FD";

// Kill points: the preloaded library, its records and the marker that the
// one kill of a board has fired.
inline constexpr const char* kKillShimPath = "/run/boardsim/libexec/boardsim-killshim.so";
inline constexpr const char* kKillRecordsPath = "/run/boardsim/kills";
inline constexpr const char* kKillMarkerPath = "/run/boardsim/killed";
inline constexpr const char* kFailMarkerPath = "/run/boardsim/failed";

// The tools the stand-in binary plays on PATH; the wrappers of host
// programs (ToolConfig::realTools) and the service manager come on top.
inline constexpr const char* kStandInTools[] = {"flash_erase", "flash_eraseall", "nandwrite", "systemctl",
                                                "watchdog"};

struct ToolConfig {
  std::string callsPath = kCallsPath;
  std::map<std::string, int> failing;             // tool name -> exit status
  std::map<std::string, std::string> realTools;   // wrapper name -> real program
  std::string watchdogProgram;                    // board path, or empty
};

std::string FormatToolConfig(const ToolConfig& config);
bool ParseToolConfig(const std::string& text, ToolConfig& config, std::string& error);
bool LoadToolConfig(ToolConfig& config, std::string& error);  // from kConfigPath

}  // namespace boardsim

#endif
