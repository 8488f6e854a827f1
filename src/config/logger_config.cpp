#include <tavi_lidar/logger_config.h>
#include <unistd.h>

#include <array>
#include <iostream>
#include <stdexcept>

namespace tavi_lidar {

LoggerConfig::LoggerConfig() {
  std::array<char, 1024> cwd{};
  if (getcwd(cwd.data(), cwd.size()) == nullptr) {
    static constexpr const char* kMessage = "LoggerConfig: failed to get current directory";
    std::cerr << kMessage << std::endl;
    throw std::runtime_error(kMessage);
  }
  // Joined as plain text: in "/" this gives "//logs".
  log_file_dir_ = std::string(cwd.data()) + "/logs";
}

LoggerConfig::LoggerConfig(unsigned int maxFileSize, unsigned int maxFileNum,
                           const std::string& logFileDir)
    : max_file_size_(maxFileSize), max_file_num_(maxFileNum), log_file_dir_(logFileDir) {}

}  // namespace tavi_lidar
