// boardsim: runs one command on a simulated board (see --help).
#include <cstdio>
#include <string>
#include <vector>

#include "boardsim/result_files.h"
#include "boardsim/sim_options.h"
#include "boardsim/simulator.h"
#include "boardsim/summary.h"

int main(int argc, char** argv) {
  using namespace boardsim;
  SimOptions options;
  bool help = false;
  std::string error;
  if (!ParseOptions(std::vector<std::string>(argv + 1, argv + argc), options, help, error)) {
    fprintf(stderr, "boardsim: %s\nTry 'boardsim --help'.\n", error.c_str());
    return kSimulatorFailure;
  }
  // Help is looked at only once parsing has succeeded, so a rejected command line ends with the
  // failure code and the hint instead.
  if (help) {
    fputs(UsageText().c_str(), stdout);
    return 0;
  }
  std::string resultDir;
  int code = RunSimulation(options, resultDir, error);
  // A message may come with whatever code the run returned; it goes to stderr and leaves the exit
  // status alone.
  if (!error.empty()) fprintf(stderr, "boardsim: %s\n", error.c_str());
  if (options.summary) fputs(FormatSummary(options.command, resultDir, error).c_str(), stdout);
  return code;
}
