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

}  // namespace tavi_cli
