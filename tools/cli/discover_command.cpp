#include <tavi_lidar/device_manager.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "cli_error.h"
#include "commands.h"
#include "interrupt.h"

namespace tavi_cli {
namespace {

// The manager takes its logger settings from a configuration file; this one
// holds only those, so the manager has no devices and writes no log files.
class LoggingOnlyConfig {
 public:
  explicit LoggingOnlyConfig(const std::string& log_level)
      : path_((std::filesystem::temp_directory_path() /
               ("tavi-lidar-discover-" + std::to_string(::getpid()) + ".toml"))
                  .string()) {
    std::ofstream file(path_);
    file << "[logging]\nlog_to_file = false\nconsole_stream = \"stderr\"\nconsole_log_level = \""
         << log_level << "\"\n";
    if (!file) {
      throw CliError("cannot write " + path_);
    }
  }
  ~LoggingOnlyConfig() {
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
  }
  LoggingOnlyConfig(const LoggingOnlyConfig&) = delete;
  LoggingOnlyConfig& operator=(const LoggingOnlyConfig&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Arrivals and departures come from the manager's discovery and checker
// threads; one mutex keeps their lines whole.
class SightingPrinter {
 public:
  void arrived(const std::string& ip, unsigned short port) { print("arrived ", ip, port, true); }
  void departed(const std::string& ip, unsigned short port) { print("departed", ip, port, false); }
  size_t seen() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return seen_.size();
  }

 private:
  void print(const char* what, const std::string& ip, unsigned short port, bool arrival) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (arrival) {
      seen_.insert(ip + ":" + std::to_string(port));
    }
    std::printf("%s %s:%u\n", what, ip.c_str(), port);
    std::fflush(stdout);
  }

  mutable std::mutex mutex_;
  std::set<std::string> seen_;
};

}  // namespace

int runDiscover(const DiscoverOptions& options, const std::string& log_level) {
  const LoggingOnlyConfig config(log_level);
  SightingPrinter printer;
  std::printf("watching the local IPv4 networks for %g s (multicast DNS)...\n", options.seconds);
  std::fflush(stdout);
  {
    tavi_lidar::DeviceManager manager(config.path());
    manager.setOnDeviceChangedCallback(
        [&printer](const std::string& ip, const unsigned short& port) {
          printer.arrived(ip, port);
        },
        [&printer](const std::string& ip, const unsigned short& port) {
          printer.departed(ip, port);
        });
    const auto end = std::chrono::steady_clock::now() +
                     std::chrono::milliseconds(static_cast<int64_t>(options.seconds * 1000));
    while (!interrupted() && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // The manager joins its threads here; no callback runs afterwards.
  }
  std::printf("%zu lidar%s seen\n", printer.seen(), printer.seen() == 1 ? "" : "s");
  std::fflush(stdout);
  return 0;
}

}  // namespace tavi_cli
