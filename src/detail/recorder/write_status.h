#pragma once

#include <string>
#include <utility>

namespace tavi_lidar::detail {

// Result of a file operation of the recorder: ok, or the reason it failed.
class WriteStatus {
 public:
  WriteStatus() = default;
  static WriteStatus failure(std::string message) { return WriteStatus(std::move(message)); }

  bool ok() const { return !failed_; }
  const std::string& message() const { return message_; }

 private:
  explicit WriteStatus(std::string message) : failed_(true), message_(std::move(message)) {}

  bool failed_ = false;
  std::string message_;
};

}  // namespace tavi_lidar::detail
