// The network and logger JSON loaders on any text: they either load or throw
// std::runtime_error (a std::exception); nothing else may happen.
//
// Input: [selector byte][JSON text]; selector bit 0 picks the loader.

#include <tavi_lidar/logger_config.h>
#include <tavi_lidar/network_config.h>

#include <cstdlib>
#include <exception>
#include <string>

#include "fuzz_input.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tavi_fuzz::silenceLogging();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) {
    return 0;
  }
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  try {
    if (data[0] & 1) {
      tavi_lidar::LoggerConfig config(1024, 1, "/nonexistent-log-dir");
      config.loadFromJsonString(text);
    } else {
      tavi_lidar::NetworkConfig config;
      config.loadFromJsonString(text);
      (void)config.isSinglePort();
    }
  } catch (const std::runtime_error&) {
    // A configuration error, reported as documented.
  }
  return 0;
}
