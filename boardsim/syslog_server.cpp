/*
 * Runs a non-blocking Unix datagram socket and turns what is queued on it into parsed records with
 * a time. Bind must succeed first: it makes the socket and sizes the buffer that ReceiveOne reads
 * into. Drain then calls ReceiveOne until nothing is left or receiving fails, and records_ grows
 * in the order of receipt.
 */
#include "boardsim/syslog_server.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "boardsim/call_log.h"
#include "boardsim/fs_util.h"
#include "boardsim/syslog_format.h"

namespace boardsim {

SyslogServer::~SyslogServer() {
  if (fd_ >= 0) close(fd_);
}

bool SyslogServer::Bind(int dirFd, const std::string& name, std::string& error) {
  fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd_ < 0) {
    error = ErrnoText("syslog socket");
    return false;
  }
  int on = 1;
  int size = 8 << 20;
  // Neither option is required for Bind to succeed: without kernel timestamps ReceiveOne reads the
  // clock itself, and without the privilege to force 8 MiB the default queue size stays.
  setsockopt(fd_, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
  setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);

  // The directory may lie deeper than sun_path allows; its descriptor keeps
  // the address short.
  std::string path = "/proc/self/fd/" + std::to_string(dirFd) + "/" + name;
  struct sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  // Equality is refused too, because the terminating null copied below needs one more byte.
  if (path.size() >= sizeof address.sun_path) {
    error = "syslog socket path too long";
    return false;
  }
  memcpy(address.sun_path, path.c_str(), path.size() + 1);
  if (bind(fd_, reinterpret_cast<struct sockaddr*>(&address), sizeof address) != 0) {
    error = ErrnoText("binding /dev/log");
    return false;
  }
  // bind applies the umask to the socket file, and a sender needs write permission on it, so the
  // mode is set explicitly.
  fchmodat(dirFd, name.c_str(), 0666, 0);
  buffer_.resize(1 << 20);
  return true;
}

bool SyslogServer::ReceiveOne() {
  char control[CMSG_SPACE(sizeof(struct timespec))];
  struct iovec iov = {buffer_.data(), buffer_.size()};
  struct msghdr message = {};
  message.msg_iov = &iov;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  ssize_t n = recvmsg(fd_, &message, MSG_DONTWAIT);
  // An interrupted call returns true so that Drain tries again; an empty queue (EAGAIN) or another
  // error ends its loop.
  if (n < 0) return errno == EINTR;

  SyslogRecord record;
  ParseSyslogDatagram(std::string(buffer_.data(), static_cast<size_t>(n)), record);
  for (struct cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
      struct timespec ts;
      // Copied out because the control data need not be aligned for a timespec.
      memcpy(&ts, CMSG_DATA(c), sizeof ts);
      record.timeNs = static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
    }
  }
  if (record.timeNs == 0) record.timeNs = RealtimeNs();  // the clock of the call records
  records_.push_back(std::move(record));
  return true;
}

void SyslogServer::Drain() {
  if (fd_ < 0) return;
  while (ReceiveOne()) {
  }
}

}  // namespace boardsim
