#pragma once

#include <stdexcept>
#include <string>

namespace tavi_cli {

// A failure the user can act on: printed as "tavi-lidar: <message>" on
// standard error, and the program exits with status 1.
class CliError : public std::runtime_error {
 public:
  explicit CliError(const std::string& message);
};

// A command line the tool cannot act on (the lidar not named, flags that do
// not go together): printed the same way, exit status 2, as for a command
// line the parser refuses.
class UsageError : public CliError {
 public:
  explicit UsageError(const std::string& message);
};

// Ctrl-C (or SIGTERM) ended a command before it had a result: nothing is
// printed, and the program exits with status 130.
class Interrupted : public std::runtime_error {
 public:
  Interrupted() : std::runtime_error("interrupted") {}
};

}  // namespace tavi_cli
