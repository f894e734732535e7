/*
 * Flattens a BoardSpec into the simulator's argument vector: options first, then "--", then the
 * argv to run on the board. It does no I/O and keeps no state, so the result depends on the
 * arguments alone. Switches and optional settings at their off value add nothing, while the sizes
 * and the timeout are passed every time.
 */
#include "boardsim/board_run_args.h"

namespace boardsim {

std::vector<std::string> BoardArguments(const BoardSpec& spec, const std::string& resultDir,
                                        const std::string& inputDir,
                                        const std::vector<std::string>& defaultBinds) {
  std::vector<std::string> a = {"--result-dir", resultDir};
  switch (spec.boardNode) {
    case BoardNode::Text: a.insert(a.end(), {"--board-text", spec.boardText}); break;
    case BoardNode::Missing: a.push_back("--board-missing"); break;
    case BoardNode::Directory: a.push_back("--board-directory"); break;
  }
  // A rootSize of 0 is expressed by leaving the option out, never by passing 0.
  if (spec.rootSize > 0) a.insert(a.end(), {"--root-size", std::to_string(spec.rootSize)});
  a.insert(a.end(), {"--tmp-size", std::to_string(spec.tmpSize), "--mtd0-size", std::to_string(spec.mtd0Size),
                     "--mtd1-size", std::to_string(spec.mtd1Size)});
  // The kinds follow the set-up order given in BoardSpec, and entries of one kind keep their list
  // order.
  for (const std::string& path : spec.removals) a.insert(a.end(), {"--remove", path});
  for (const auto& [host, board] : spec.copies) a.insert(a.end(), {"--copy", host + ":" + board});
  // The host file is named by index, so board paths need no escaping: with inputDir "/in", entry 1
  // for "/etc/a" becomes "/etc/a=/in/1".
  for (size_t i = 0; i < spec.files.size(); ++i)
    a.insert(a.end(), {"--write-from", spec.files[i].first + "=" + inputDir + "/" + std::to_string(i)});
  for (const auto& [board, target] : spec.links) a.insert(a.end(), {"--link", board + "=" + target});
  for (const std::string& dir : spec.directories) a.insert(a.end(), {"--mkdir", dir});
  for (const std::string& dir : defaultBinds) a.insert(a.end(), {"--bind", dir});
  for (const std::string& dir : spec.binds) a.insert(a.end(), {"--bind", dir});
  for (const auto& [tool, status] : spec.failingTools)
    a.insert(a.end(), {"--fail", tool + "=" + std::to_string(status)});
  for (const std::string& tool : spec.missingTools) a.insert(a.end(), {"--missing", tool});
  if (!spec.serviceManager) a.push_back("--no-service-manager");
  if (spec.durable) a.push_back("--durable");
  if (!spec.watchdogProgram.empty()) a.insert(a.end(), {"--watchdog-program", spec.watchdogProgram});
  for (const std::string& path : spec.collect) a.insert(a.end(), {"--collect", path});
  // Killing and plain counting exclude each other; the failure options below can join either.
  if (!spec.killProgram.empty() && spec.killAtCall > 0)
    a.insert(a.end(), {"--kill-at", spec.killProgram + ":" + std::to_string(spec.killAtCall)});
  else if (!spec.killProgram.empty())
    a.insert(a.end(), {"--count-calls", spec.killProgram});
  // The errno decides whether this is sent, not the call number: "app", 7 and 28 give "app:7:28".
  if (!spec.killProgram.empty() && spec.failAtErrno != 0)
    a.insert(a.end(), {"--fail-at", spec.killProgram + ":" + std::to_string(spec.failAtCall) + ":" +
                                        std::to_string(spec.failAtErrno)});
  if (!spec.killProgram.empty() && spec.failCallsErrno != 0) {
    std::string names;
    // The comma precedes each name after the first, as in "app:write,fsync:5:28".
    for (const std::string& name : spec.failCalls) names += (names.empty() ? "" : ",") + name;
    a.insert(a.end(), {"--fail-calls", spec.killProgram + ":" + names + ":" + std::to_string(spec.failCallsFrom) +
                                           ":" + std::to_string(spec.failCallsErrno)});
  }
  // The "--" separates the command's own dashed words, such as "-c", from the options.
  a.insert(a.end(), {"--timeout", std::to_string(spec.timeoutSeconds), "--"});
  a.insert(a.end(), spec.command.begin(), spec.command.end());
  return a;
}

}  // namespace boardsim
