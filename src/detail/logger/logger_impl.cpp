#include "detail/logger/logger_impl.h"

#include <spdlog/logger.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include <array>
#include <chrono>
#include <iostream>
#include <string>
#include <vector>

#include "detail/logger/callback_sink.h"
#include "detail/logger/log_forwarder.h"
#include "detail/logger/logger_helpers.h"
#include "detail/logger/plain_lines.h"

namespace tavi_lidar::detail {

namespace {

constexpr const char* kLoggerName = "tavi_lidar";

// Settings used when the Logger is given no configuration. The file size
// counts bytes, as in LoggerConfig.
struct LoggerSettings {
  std::string log_file_dir = DEFAULT_LOG_FILE_DIR;
  spdlog::level::level_enum console_level = spdlog::level::info;
  spdlog::level::level_enum file_level = spdlog::level::info;
  bool log_to_console = true;
  bool log_to_file = true;
  bool log_to_callback = true;
  uint32_t max_file_size = LoggerConfig::kDefaultMaxFileSize;
  uint32_t max_file_num = LoggerConfig::kDefaultMaxFileNum;
  ConsoleStream console_stream = ConsoleStream::STDOUT;
};

LoggerSettings settingsFrom(const LoggerConfig& config) {
  LoggerSettings settings;
  settings.console_level = LogLevelToSpdlogLevel(config.getConsoleLogLevel());
  settings.file_level = LogLevelToSpdlogLevel(config.getFileLogLevel());
  settings.log_to_console = config.shouldLogToConsole();
  settings.log_to_file = config.shouldLogToFile();
  settings.log_to_callback = config.shouldLogToCallback();
  settings.max_file_size = config.getMaxLogFileSize();
  settings.max_file_num = config.getMaxLogFileNum();
  settings.log_file_dir = config.getLogFileDir();
  settings.console_stream = config.getConsoleStream();
  return settings;
}

// "tavi_lidar_" + local time of construction: every run writes its own files.
std::string logFileStem() {
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  const std::tm local = safeLocaltime(now);
  std::array<char, 32> text{};
  const size_t length = std::strftime(text.data(), text.size(), "%Y-%m-%d_%H-%M-%S", &local);
  return "tavi_lidar_" + std::string(text.data(), length);
}

}  // namespace

spdlog::details::registry& LoggerImpl::registry_ = spdlog::details::registry::instance();
std::atomic<int> LoggerImpl::live_loggers_{0};

int LoggerImpl::liveLoggers() {
  return live_loggers_.load();
}

LoggerImpl::LoggerImpl(std::shared_ptr<LoggerConfig> config)
    : forwarder_(std::make_shared<LogForwarder>()) {
  const std::string stem = logFileStem();
  const LoggerSettings settings = config ? settingsFrom(*config) : LoggerSettings{};

  std::vector<spdlog::sink_ptr> sinks;
  if (settings.log_to_console) {
    if (settings.console_stream == ConsoleStream::STDERR) {
      console_sink_ = std::make_shared<spdlog::sinks::stderr_color_sink_mt>();
    } else {
      console_sink_ = std::make_shared<spdlog::sinks::stdout_color_sink_mt>();
    }
    console_sink_->set_level(settings.console_level);
    console_sink_->set_pattern(DEFAULT_LOG_FILE_PATTERN);
    sinks.push_back(console_sink_);
  }
  if (settings.log_to_file) {
    // Throws for a file that cannot be opened, a size of 0 or too many files;
    // nothing is installed then.
    file_sink_ = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(
        settings.log_file_dir + "/" + stem + ".log", settings.max_file_size, settings.max_file_num,
        false, spdlog::file_event_handlers{});
    file_sink_->set_level(settings.file_level);
    file_sink_->set_pattern(DEFAULT_LOG_FILE_PATTERN);
    sinks.push_back(file_sink_);
  }
  if (settings.log_to_callback) {
    // The sink holds the forwarder, not this object: a record in flight on
    // another thread may outlive the Logger.
    callback_sink_ = std::make_shared<CallbackSink>(
        [forwarder = forwarder_](const spdlog::details::log_msg& msg) { forwarder->forward(msg); });
    callback_sink_->set_level(settings.console_level);
    callback_sink_->set_pattern(DEFAULT_LOG_FILE_PATTERN);
    sinks.push_back(callback_sink_);
  }

  auto logger = std::make_shared<spdlog::logger>(kLoggerName, sinks.begin(), sinks.end());
  logger->set_level(spdlog::level::trace);  // only the sinks filter
  spdlog::set_default_logger(logger);
  // Every record is flushed so that no line is lost when the process ends abruptly.
  spdlog::flush_on(spdlog::level::trace);
  setPlainLinesAsRecords(settings.console_stream == ConsoleStream::STDERR);
  ++live_loggers_;
}

LoggerImpl::~LoggerImpl() {
  --live_loggers_;
  TAVI_PLAIN_LINE(spdlog::level::info, OUT, "Logger destroyed");
  // Flushes and drops every logger, the default one included; the library's
  // log calls find no default logger from here on and do nothing.
  spdlog::shutdown();
  forwarder_->setCallback({});
}

void LoggerImpl::setLogCallback(const std::function<void(const LogMessage&)>& callback) {
  forwarder_->setCallback(callback);
}

void LoggerImpl::logCallback(const spdlog::details::log_msg& msg) const {
  forwarder_->forward(msg);
}

}  // namespace tavi_lidar::detail
