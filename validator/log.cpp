/*
 * Formats a message into a string of exactly the needed length, then passes it to the current
 * sink, or to syslog when none is set.
 */
#include "validator/log.h"

#include <syslog.h>

#include <cstdarg>
#include <cstdio>

namespace norv::upgrader::log {

namespace {

Sink currentSink = nullptr;

std::string Format(const char* format, va_list args) {
  va_list copy;
  // Measuring consumes a va_list, so the first vsnprintf gets a copy and the second the original.
  va_copy(copy, args);
  int length = vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  if (length <= 0) return std::string();
  // One extra byte holds the terminator: "abc" needs 4, then shrinks to 3.
  std::string text(static_cast<size_t>(length) + 1, '\0');
  vsnprintf(text.data(), text.size(), format, args);
  text.resize(static_cast<size_t>(length));
  return text;
}

}  // namespace

void Log(int priority, const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string message = Format(format, args);
  va_end(args);
  if (currentSink != nullptr) {
    currentSink(priority, message);
  } else {
    // The "%s" keeps percent signs in the finished message from being formatted again.
    syslog(priority, "%s", message.c_str());
  }
}

Sink SetSink(Sink sink) {
  Sink previous = currentSink;
  currentSink = sink;
  return previous;
}

}  // namespace norv::upgrader::log
