// fwinstall: installs the upgrade file found in /tmp/ramdisk/ or /tmp/ on an
// i.MX6ULL board. Its one argument is the path of the watchdog program that
// runs beside the upgrade and is stopped and deleted when the run ends.
//
// Exit status: 1 when the run went through to its end, 0 after every stop.
#include "upgrader/fwinstall_run.h"

int main(int argc, char** argv) {
  using namespace norv::upgrader::fwinstall;
  return Run(argc, argv, BoardPlatform());
}
