#pragma once

#include <tavi_lidar/export.h>
#include <tavi_lidar/types.h>

#include <cstdint>
#include <string>

namespace tavi_lidar {

namespace detail {
class LoggerSectionReader;
}  // namespace detail

// How the library logs. The maximum file size counts bytes.
class TAVI_LIDAR_EXPORT LoggerConfig {
 public:
  // Defaults; the directory is the working directory followed by "/logs".
  // Throws std::runtime_error when the working directory cannot be read.
  LoggerConfig();
  // The three given values; everything else at the defaults. Does not consult
  // the working directory.
  LoggerConfig(unsigned int maxFileSize, unsigned int maxFileNum, const std::string& logFileDir);
  // Reads the [logging] section of a TOML file. Throws std::runtime_error
  // when the file cannot be read or parsed or is a directory, or when a size
  // or count lies outside 0 to 4294967295; the text names the file.
  explicit LoggerConfig(const std::string& configFilePath);

  // Bytes per log file before it rotates.
  uint32_t getMaxLogFileSize() const { return max_file_size_; }
  // Rotated log files kept.
  uint32_t getMaxLogFileNum() const { return max_file_num_; }
  // Where log files are written.
  std::string getLogFileDir() const { return log_file_dir_; }
  // The least level written to the console.
  LogLevel getConsoleLogLevel() const { return console_log_level_; }
  // The least level written to the file.
  LogLevel getFileLogLevel() const { return file_log_level_; }
  // Whether lines go to the console.
  bool shouldLogToConsole() const { return log_to_console_; }
  // Whether lines go to a file.
  bool shouldLogToFile() const { return log_to_file_; }
  // Whether lines go to the host's callback.
  bool shouldLogToCallback() const { return log_to_callback_; }
  // The name the lines carry.
  std::string getDeviceName() const { return device_name_; }
  // Whether lines are written by a logger thread of their own.
  bool enableAsync() const { return enable_async_; }
  // STDOUT by default. STDERR keeps standard output free of the library's
  // lines: the console sink writes to standard error, and the few lines the
  // library otherwise prints straight to standard output or standard error
  // (discovery, device manager, "Logger destroyed") become records of the
  // logger at info, warning or error, so the console level governs them too.
  ConsoleStream getConsoleStream() const { return console_stream_; }

  // The name the lines carry.
  void setDeviceName(const std::string& name) { device_name_ = name; }
  // Which stream console lines go to.
  void setConsoleStream(ConsoleStream stream) { console_stream_ = stream; }

  // Reads logging settings from JSON text; throws std::runtime_error on a
  // parse or type error or a size or count outside 0 to 4294967295, after
  // writing the same text to standard error. An unrecognised level text gives
  // INFO, an unrecognised "console_stream" text STDOUT, each with a warning on
  // standard error.
  void loadFromJsonString(const std::string& json);

  static constexpr uint32_t kDefaultMaxFileSize = 10485760;  // bytes
  static constexpr uint32_t kDefaultMaxFileNum = 10;         // rotated files kept by default

 private:
  friend class detail::LoggerSectionReader;
  struct AtDefaults {};
  // Every field at its default, the log directory "./".
  explicit LoggerConfig(AtDefaults) {}

  uint32_t max_file_size_ = kDefaultMaxFileSize;
  uint32_t max_file_num_ = kDefaultMaxFileNum;
  std::string log_file_dir_ = "./";
  LogLevel console_log_level_ = LogLevel::INFO;
  LogLevel file_log_level_ = LogLevel::INFO;
  bool log_to_console_ = true;
  bool log_to_file_ = true;
  bool log_to_callback_ = true;
  std::string device_name_ = "tavi_lidar";
  bool enable_async_ = false;
  ConsoleStream console_stream_ = ConsoleStream::STDOUT;
};

}  // namespace tavi_lidar
