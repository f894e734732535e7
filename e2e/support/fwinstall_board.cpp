/*
 * Describes the board on which fwinstall runs and handles the time stamp T that its stale-package
 * rule depends on. A case with T in its file names passes a function to RunAtStableTimeStamp,
 * which calls it with the current T, runs the board it returns and checks that T has not moved
 * meanwhile. WithTimeStamp turns the placeholders in such a case's texts into numbers; the T
 * reported by the run is the one to use for the expected texts.
 */
#include "e2e/support/fwinstall_board.h"

#include <cstdlib>
#include <ctime>

#include "e2e/support/programs.h"
#include "upgradeFile/board_contract.h"
#include "upgrader/stale_packages.h"

namespace norv::e2e {

boardsim::BoardSpec FwinstallSpec(const std::string& watchdogArgument,
                                  const std::string& watchdogProgram) {
  boardsim::BoardSpec spec;
  // The argument is passed even when it is empty, so the command has two elements in either case.
  spec.command = {kFwinstallOnBoard, watchdogArgument};
  spec.rootSize = kFwinstallRootSize;
  // What a run adds outside /tmp is absent whatever the host has installed.
  spec.removals = {"/etc/upgrade_started", "/usr/lib/libsqlite3.so", "/usr/lib/libsqlite3.so.0",
                   upgradeFile::kSqliteLibraryPath, upgradeFile::kTrustedKeyDirectory};
  spec.copies = {{FwinstallProgram(), kFwinstallOnBoard}};
  spec.watchdogProgram = watchdogProgram;
  spec.boardText = "30\n";
  spec.timeoutSeconds = 60;
  return spec;
}

uint32_t CurrentTimeStamp() { return upgrader::StalePackageTimeStamp(time(nullptr)); }

std::string WithTimeStamp(const std::string& text, uint32_t timeStamp) {
  std::string result;
  size_t at = 0;
  while (at < text.size()) {
    size_t open = text.find("<T", at);
    size_t close = open == std::string::npos ? open : text.find('>', open);
    // With no "<T" left, or none that is closed, close is npos and the rest of the text is copied
    // as it stands.
    if (close == std::string::npos) break;
    std::string inside = text.substr(open + 2, close - open - 2);  // "", "+N" or "-N"
    bool known = inside.empty() ||
                 (inside.size() > 1 && (inside[0] == '+' || inside[0] == '-') &&
                  inside.find_first_not_of("0123456789", 1) == std::string::npos);
    result += text.substr(at, open - at);
    if (known) {
      uint32_t offset = inside.empty() ? 0u : static_cast<uint32_t>(std::strtoul(inside.c_str() + 1, nullptr, 10));
      // Unsigned arithmetic wraps: with T = 5, "<T-7>" gives 4294967294.
      uint32_t value = !inside.empty() && inside[0] == '-' ? timeStamp - offset : timeStamp + offset;
      result += std::to_string(value);
    } else {
      // Something like "<Tx>" is no placeholder and stays unchanged.
      result += text.substr(open, close + 1 - open);
    }
    at = close + 1;
  }
  return result + text.substr(at);
}

boardsim::BoardRun RunAtStableTimeStamp(const std::function<boardsim::BoardSpec(uint32_t)>& makeSpec,
                                        uint32_t* timeStamp) {
  boardsim::BoardRun run;
  // If T moves during all three attempts, the last run is returned and *timeStamp is left unset.
  for (int attempt = 0; attempt < 3; ++attempt) {
    uint32_t before = CurrentTimeStamp();
    run = boardsim::RunOnBoard(makeSpec(before));
    if (CurrentTimeStamp() == before) {
      if (timeStamp) *timeStamp = before;
      break;
    }
  }
  return run;
}

}  // namespace norv::e2e
