/*
 * Keeps a temporary directory and the files named in it, and deletes them both on normal
 * destruction and when a fatal signal arrives. Create makes the directory, copies its path to
 * globals and installs the handlers; File must come after it and registers one path per call. The
 * handler cannot reach the object, so it works from the fixed global arrays alone. Remove puts the
 * earlier handlers back and empties the registration, which lets another object call Create.
 */
#include "fwpkg/scratch_space.h"

#include <errno.h>
#include <limits.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include "fwpkg/atomic_output.h"
#include "utils/path_names.h"

namespace norv::fwpkg {

namespace {
using upgrader::paths::DirectoryOf;
using upgrader::paths::BaseNameOf;


constexpr int kSignalCount = sizeof kFatalSignals / sizeof kFatalSignals[0];
constexpr int kMaxFiles = 8;

// What the signal handler removes; written only while no scratch space
// is active, or before its entry is counted.
char g_directory[PATH_MAX];
char g_files[kMaxFiles][PATH_MAX];
// volatile sig_atomic_t lets the handler read a whole value even if it interrupts the code that
// stores it.
volatile sig_atomic_t g_fileCount = 0;
volatile sig_atomic_t g_active = 0;
struct sigaction g_previous[kSignalCount];
bool g_installed[kSignalCount];

void RemoveScratchFiles() {
  for (int i = 0; i < g_fileCount; ++i) unlink(g_files[i]);
}

// Calls the handler saved for this signal. If there was none, it restores the default action and
// raises the signal again, which stays pending until RemoveScratchThenDie returns, so the rmdir
// there still runs.
void ChainToPrevious(int signalNumber) {
  for (int i = 0; i < kSignalCount; ++i) {
    if (kFatalSignals[i] != signalNumber) continue;
    const struct sigaction& previous = g_previous[i];
    if (previous.sa_flags & SA_SIGINFO) {
      previous.sa_sigaction(signalNumber, nullptr, nullptr);
      return;
    }
    if (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN) {
      previous.sa_handler(signalNumber);
      return;
    }
  }
  signal(signalNumber, SIG_DFL);
  raise(signalNumber);
}

// The signal stays blocked while the handler runs, so the one that the
// previous handler raises again takes effect once this returns, after the
// directory is gone.
void RemoveScratchThenDie(int signalNumber) {
  if (g_active) RemoveScratchFiles();
  ChainToPrevious(signalNumber);
  if (g_active) rmdir(g_directory);
}

void InstallHandlers() {
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_handler = RemoveScratchThenDie;
  sigemptyset(&action.sa_mask);
  for (int i = 0; i < kSignalCount; ++i) {
    g_installed[i] = false;
    // The old action is read before the new one goes in, so a signal that arrives right after the
    // installation finds g_previous[i] filled.
    if (sigaction(kFatalSignals[i], nullptr, &g_previous[i]) != 0) continue;
    // A signal the process was told to ignore, as nohup does with SIGHUP, stays ignored.
    if (!(g_previous[i].sa_flags & SA_SIGINFO) && g_previous[i].sa_handler == SIG_IGN) continue;
    g_installed[i] = sigaction(kFatalSignals[i], &action, nullptr) == 0;
  }
}

void RestoreHandlers() {
  for (int i = 0; i < kSignalCount; ++i) {
    if (g_installed[i]) sigaction(kFatalSignals[i], &g_previous[i], nullptr);
    g_installed[i] = false;
  }
}

}  // namespace

ScratchSpace::~ScratchSpace() { Remove(); }

bool ScratchSpace::Create(const std::string& besidePath, std::string* error) {
  Remove();
  std::string pattern = DirectoryOf(besidePath) + "/." + BaseNameOf(besidePath) + ".build.XXXXXX";
  // The >= leaves room for the terminating null in g_directory. The g_active test refuses a second
  // object while another holds the globals; this object's own earlier directory was already
  // released by Remove above.
  if (pattern.size() >= sizeof g_directory || g_active) {
    *error = besidePath + ": cannot create a scratch directory beside it";
    return false;
  }
  // mkdtemp writes the chosen name over the six X's in pattern, so directory_ must be taken from
  // it afterwards.
  if (mkdtemp(&pattern[0]) == nullptr) {
    *error = besidePath + ": cannot create a scratch directory beside it: " + strerror(errno);
    return false;
  }
  directory_ = pattern;
  memcpy(g_directory, directory_.c_str(), directory_.size() + 1);
  g_fileCount = 0;
  g_active = 1;
  InstallHandlers();
  return true;
}

bool ScratchSpace::File(const std::string& name, std::string* path, std::string* error) {
  std::string full = directory_ + "/" + name;
  // Only registers a path; the caller creates the file. g_files has 8 rows, so a ninth call fails,
  // and a repeated name uses up another row.
  if (directory_.empty() || g_fileCount >= kMaxFiles || full.size() >= PATH_MAX) {
    *error = full + ": cannot keep a scratch file here";
    return false;
  }
  memcpy(g_files[g_fileCount], full.c_str(), full.size() + 1);
  g_fileCount = g_fileCount + 1;
  *path = full;
  return true;
}

void ScratchSpace::Remove() {
  // An empty directory_ means this object owns nothing, so destroying it after a failed Create
  // leaves the globals of another active object alone.
  if (directory_.empty()) return;
  g_active = 0;
  RestoreHandlers();
  // Files go before the directory because rmdir removes only an empty one; a file made there
  // without File() would keep it in place.
  RemoveScratchFiles();
  g_fileCount = 0;
  rmdir(directory_.c_str());
  directory_.clear();
}

}  // namespace norv::fwpkg
