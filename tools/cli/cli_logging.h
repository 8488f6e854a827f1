#pragma once

// The tool's logging, chosen by --log-level, -v and --log-dir: library lines
// on standard error at that level (standard output carries results only),
// log files only with --log-dir. It wins over the [logging] section of any
// file the tool reads.

#include <string>

namespace tavi_cli {

struct LoggingChoice {
  std::string level = "warning";
  std::string file_dir;  // empty: no log files
};

// The library's logging settings as JSON text.
std::string loggingJson(const LoggingChoice& choice);

// Installs the process's Logger. Once per process.
void setUpLogging(const LoggingChoice& choice);

// The library builds one more Logger of its own with the first device
// manager of the process, from that manager's file (console on standard
// output and log files in ./logs when the file has no [logging]). This
// builds that Logger now, from the tool's choice, through a manager whose
// file holds nothing else, so that every later manager shares it.
// After setUpLogging; once per process.
void setUpManagerLogging();

}  // namespace tavi_cli
