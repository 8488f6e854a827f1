#pragma once

#include <gtest/gtest.h>
#include <tavi_lidar/device_manager.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <string>

namespace tavi_test {

// The first manager of a process creates the process-wide logger, which
// replaces the default logger; making it before a LogCapture keeps the
// capture in place.
class DeviceManagerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { tavi_lidar::DeviceManager first; }
};

// A file in the test's temporary directory, removed at destruction.
class TempFile {
 public:
  TempFile(const std::string& stem, const std::string& text)
      : path_(::testing::TempDir() + stem + "_" + std::to_string(::getpid()) + ".toml") {
    std::ofstream(path_) << text;
  }
  ~TempFile() { std::remove(path_.c_str()); }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The only reference to a manager, dropped by a callback of the manager or of
// one of its devices.
struct ManagerHolder {
  std::unique_ptr<tavi_lidar::DeviceManager> manager =
      std::make_unique<tavi_lidar::DeviceManager>();
  std::atomic<int> releases{0};

  void release() {
    manager.reset();
    ++releases;  // last: the test waits for it
  }
};

// Logged once by a manager released inside one of those callbacks.
inline constexpr const char* kManagerReleasedLine =
    "Device manager released inside its own callback: its teardown continues on a library "
    "thread";

}  // namespace tavi_test
