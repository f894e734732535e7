// Counts the instructions a command retires, with the processor's own
// counter (perf_event_open on a PMU named in sysfs, the emulated board's
// "armv7_cortex_a7"): the command and every child it starts, user and
// kernel mode each, from its exec to its end; and everything the first CPU
// retires meanwhile (on a one-core board: also the kernel's own threads,
// such as the writeback that a sync waits for). Writes the line
//   LABEL USER KERNEL CPU0
// to OUT (so that the command's own output stays apart) and exits with the
// command's status.
// Usage: pmu_count PMU LABEL OUT COMMAND [ARGUMENT]...
#include <linux/perf_event.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

namespace {

// The architectural event "instruction architecturally executed".
constexpr uint64_t kInstructionsRetired = 0x08;

bool PmuType(const std::string& pmu, uint32_t& type) {
  std::ifstream file("/sys/bus/event_source/devices/" + pmu + "/type");
  return static_cast<bool>(file >> type);
}

perf_event_attr Instructions(uint32_t type) {
  perf_event_attr attr;
  std::memset(&attr, 0, sizeof attr);
  attr.size = sizeof attr;
  attr.type = type;
  attr.config = kInstructionsRetired;
  attr.disabled = 1;
  attr.exclude_hv = 1;
  return attr;
}

int Open(perf_event_attr& attr, pid_t pid, int cpu) {
  return static_cast<int>(syscall(SYS_perf_event_open, &attr, pid, cpu, -1, PERF_FLAG_FD_CLOEXEC));
}

// A counter of one mode that follows `pid` and its children from its exec.
int OpenCommandCounter(uint32_t type, bool kernel, pid_t pid) {
  perf_event_attr attr = Instructions(type);
  attr.enable_on_exec = 1;
  attr.inherit = 1;
  attr.exclude_user = kernel ? 1 : 0;
  attr.exclude_kernel = kernel ? 0 : 1;
  return Open(attr, pid, -1);
}

// Everything CPU 0 retires while it is enabled.
int OpenCpuCounter(uint32_t type) {
  perf_event_attr attr = Instructions(type);
  return Open(attr, -1, 0);
}

bool ReadCounter(int fd, uint64_t& count) {
  return read(fd, &count, sizeof count) == static_cast<ssize_t>(sizeof count);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: pmu_count PMU LABEL OUT COMMAND [ARGUMENT]...\n");
    return 2;
  }
  uint32_t type = 0;
  if (!PmuType(argv[1], type)) {
    std::fprintf(stderr, "pmu_count: no PMU %s in /sys/bus/event_source/devices\n", argv[1]);
    return 2;
  }
  // The child waits on the pipe until both counters are attached, then execs.
  int go[2];
  if (pipe(go) != 0) return 2;
  pid_t child = fork();
  if (child < 0) return 2;
  if (child == 0) {
    close(go[1]);
    char byte;
    if (read(go[0], &byte, 1) != 1) _exit(127);
    close(go[0]);
    execvp(argv[4], argv + 4);
    std::fprintf(stderr, "pmu_count: cannot run %s: %s\n", argv[4], std::strerror(errno));
    _exit(127);
  }
  close(go[0]);
  int user = OpenCommandCounter(type, false, child);
  int kernel = OpenCommandCounter(type, true, child);
  int cpu = OpenCpuCounter(type);
  if (user < 0 || kernel < 0 || cpu < 0) {
    std::fprintf(stderr, "pmu_count: perf_event_open: %s\n", std::strerror(errno));
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    return 2;
  }
  ioctl(cpu, PERF_EVENT_IOC_ENABLE, 0);
  if (write(go[1], "x", 1) != 1) return 2;
  close(go[1]);
  // The counters are 32 bits wide and a count catches up only when it is
  // read or its task is switched out; the emulated board delivers no
  // overflow interrupt. So they are read every 100 ms, long before 2^32
  // instructions.
  uint64_t userCount = 0, kernelCount = 0, cpuCount = 0;
  int status = 0;
  for (;;) {
    pid_t done = waitpid(child, &status, WNOHANG);
    if (done == child || (done < 0 && errno != EINTR)) break;
    ReadCounter(user, userCount);
    ReadCounter(kernel, kernelCount);
    ReadCounter(cpu, cpuCount);
    usleep(100000);
  }
  ioctl(cpu, PERF_EVENT_IOC_DISABLE, 0);
  if (!ReadCounter(user, userCount) || !ReadCounter(kernel, kernelCount) ||
      !ReadCounter(cpu, cpuCount)) {
    std::fprintf(stderr, "pmu_count: cannot read the counters\n");
    return 2;
  }
  FILE* out = std::fopen(argv[3], "w");
  if (out == nullptr) return 2;
  std::fprintf(out, "%s %" PRIu64 " %" PRIu64 " %" PRIu64 "\n", argv[2], userCount, kernelCount,
               cpuCount);
  if (std::fclose(out) != 0) return 2;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
