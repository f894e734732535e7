// A readable account of a finished run, from its result directory: the
// outcome, the system-log records and tool calls merged in time order, the
// command's output, the processes left, the changed paths and the flash.
#ifndef BOARDSIM_SUMMARY_H
#define BOARDSIM_SUMMARY_H

#include <string>
#include <vector>

namespace boardsim {

std::string FormatSummary(const std::vector<std::string>& command, const std::string& resultDir,
                          const std::string& failure);

// How a NAND image looks: pages still erased, pages still holding the old
// firmware pattern, pages written since.
std::string DescribeFlash(const std::string& imagePath);

}  // namespace boardsim

#endif
