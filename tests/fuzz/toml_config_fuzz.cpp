// The device and manager TOML loaders on any file content. The device and
// logger loaders either load or throw std::runtime_error, as documented; the
// manager's entries are read as the manager reads them (without building the
// devices, which would open sockets) and may throw what the manager
// documents.
//
// Input: the file's bytes, written to a file of this process.

#include <tavi_lidar/device_config.h>
#include <tavi_lidar/logger_config.h>
#include <toml++/toml.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <string>

#include "config/toml_config_file.h"
#include "detail/device_manager/manager_config_file.h"
#include "fuzz_input.h"

namespace {

// Made once and never destroyed: the exit handler that removes the file runs
// after static objects may have gone.
const std::string& configPath() {
  static const std::string* path =
      new std::string((std::filesystem::temp_directory_path() /
                       ("tavi_lidar_fuzz_" + std::to_string(getpid()) + ".toml"))
                          .string());
  return *path;
}

void removeConfig() {
  std::remove(configPath().c_str());
}

void readAsManager(const std::string& path) {
  toml::table root;
  try {
    root = tavi_lidar::config_detail::parseTomlFile(path);
  } catch (const toml::parse_error&) {
    return;  // the manager logs it and has no devices
  }
  if (const toml::table* logging = root["logging"].as_table()) {
    tavi_lidar::LoggerConfig config(1024, 1, "/nonexistent-log-dir");
    config.loadFromJsonString(tavi_lidar::detail::tomlNodeToJson(*logging));
  }
  if (const toml::table* entries = root["device"].as_table()) {
    for (const auto& [key, node] : *entries) {
      try {
        (void)tavi_lidar::detail::deviceConfigFromManagerEntry(node);
      } catch (const std::exception&) {
        // An entry the manager refuses: documented to throw.
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tavi_fuzz::silenceLogging();
  std::atexit(removeConfig);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& path = configPath();
  {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  try {
    tavi_lidar::DeviceConfig device(path);
  } catch (const std::runtime_error&) {
  }
  try {
    tavi_lidar::LoggerConfig logger(path);
  } catch (const std::runtime_error&) {
  }
  try {
    readAsManager(path);
  } catch (const std::runtime_error&) {
    // The logging section's errors, as the JSON loader documents them.
  }
  return 0;
}
