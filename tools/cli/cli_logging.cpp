#include "cli_logging.h"

#include <tavi_lidar/device_manager.h>
#include <tavi_lidar/logger.h>
#include <tavi_lidar/logger_config.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <new>
#include <nlohmann/json.hpp>
#include <vector>

#include "cli_error.h"

namespace tavi_cli {
namespace {

// The process's Logger lives in static storage and is never destroyed on
// purpose: its destructor prints a line, which would end up in the output of
// `get`. Static storage (not a pointer the optimiser may drop) keeps what it
// holds reachable, so leak checkers do not report it.
alignas(tavi_lidar::Logger) unsigned char process_logger_storage[sizeof(tavi_lidar::Logger)];

LoggingChoice g_choice;

// A private temporary file with the [logging] section of the tool's choice,
// removed when this goes.
class LoggingOnlyFile {
 public:
  explicit LoggingOnlyFile(const LoggingChoice& choice) {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "tavi-lidar-logging-XXXXXX.toml").string();
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    const int fd = ::mkstemps(name.data(), 5);
    if (fd < 0) {
      throw CliError("cannot write a temporary file in " +
                     std::filesystem::temp_directory_path().string());
    }
    path_ = name.data();
    // JSON strings are valid TOML basic strings for the texts used here.
    std::string text = "[logging]\nconsole_stream = \"stderr\"\nconsole_log_level = " +
                       nlohmann::json(choice.level).dump() +
                       "\nfile_log_level = " + nlohmann::json(choice.level).dump() + "\n";
    if (choice.file_dir.empty()) {
      text += "log_to_file = false\n";
    } else {
      text += "log_to_file = true\nlog_file_dir = " + nlohmann::json(choice.file_dir).dump() + "\n";
    }
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    if (!written) {
      std::error_code ignored;
      std::filesystem::remove(path_, ignored);
      throw CliError("cannot write " + path_);
    }
  }
  ~LoggingOnlyFile() {
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
  }
  LoggingOnlyFile(const LoggingOnlyFile&) = delete;
  LoggingOnlyFile& operator=(const LoggingOnlyFile&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace

std::string loggingJson(const LoggingChoice& choice) {
  nlohmann::json settings = {{"console_log_level", choice.level},
                             {"file_log_level", choice.level},
                             {"console_stream", "stderr"},
                             {"log_to_file", !choice.file_dir.empty()}};
  if (!choice.file_dir.empty()) {
    settings["log_file_dir"] = choice.file_dir;
  }
  return settings.dump();
}

void setUpLogging(const LoggingChoice& choice) {
  g_choice = choice;
  auto config = std::make_shared<tavi_lidar::LoggerConfig>();
  config->loadFromJsonString(loggingJson(choice));
  new (process_logger_storage) tavi_lidar::Logger(config);
}

void setUpManagerLogging() {
  const LoggingOnlyFile file(g_choice);
  const tavi_lidar::DeviceManager first(file.path());
}

}  // namespace tavi_cli
