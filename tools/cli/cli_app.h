#pragma once

namespace tavi_cli {

// Parses the command line, runs the chosen subcommand and returns the exit
// status: 0 on success, 1 on failure, 2 for a command line it cannot act on
// (both after one "tavi-lidar: ..." line on standard error).
int runCli(int argc, char** argv);

}  // namespace tavi_cli
