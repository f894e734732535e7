/*
 * Renders what a board run logged and started as plain strings, so that expected and recorded runs
 * compare text against text. The expected side (LogEvent, CallEvent, ShellEvents, Sequence) and
 * the recorded side (Timeline, CallsOf, CallTime) go through the same formatting, so a change to
 * the quoting moves both together. Timeline merges the two recorded sources by time, SortRuns then
 * evens out stretches whose order is not fixed, and Describe makes the result printable. No state
 * is kept between calls.
 */
#include "e2e/support/board_events.h"

#include <algorithm>
#include <cstdio>

namespace norv::e2e {

namespace {

// Arguments stay apart in the text: one that is empty or holds a blank,
// quote or control character is put in single quotes.
std::string QuoteArgument(const std::string& arg) {
  // none_of holds for an empty string, so emptiness is tested on its own. Without the unsigned
  // cast, bytes from 0x80 up would be negative where char is signed and would count as control
  // characters.
  bool plain = !arg.empty() && std::none_of(arg.begin(), arg.end(), [](char c) {
    return c == ' ' || c == '\'' || c == '"' || static_cast<unsigned char>(c) < 0x20;
  });
  if (plain) return arg;
  std::string quoted = "'";
  // A quote closes the quoted part, adds an escaped quote and opens it again: it's becomes
  // 'it'\''s'.
  for (char c : arg) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

std::vector<std::string> SplitAtBlanks(const std::string& line) {
  std::vector<std::string> words;
  size_t at = 0;
  while (at < line.size()) {
    size_t end = line.find(' ', at);
    if (end == std::string::npos) end = line.size();
    // Two blanks in a row give end == at, so no empty word arises: "a  b" gives "a" and "b".
    if (end > at) words.push_back(line.substr(at, end - at));
    at = end + 1;
  }
  return words;
}

}  // namespace

std::string LogEvent(int priority, const std::string& text) {
  return "log" + std::to_string(priority) + " " + text;
}

std::string CallEvent(const std::string& tool, const std::vector<std::string>& args) {
  std::string event = "run " + QuoteArgument(tool);
  for (const std::string& arg : args) event += " " + QuoteArgument(arg);
  return event;
}

std::string CallEvent(const std::string& commandLine) {
  std::vector<std::string> words = SplitAtBlanks(commandLine);
  // A blank command line has no words[0]; it becomes the call of an empty name, "run ''".
  if (words.empty()) return CallEvent(std::string(), {});
  return CallEvent(words[0], std::vector<std::string>(words.begin() + 1, words.end()));
}

Events ShellEvents(const std::string& command, bool toolRecords) {
  Events events = {CallEvent("sh", {"-c", command})};
  // The command is split at blanks without reading shell quotes, so this fits commands whose
  // arguments hold neither quotes nor blanks.
  if (toolRecords) events.push_back(CallEvent(command));
  return events;
}

Events Timeline(const boardsim::BoardRun& run, const std::set<std::string>& leaveOut) {
  struct Timed {
    uint64_t timeNs;
    std::string text;
  };
  // Log records go in before the calls, so with the stable sort a log record precedes a call of
  // the same time.
  std::vector<Timed> merged;
  for (const boardsim::SyslogRecord& record : run.syslog)
    merged.push_back({record.timeNs, LogEvent(record.priority, record.text)});
  for (const boardsim::ToolCall& call : run.calls) {
    if (leaveOut.count(call.tool) == 0) merged.push_back({call.timeNs, CallEvent(call.tool, call.args)});
  }
  // Each source is already in its own order; a stable sort keeps it on ties.
  std::stable_sort(merged.begin(), merged.end(),
                   [](const Timed& a, const Timed& b) { return a.timeNs < b.timeNs; });
  Events events;
  for (Timed& timed : merged) events.push_back(std::move(timed.text));
  return events;
}

void SortRuns(Events* events, const std::string& prefix) {
  auto matches = [&prefix](const std::string& e) { return e.compare(0, prefix.size(), prefix) == 0; };
  auto at = events->begin();
  while (at != events->end()) {
    if (!matches(*at)) {
      ++at;
      continue;
    }
    // *at matches, so end lies at least one past it and the loop advances. With prefix "a", the
    // events a2 a1 b a0 become a1 a2 b a0: runs are not joined across b.
    auto end = std::find_if_not(at, events->end(), matches);
    std::sort(at, end);
    at = end;
  }
}

Events CallsOf(const boardsim::BoardRun& run, const std::string& tool) {
  Events events;
  for (const boardsim::ToolCall& call : run.calls)
    if (call.tool == tool) events.push_back(CallEvent(call.tool, call.args));
  return events;
}

uint64_t CallTime(const boardsim::BoardRun& run, const std::string& event) {
  for (const boardsim::ToolCall& call : run.calls)
    if (CallEvent(call.tool, call.args) == event) return call.timeNs;
  return 0;
}

std::string Describe(const Events& events) {
  std::string text;
  for (const std::string& event : events) {
    text += "  ";
    for (char c : event) {
      if (c == '\n') {
        text += "\\n";
      } else if (c == '\t') {
        text += "\\t";
      } else if (static_cast<unsigned char>(c) < 0x20) {
        // The longest result is four characters and the terminator, such as \x1f.
        char escaped[8];
        std::snprintf(escaped, sizeof escaped, "\\x%02x", static_cast<unsigned char>(c));
        text += escaped;
      } else {
        text += c;
      }
    }
    text += "\n";
  }
  return text;
}

Events Sequence(std::initializer_list<Events> pieces) {
  Events events;
  for (const Events& piece : pieces) events.insert(events.end(), piece.begin(), piece.end());
  return events;
}

}  // namespace norv::e2e
