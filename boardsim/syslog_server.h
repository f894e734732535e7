// The board's /dev/log: an AF_UNIX datagram socket that keeps every record
// with the time at which the kernel queued it (SO_TIMESTAMPNS).
#ifndef BOARDSIM_SYSLOG_SERVER_H
#define BOARDSIM_SYSLOG_SERVER_H

#include <string>
#include <vector>

#include "boardsim/board_run.h"

namespace boardsim {

class SyslogServer {
 public:
  SyslogServer() = default;
  ~SyslogServer();
  SyslogServer(const SyslogServer&) = delete;
  SyslogServer& operator=(const SyslogServer&) = delete;

  // Creates the socket at `name` inside the directory `dirFd`.
  bool Bind(int dirFd, const std::string& name, std::string& error);
  int fd() const { return fd_; }

  // Takes every datagram queued now, without waiting.
  void Drain();

  const std::vector<SyslogRecord>& records() const { return records_; }

 private:
  bool ReceiveOne();

  int fd_ = -1;
  std::vector<char> buffer_;
  std::vector<SyslogRecord> records_;
};

}  // namespace boardsim

#endif
