// Filling the freshly mounted board: device nodes, NAND images, the
// ramdisk directory, the board-type node, the stand-in tools and wrappers,
// and then the caller's own set-up steps.
#ifndef BOARDSIM_BOARD_POPULATE_H
#define BOARDSIM_BOARD_POPULATE_H

#include <map>
#include <string>

#include "boardsim/board_root.h"
#include "boardsim/sim_options.h"

namespace boardsim {

struct HostTools {
  std::string toolBinary;                    // the multi-call stand-in binary
  std::string killShim;                      // the kill-point library, when asked for
  std::map<std::string, std::string> real;   // wrapper name -> host program
};

// Finds the stand-in binary (and the kill-point library beside it when kill
// points are asked for) and the real programs behind touch, rm, ln, pkill
// and sh (what /bin/sh points to) on the host.
bool ResolveHostTools(const SimOptions& options, HostTools& tools, std::string& error);

bool PopulateDevices(const SimOptions& options, const BoardRoot& root, std::string& error);
bool PopulateTmp(const BoardRoot& root, std::string& error);  // /tmp/ramdisk/
bool PopulateSys(const SimOptions& options, const BoardRoot& root, std::string& error);
bool InstallStandIns(const SimOptions& options, const HostTools& tools, const BoardRoot& root,
                     std::string& error);
bool ApplySetup(const SimOptions& options, const BoardRoot& root, std::string& error);

}  // namespace boardsim

#endif
