/*
 * Runs a table of wait statuses through TreecheckFailure and compares the whole log line, trailing
 * newline included.
 */
#include "upgrader/treecheck_outcome.h"

#include <sys/wait.h>

#include <gtest/gtest.h>

namespace norv::upgrader {
namespace {

struct OutcomeCase {
  int systemStatus;
  const char* logged;
};

// Wait statuses as system() returns them: the exit code in the second byte,
// a terminating signal in the low seven bits.
constexpr int Exited(int code) { return code << 8; }

// A signal appears in both its forms: 128 + 9 = 137 as an exit code reported by the shell, and a
// bare SIGTERM in the low bits, where the shell itself was killed. Exit codes 128 and 255 stay
// plain failures, which fixes the edges of the range read as signals. -1 is what system() returns
// when it could not create the child.
const OutcomeCase kOutcomes[] = {
    {Exited(0), ""},
    {Exited(1), "Unable to update filesystem: treecheck failed with status 1\n"},
    {Exited(2), "Unable to update filesystem: treecheck failed with status 2\n"},
    {Exited(128), "Unable to update filesystem: treecheck failed with status 128\n"},
    {Exited(126), "Unable to update filesystem: treecheck could not be started\n"},
    {Exited(127), "Unable to update filesystem: treecheck could not be started\n"},
    {-1, "Unable to update filesystem: treecheck could not be started\n"},
    {Exited(128 + 9), "Unable to update filesystem: treecheck was killed by signal 9\n"},
    {Exited(128 + 11), "Unable to update filesystem: treecheck was killed by signal 11\n"},
    {Exited(255), "Unable to update filesystem: treecheck failed with status 255\n"},
    {SIGTERM, "Unable to update filesystem: treecheck was killed by signal 15\n"},
};

TEST(TreecheckFailureTest, TellsWhatTheShellReported) {
  for (const OutcomeCase& c : kOutcomes) {
    EXPECT_EQ(TreecheckFailure(c.systemStatus), c.logged) << "status " << c.systemStatus;
  }
}

}  // namespace
}  // namespace norv::upgrader
