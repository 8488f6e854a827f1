/*
 * Forwards to an owned LoggerImpl, which receives the configuration pointer at construction and
 * lives as long as the Logger.
 */
#include <tavi_lidar/logger.h>

#include "detail/logger/logger_impl.h"

namespace tavi_lidar {

Logger::Logger(std::shared_ptr<LoggerConfig> config)
    : impl_(std::make_unique<detail::LoggerImpl>(std::move(config))) {}

Logger::~Logger() = default;

void Logger::setLogCallback(const std::function<void(const LogMessage&)>& callback) {
  impl_->setLogCallback(callback);
}

}  // namespace tavi_lidar
