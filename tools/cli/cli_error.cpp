/*
 * Constructors that pass the message up to std::runtime_error for what().
 */
#include "cli_error.h"

namespace tavi_cli {

CliError::CliError(const std::string& message) : std::runtime_error(message) {}

UsageError::UsageError(const std::string& message) : CliError(message) {}

}  // namespace tavi_cli
