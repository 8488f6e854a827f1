#pragma once

#include <spdlog/spdlog.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tavi_test {

struct CapturedLine {
  spdlog::level::level_enum level;
  std::string message;  // the formatted payload only
  std::string file;     // source file of the log call
  std::string function;
};

// Captures the library's log lines for the lifetime of the object: installs a
// default logger made of the previous default logger's sinks plus a capturing
// sink, and restores the previous one on destruction. Thread-safe.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<CapturedLine> lines() const;
  std::vector<std::string> messages() const;
  // Number of lines whose message equals `message` exactly.
  size_t count(const std::string& message) const;
  size_t count(spdlog::level::level_enum level, const std::string& message) const;
  bool contains(const std::string& message) const { return count(message) > 0; }
  // Waits until a line equal to `message` has been captured.
  bool waitFor(const std::string& message,
               std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) const;
  void clear();

 private:
  class Sink;
  std::shared_ptr<Sink> sink_;
  std::shared_ptr<spdlog::logger> previous_;
};

}  // namespace tavi_test
