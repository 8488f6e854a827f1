#pragma once

// The module's logging. The library on its own logs at info level to
// standard output (and its first device manager writes log files to
// ./logs); a Python program's standard output is its own. So the module
// sets the process up at import: warnings and errors on standard error, no
// files. A configured logger replaces that default:
//
// * a Logger built from Python, whenever it is built;
// * the [logging] section of a file given to DeviceFactory.create or
//   DeviceManager, while no Logger of the host's and no earlier file's
//   section is in force.

#include <tavi_lidar/log_message.h>
#include <tavi_lidar/logger.h>

#include <memory>
#include <string>

namespace tavi_lidar::python {

// Builds the quiet default (at import, once).
void installDefaultLogging();

// Keeps `logger` for the rest of the process (see bind_recorder_logger.cpp)
// and makes it the one set_log_callback of a device manager reaches.
std::shared_ptr<Logger> adoptLogger(std::shared_ptr<Logger> logger);

// Builds the Logger from the [logging] section of the TOML file at `path`
// when it has one and only the default is in force. Returns whether it did.
// Holds the GIL (it reads the file with Python's TOML reader).
bool applyFileLogging(const std::string& path);

// The newest Logger built through the module, or empty while the process's
// own (the default, or a device manager's) is the one in force.
std::shared_ptr<Logger> currentLogger();

}  // namespace tavi_lidar::python
