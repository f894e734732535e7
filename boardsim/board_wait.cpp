/*
 * Waits for the board's init in one poll loop that also drains syslog, gathers init's report and
 * watches for signals and the deadline. A timeout or a signal only kills init; the loop still ends
 * when the pidfd becomes readable, so both paths share the reaping and final draining below it.
 */
#include "boardsim/board_wait.h"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "boardsim/fs_util.h"
#include "boardsim/process_list.h"

namespace boardsim {

namespace {

int64_t MonotonicMs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

uint64_t MonotonicNs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

// Appends what the report pipe holds; false at its end.
bool ReadReport(int fd, std::string& report) {
  char buffer[65536];
  ssize_t n = read(fd, buffer, sizeof buffer);
  // An interrupted or empty non-blocking read is not the end of the pipe, so the caller keeps
  // polling; other errors count as the end.
  if (n < 0) return errno == EINTR || errno == EAGAIN;
  report.append(buffer, static_cast<size_t>(n));
  return n > 0;
}

}  // namespace

bool WaitForBoard(const BoardProcess& board, unsigned timeoutSeconds, SyslogServer& syslog,
                  BoardEnd& end, std::string& error) {
  uint64_t startNs = MonotonicNs();
  int pidfd = static_cast<int>(syscall(SYS_pidfd_open, board.init, 0));
  if (pidfd < 0) {
    error = ErrnoText("pidfd_open");
    kill(board.init, SIGKILL);
    waitpid(board.init, nullptr, 0);
    return false;
  }
  int64_t deadline = MonotonicMs() + int64_t{timeoutSeconds} * 1000;
  bool stopping = false;
  int reportFd = board.reportFd;
  auto stop = [&] {
    // Listed before the kill, because afterwards there is nothing left to list.
    end.aliveAtStop = ListProcesses(board.procDir, 1);
    kill(board.init, SIGKILL);  // the kernel then ends the whole namespace
    stopping = true;
  };
  while (true) {
    struct pollfd fds[4] = {{pidfd, POLLIN, 0}, {syslog.fd(), POLLIN, 0}, {board.signalFd, POLLIN, 0},
                            {reportFd, POLLIN, 0}};
    int wait = -1;
    // Recomputed on each pass, so steady syslog traffic can't postpone the deadline. Clamped
    // because poll takes a negative timeout as endless: 200 ms past the deadline gives 0, not
    // -200.
    if (!stopping && timeoutSeconds > 0) wait = static_cast<int>(std::max<int64_t>(0, deadline - MonotonicMs()));
    int ready = poll(fds, reportFd >= 0 ? 4 : 3, wait);
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) {
      end.timedOut = true;
      stop();
      continue;
    }
    if (fds[1].revents) syslog.Drain();
    // A finished pipe would stay ready and make poll spin, so it is dropped; being last in `fds`,
    // it goes by shortening the count.
    if (reportFd >= 0 && fds[3].revents && !ReadReport(reportFd, end.report)) reportFd = -1;
    if (fds[2].revents) {
      struct signalfd_siginfo info;
      // The read comes before the `stopping` test so that a late signal is consumed too, without
      // replacing the first reason for stopping.
      if (read(board.signalFd, &info, sizeof info) == sizeof info && !stopping) {
        end.interruptedBy = static_cast<int>(info.ssi_signo);
        stop();
      }
    }
    if (fds[0].revents) break;
  }
  close(pidfd);
  waitpid(board.init, nullptr, 0);
  end.elapsedNs = MonotonicNs() - startNs;
  if (reportFd >= 0) {
    while (ReadReport(reportFd, end.report)) {
    }
  }
  close(board.reportFd);
  // No sender is left: what the socket holds now is all there will be.
  syslog.Drain();
  return true;
}

}  // namespace boardsim
