#pragma once

// Runs the built tavi-lidar program and collects what it printed.

#include <string>
#include <vector>

namespace tavi_test {

struct CliRun {
  int exit_code = -1;
  std::string out;
  std::string err;
};

// Runs tavi-lidar with `args`; its output goes to temporary files, read back
// once it has ended.
CliRun runCli(const std::vector<std::string>& args);

// Runs tavi-lidar with its standard output on a pseudo-terminal `columns`
// wide (standard error to a file); `out` is what the terminal received. Sets
// `unavailable` (and runs nothing) when no pseudo-terminal can be made.
CliRun runCliOnTerminal(const std::vector<std::string>& args, unsigned short columns,
                        std::string& unavailable);

// Runs another program the same way as runCli.
CliRun runProgram(const std::string& path, const std::vector<std::string>& args);

}  // namespace tavi_test
