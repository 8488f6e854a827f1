#include "cli_error.h"

namespace tavi_cli {

CliError::CliError(const std::string& message) : std::runtime_error(message) {}

}  // namespace tavi_cli
