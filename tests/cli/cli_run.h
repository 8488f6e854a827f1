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

}  // namespace tavi_test
