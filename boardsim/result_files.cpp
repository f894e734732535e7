/*
 * Converts the simulator's result records between structs and escaped, TAB-separated text. The
 * Format functions turn values into strings and hand them to JoinRecord, which does the escaping.
 * The Parse functions let SplitRecords undo that, then check field counts and numbers record by
 * record, stopping at the first bad one with its line number in the error. Field order is the
 * contract between the two sides, so a change to a formatter needs the same change in its parser.
 * ExitCodeFor stands apart and maps a run's status to a process exit code.
 */
#include "boardsim/result_files.h"

#include <cerrno>
#include <cstdlib>

#include "boardsim/record_codec.h"

namespace boardsim {

namespace {

// Accepts decimal digits only. The digit check comes first because strtoull would also take
// leading blanks and a sign, turning "-1" into a huge value. Overflow shows only in errno, which
// is therefore cleared before the call. `value` is untouched on failure.
bool ParseUnsigned(const std::string& text, uint64_t& value) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return false;
  errno = 0;
  char* end = nullptr;
  unsigned long long v = strtoull(text.c_str(), &end, 10);
  if (errno != 0 || *end != '\0') return false;
  value = v;
  return true;
}

// Unlike ParseUnsigned it lets a minus sign through. The explicit bounds matter where long is 64
// bits wide: 2147483648 converts without an error there but does not fit an int.
bool ParseInt(const std::string& text, int& value) {
  if (text.empty()) return false;
  errno = 0;
  char* end = nullptr;
  long v = strtol(text.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || v < -2147483647L - 1 || v > 2147483647L) return false;
  value = static_cast<int>(v);
  return true;
}

std::string LineError(const char* file, size_t index) {
  return std::string("bad record in ") + file + " at line " + std::to_string(index + 1);
}

}  // namespace

// The arguments come last because their number varies; ParseCalls takes everything after the
// second field as arguments.
std::string FormatCall(const ToolCall& call) {
  std::vector<std::string> fields{std::to_string(call.timeNs), call.tool};
  fields.insert(fields.end(), call.args.begin(), call.args.end());
  return JoinRecord(fields);
}

std::string FormatSyslogRecord(const SyslogRecord& r) {
  return JoinRecord({std::to_string(r.timeNs), std::to_string(r.priority),
                     std::to_string(r.facility), r.tag, std::to_string(r.pid), r.text, r.raw});
}

std::string FormatProcess(const ProcessEntry& p) {
  std::vector<std::string> fields{std::to_string(p.pid), p.name};
  fields.insert(fields.end(), p.argv.begin(), p.argv.end());
  return JoinRecord(fields);
}

std::string FormatChange(char kind, const std::string& path) {
  return JoinRecord({std::string(1, kind), path});
}

// Writes two records, the result first and then the elapsed time. A timeout has no value, so its
// record is a single field.
std::string FormatStatus(const RunStatus& status) {
  std::string text;
  switch (status.kind) {
    case RunStatus::Kind::Exited: text = JoinRecord({"exit", std::to_string(status.value)}); break;
    case RunStatus::Kind::Signaled: text = JoinRecord({"signal", std::to_string(status.value)}); break;
    case RunStatus::Kind::TimedOut: text = JoinRecord({"timeout"}); break;
  }
  return text + JoinRecord({"elapsed-ns", std::to_string(status.elapsedNs)});
}

// Text that cannot be split leaves `calls` as it was, while a bad record leaves the ones before it
// in place, so the output is meaningful only when true is returned.
bool ParseCalls(const std::string& text, std::vector<ToolCall>& calls, std::string& error) {
  std::vector<std::vector<std::string>> records;
  if (!SplitRecords(text, records, error)) return false;
  calls.clear();
  for (size_t i = 0; i < records.size(); ++i) {
    const auto& r = records[i];
    ToolCall call;
    if (r.size() < 2 || !ParseUnsigned(r[0], call.timeNs)) {
      error = LineError(kCallsFile, i);
      return false;
    }
    call.tool = r[1];
    call.args.assign(r.begin() + 2, r.end());
    calls.push_back(std::move(call));
  }
  return true;
}

bool ParseSyslog(const std::string& text, std::vector<SyslogRecord>& out, std::string& error) {
  std::vector<std::vector<std::string>> records;
  if (!SplitRecords(text, records, error)) return false;
  out.clear();
  for (size_t i = 0; i < records.size(); ++i) {
    const auto& r = records[i];
    SyslogRecord record;
    // Exactly seven fields, in the order FormatSyslogRecord writes them; the tag, text and raw
    // fields are taken as they are.
    if (r.size() != 7 || !ParseUnsigned(r[0], record.timeNs) || !ParseInt(r[1], record.priority) ||
        !ParseInt(r[2], record.facility) || !ParseInt(r[4], record.pid)) {
      error = LineError(kSyslogFile, i);
      return false;
    }
    record.tag = r[3];
    record.text = r[5];
    record.raw = r[6];
    out.push_back(std::move(record));
  }
  return true;
}

bool ParseProcesses(const std::string& text, std::vector<ProcessEntry>& out, std::string& error) {
  std::vector<std::vector<std::string>> records;
  if (!SplitRecords(text, records, error)) return false;
  out.clear();
  for (size_t i = 0; i < records.size(); ++i) {
    const auto& r = records[i];
    ProcessEntry p;
    if (r.size() < 2 || !ParseInt(r[0], p.pid)) {
      error = LineError(kProcessesFile, i);
      return false;
    }
    p.name = r[1];
    p.argv.assign(r.begin() + 2, r.end());
    out.push_back(std::move(p));
  }
  return true;
}

bool ParseChanges(const std::string& text, std::vector<std::string>& out, std::string& error) {
  std::vector<std::vector<std::string>> records;
  if (!SplitRecords(text, records, error)) return false;
  out.clear();
  for (size_t i = 0; i < records.size(); ++i) {
    const auto& r = records[i];
    if (r.size() != 2 || (r[0] != "A" && r[0] != "M" && r[0] != "D")) {
      error = LineError(kChangesFile, i);
      return false;
    }
    // The result is display text rather than a pair: the fields "M" and "/etc/x" become "M
    // /etc/x".
    out.push_back(r[0] + " " + r[1]);
  }
  return true;
}

// Records may come in any order, and a later result replaces an earlier one. A missing elapsed-ns
// record is accepted, a missing result is not.
bool ParseStatus(const std::string& text, RunStatus& status, std::string& error) {
  std::vector<std::vector<std::string>> records;
  if (!SplitRecords(text, records, error)) return false;
  bool haveResult = false;
  status = RunStatus();
  for (size_t i = 0; i < records.size(); ++i) {
    const auto& r = records[i];
    bool ok = true;
    if (r.size() == 2 && r[0] == "exit") {
      status.kind = RunStatus::Kind::Exited;
      ok = ParseInt(r[1], status.value);
      haveResult = true;
    } else if (r.size() == 2 && r[0] == "signal") {
      status.kind = RunStatus::Kind::Signaled;
      ok = ParseInt(r[1], status.value);
      haveResult = true;
    } else if (r.size() == 1 && r[0] == "timeout") {
      status.kind = RunStatus::Kind::TimedOut;
      haveResult = true;
    } else if (r.size() == 2 && r[0] == "elapsed-ns") {
      ok = ParseUnsigned(r[1], status.elapsedNs);
    } else {
      ok = false;
    }
    if (!ok) {
      error = LineError(kStatusFile, i);
      return false;
    }
  }
  if (!haveResult) error = "status file holds no result";
  return haveResult;
}

// Reads the records written by the kill shim: kind, program, pid and call number, then the fields
// particular to the kind. Program and pid are not kept. There may be many counts and failed calls,
// but a second "killed" record is an error, since the kill fires once per board.
bool ParseKills(const std::string& text, KillRecords& kills, std::string& error) {
  std::vector<std::vector<std::string>> records;
  if (!SplitRecords(text, records, error)) return false;
  kills = KillRecords();
  for (size_t i = 0; i < records.size(); ++i) {
    const auto& r = records[i];
    uint64_t calls = 0;
    bool ok = r.size() >= 4 && ParseUnsigned(r[3], calls);
    if (ok && r[0] == "count" && r.size() == 4) {
      kills.callCounts.push_back(calls);
    } else if (ok && r[0] == "killed" && r.size() == 6 && !kills.killed) {
      kills.killed = true;
      kills.killedAtCall = calls;
      kills.killedCall = r[4];
      kills.killedArg = r[5];
    } else if (ok && r[0] == "failed" && r.size() == 7) {
      uint64_t error = 0;
      // The error number must be from 1 to 4095, which also keeps the cast to int within range.
      if (!ParseUnsigned(r[6], error) || error == 0 || error > 4095) ok = false;
      else kills.failedCalls.push_back({calls, r[4], r[5], static_cast<int>(error)});
    } else if (ok && r[0] == "unfailable" && r.size() == 6) {
      kills.unfailableCall = r[4];
    } else {
      ok = false;
    }
    if (!ok) {
      error = LineError(kKillsFile, i);
      return false;
    }
  }
  return true;
}

// Follows the shell's convention for signals, so SIGKILL (9) gives 137, and that of timeout(1) for
// a run that took too long, 124.
int ExitCodeFor(const RunStatus& status) {
  switch (status.kind) {
    case RunStatus::Kind::Exited: return status.value;
    case RunStatus::Kind::Signaled: return 128 + status.value;
    case RunStatus::Kind::TimedOut: return 124;
  }
  return kSimulatorFailure;
}

}  // namespace boardsim
