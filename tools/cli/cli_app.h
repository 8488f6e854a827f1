#pragma once

namespace tavi_cli {

// Parses the command line, runs the chosen subcommand and returns the exit
// status: 0 on success, 1 on failure (after a message on standard error), and
// CLI11's status for a malformed command line.
int runCli(int argc, char** argv);

}  // namespace tavi_cli
