/*
 * Records log lines by putting a capturing sink beside the sinks of the current default spdlog
 * logger. Logging threads append through sink_it_; counting and listing work on a copied snapshot,
 * while waiting sleeps on a condition variable signalled after each append. The constructor swaps
 * the default logger and the destructor swaps it back, so nested captures must end in reverse
 * order.
 */
#include "support/log_capture.h"

#include <spdlog/sinks/base_sink.h>

#include <algorithm>
#include <condition_variable>

namespace tavi_test {

class LogCapture::Sink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<CapturedLine> lines() const {
    std::lock_guard<std::mutex> lock(lines_mutex_);
    return lines_;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(lines_mutex_);
    lines_.clear();
  }
  bool waitFor(const std::string& message, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(lines_mutex_);
    // The predicate runs before the first sleep, so a line captured earlier returns true at once;
    // one removed by clear() no longer counts.
    return changed_.wait_for(lock, timeout, [&] {
      return std::any_of(lines_.begin(), lines_.end(),
                         [&](const CapturedLine& line) { return line.message == message; });
    });
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    // The payload is only a view into the logger's buffer, so it is copied here. File and function
    // are null for calls made without the source-location macros.
    CapturedLine line{msg.level, std::string(msg.payload.data(), msg.payload.size()),
                      msg.source.filename ? msg.source.filename : "",
                      msg.source.funcname ? msg.source.funcname : ""};
    {
      std::lock_guard<std::mutex> lock(lines_mutex_);
      lines_.push_back(std::move(line));
    }
    changed_.notify_all();
  }
  void flush_() override {}

 private:
  // base_sink locks its own mutex around sink_it_, but the readers above don't take that one, so
  // lines_ needs this lock.
  mutable std::mutex lines_mutex_;
  mutable std::condition_variable changed_;
  std::vector<CapturedLine> lines_;
};

LogCapture::LogCapture() : sink_(std::make_shared<Sink>()) {
  previous_ = spdlog::default_logger();
  std::vector<spdlog::sink_ptr> sinks;
  if (previous_) {
    sinks = previous_->sinks();
  }
  sinks.push_back(sink_);
  auto logger =
      std::make_shared<spdlog::logger>("tavi_lidar_test_capture", sinks.begin(), sinks.end());
  // A new logger starts at info, which would drop debug and trace lines before they reach the
  // sink.
  logger->set_level(spdlog::level::trace);
  sink_->set_level(spdlog::level::trace);
  spdlog::set_default_logger(logger);
}

LogCapture::~LogCapture() {
  if (previous_) {
    spdlog::set_default_logger(previous_);
  }
}

std::vector<CapturedLine> LogCapture::lines() const {
  return sink_->lines();
}

std::vector<std::string> LogCapture::messages() const {
  std::vector<std::string> out;
  for (const auto& line : sink_->lines()) {
    out.push_back(line.message);
  }
  return out;
}

size_t LogCapture::count(const std::string& message) const {
  auto all = sink_->lines();
  return static_cast<size_t>(std::count_if(
      all.begin(), all.end(), [&](const CapturedLine& line) { return line.message == message; }));
}

size_t LogCapture::count(spdlog::level::level_enum level, const std::string& message) const {
  auto all = sink_->lines();
  return static_cast<size_t>(std::count_if(all.begin(), all.end(), [&](const CapturedLine& line) {
    return line.level == level && line.message == message;
  }));
}

bool LogCapture::waitFor(const std::string& message, std::chrono::milliseconds timeout) const {
  return sink_->waitFor(message, timeout);
}

void LogCapture::clear() {
  sink_->clear();
}

}  // namespace tavi_test
