/*
 * Turns a result directory into text for a person to read. FormatSummary puts the sections
 * together in a fixed order, and the helpers read the files afresh and parse them with the record
 * codec, so nothing from the running simulator is needed except the command and a failure message.
 * A file that is absent or does not parse yields a placeholder such as "(none)" or "no result",
 * which lets a failed run be summarised as well.
 */
#include "boardsim/summary.h"

#include <signal.h>
#include <string.h>

#include <algorithm>
#include <cstdio>

#include "boardsim/fs_util.h"
#include "boardsim/nand_image.h"
#include "boardsim/record_codec.h"
#include "boardsim/result_files.h"

namespace boardsim {

namespace {

// Indexed by syslog severity, so the order is fixed: 0 is emerg, 3 is err, 7 is debug.
const char* const kPriorityNames[] = {"emerg", "alert", "crit", "err", "warning", "notice", "info", "debug"};

// Leaves an argument bare when it consists of the listed characters. An empty one becomes "" so
// that it stays visible, and "touch /etc/x" is quoted for its space, which keeps argument
// boundaries clear.
std::string Quote(const std::string& arg) {
  bool plain = !arg.empty() && arg.find_first_not_of(
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_./=:@%+,") == std::string::npos;
  return plain ? arg : "\"" + EscapeField(arg) + "\"";
}

std::string Seconds(uint64_t ns) {
  char text[32];
  snprintf(text, sizeof text, "%.3f s", static_cast<double>(ns) / 1e9);
  return text;
}

// A simulator failure takes precedence over a status file, which may already be there if only the
// clean-up failed.
std::string Outcome(const std::string& dir, const std::string& failure) {
  if (!failure.empty()) return "the simulator failed: " + failure;
  std::string text, error;
  RunStatus status;
  if (!ReadFile(dir + "/" + kStatusFile, text) || !ParseStatus(text, status, error)) return "no result";
  switch (status.kind) {
    case RunStatus::Kind::Exited:
      return "exit status " + std::to_string(status.value) + " after " + Seconds(status.elapsedNs);
    case RunStatus::Kind::Signaled: {
      // Gives the name without its prefix, KILL for 9, and null for a number it does not know,
      // which is shown as "SIG?".
      const char* name = sigabbrev_np(status.value);
      return std::string("killed by SIG") + (name ? name : "?") + " after " + Seconds(status.elapsedNs);
    }
    case RunStatus::Kind::TimedOut:
      return "stopped by the time bound after " + Seconds(status.elapsedNs);
  }
  return "";
}

// The common form of log records and tool calls, so that both can be sorted in one list.
struct Event {
  uint64_t timeNs;
  std::string text;
};

std::string Timeline(const std::string& dir) {
  std::string text, error;
  std::vector<SyslogRecord> records;
  std::vector<ToolCall> calls;
  std::vector<Event> events;
  // The two sources are read independently: if the log is unreadable or malformed, the tool calls
  // are still listed, and the other way round.
  if (ReadFile(dir + "/" + kSyslogFile, text) && ParseSyslog(text, records, error)) {
    for (const SyslogRecord& r : records) {
      // The range check guards the table lookup; an unknown priority shows as "?" with its number
      // beside it.
      std::string level = r.priority >= 0 && r.priority < 8 ? kPriorityNames[r.priority] : "?";
      events.push_back({r.timeNs, "log  " + level + "(" + std::to_string(r.priority) + ") " +
                                      r.tag + ": " + EscapeField(r.text)});
    }
  }
  if (ReadFile(dir + "/" + kCallsFile, text) && ParseCalls(text, calls, error)) {
    for (const ToolCall& c : calls) {
      std::string line = "run  " + Quote(c.tool);
      for (const std::string& arg : c.args) line += " " + Quote(arg);
      events.push_back({c.timeNs, line});
    }
  }
  // The sort is stable and log records were added first, so at equal times a log line stays ahead
  // of a tool call.
  std::stable_sort(events.begin(), events.end(),
                   [](const Event& a, const Event& b) { return a.timeNs < b.timeNs; });
  std::string out;
  for (const Event& e : events) {
    char stamp[32];
    // Times count from the earliest event. Sorting has put it at index 0, so the unsigned
    // subtraction cannot wrap: events at 1, 2 and 3 ms show as +0.000, +0.001 and +0.002.
    snprintf(stamp, sizeof stamp, "  %+8.3f  ", static_cast<double>(e.timeNs - events[0].timeNs) / 1e9);
    out += stamp + e.text + "\n";
  }
  return out.empty() ? "  (none)\n" : out;
}

std::string Section(const std::string& title, const std::string& body) {
  return "-- " + title + "\n" + body;
}

std::string FileSection(const std::string& title, const std::string& path) {
  std::string content;
  ReadFile(path, content);
  if (content.empty()) return Section(title, "  (empty)\n");
  // The added line end also makes the next section's title start on a line of its own.
  if (content.back() != '\n') content += "\n(no line end at the end)\n";
  return Section(title + " (" + std::to_string(content.size()) + " bytes)", content);
}

std::string ProcessesLeft(const std::string& dir) {
  std::string text, error, out;
  std::vector<ProcessEntry> processes;
  if (ReadFile(dir + "/" + kProcessesFile, text) && ParseProcesses(text, processes, error)) {
    for (const ProcessEntry& p : processes) {
      out += "  " + p.name + " (pid " + std::to_string(p.pid) + "):";
      for (const std::string& arg : p.argv) out += " " + Quote(arg);
      out += "\n";
    }
  }
  return out.empty() ? "  (none)\n" : out;
}

std::string Changes(const std::string& dir) {
  std::string text, error, out;
  std::vector<std::string> changes;
  if (ReadFile(dir + "/" + kChangesFile, text) && ParseChanges(text, changes, error)) {
    // Escaping keeps a path that contains a line break on one line.
    for (const std::string& change : changes) out += "  " + EscapeField(change) + "\n";
  }
  return out.empty() ? "  (none)\n" : out;
}

}  // namespace

std::string DescribeFlash(const std::string& imagePath) {
  std::string image;
  if (!ReadFile(imagePath, image)) return "no image";
  size_t erased = 0, old = 0, written = 0;
  for (size_t at = 0; at < image.size(); at += kPageSize) {
    // The last page may be short, so the comparisons cover just the bytes that are there.
    size_t n = std::min<size_t>(kPageSize, image.size() - at);
    // The search may run past this page. A hit at or beyond its end, or no hit at all, means the
    // page itself is all 0xff.
    bool allFF = image.find_first_not_of('\xff', at) >= at + n;
    // The old pattern is asked for at this very offset, so old content copied to another place
    // counts as old only if it matches the pattern there. An all-0xff page is counted as erased
    // first.
    bool isOld = image.compare(at, n, OldFirmwareBytes(at, n)) == 0;
    (allFF ? erased : isOld ? old : written) += 1;
  }
  return std::to_string(image.size()) + " bytes: " + std::to_string(written) + " pages written, " +
         std::to_string(erased) + " erased, " + std::to_string(old) + " still old firmware";
}

std::string FormatSummary(const std::vector<std::string>& command, const std::string& dir,
                          const std::string& failure) {
  std::string line;
  for (const std::string& arg : command) line += (line.empty() ? "" : " ") + Quote(arg);
  std::string out = "== boardsim: " + line + "\n";
  out += "result: " + Outcome(dir, failure) + "\n";
  out += Section("system log and commands, in time order", Timeline(dir));
  out += FileSection("standard output", dir + "/" + kStdoutFile);
  out += FileSection("standard error", dir + "/" + kStderrFile);
  out += Section("processes still running at the end", ProcessesLeft(dir));
  out += Section("changed on the board (A added, M modified, D deleted)", Changes(dir));
  out += Section("flash", "  /dev/mtd0: " + DescribeFlash(dir + "/" + kMtd0File) + "\n  /dev/mtd1: " +
                              DescribeFlash(dir + "/" + kMtd1File) + "\n");
  out += "-- results in " + dir + "\n";
  return out;
}

}  // namespace boardsim
