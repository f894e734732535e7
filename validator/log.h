// Every system-log message of treecheck goes through Log, so that the text
// and the priority of each one can be observed in one place.
#ifndef NORV_UPGRADER_VALIDATOR_LOG_H
#define NORV_UPGRADER_VALIDATOR_LOG_H

#include <string>

namespace norv::upgrader::log {

// Receives each message, already formatted, with its syslog priority.
using Sink = void (*)(int priority, const std::string& message);

// Formats the message as printf does and hands it to the sink. Without a
// sink it goes to syslog with the default identity and facility (the log is
// never opened first).
void Log(int priority, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Replaces the sink; nullptr restores syslog. Returns the previous sink.
Sink SetSink(Sink sink);

}  // namespace norv::upgrader::log

#endif
