/*
 * Converts a ToolConfig to text records and back. FormatToolConfig and ParseToolConfig must agree
 * on each record's name and number of fields, so a new setting needs a change in both.
 * LoadToolConfig feeds the parser from the file at kConfigPath.
 */
#include "boardsim/tool_config.h"

#include <cstdlib>
#include <vector>

#include "boardsim/fs_util.h"
#include "boardsim/record_codec.h"

namespace boardsim {

std::string FormatToolConfig(const ToolConfig& config) {
  std::string text = JoinRecord({"calls", config.callsPath});
  for (const auto& [tool, status] : config.failing)
    text += JoinRecord({"fail", tool, std::to_string(status)});
  for (const auto& [tool, path] : config.realTools) text += JoinRecord({"real", tool, path});
  if (!config.watchdogProgram.empty())
    text += JoinRecord({"watchdog-program", config.watchdogProgram});
  return text;
}

bool ParseToolConfig(const std::string& text, ToolConfig& config, std::string& error) {
  std::vector<std::vector<std::string>> records;
  if (!SplitRecords(text, records, error)) return false;
  // Reset only once the text has split into records, so a failure there leaves the caller's config
  // alone; an unknown record found later leaves it partly filled.
  config = ToolConfig();
  for (const auto& r : records) {
    if (r.size() == 2 && r[0] == "calls") {
      config.callsPath = r[1];
    } else if (r.size() == 3 && r[0] == "fail") {
      // The record fail, nandwrite, 3 sets failing["nandwrite"] to 3; a repeated tool keeps the
      // last status.
      config.failing[r[1]] = atoi(r[2].c_str());
    } else if (r.size() == 3 && r[0] == "real") {
      config.realTools[r[1]] = r[2];
    } else if (r.size() == 2 && r[0] == "watchdog-program") {
      config.watchdogProgram = r[1];
    } else {
      // A known name with the wrong number of fields ends here as well.
      error = "unknown configuration record \"" + (r.empty() ? "" : r[0]) + "\"";
      return false;
    }
  }
  return true;
}

bool LoadToolConfig(ToolConfig& config, std::string& error) {
  std::string text;
  if (!ReadFile(kConfigPath, text)) {
    error = ErrnoText(kConfigPath);
    return false;
  }
  return ParseToolConfig(text, config, error);
}

}  // namespace boardsim
