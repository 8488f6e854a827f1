#pragma once

// The independent MCAP reader of the tests: the npm packages @mcap/core,
// @mcap/support and @mcap/nodejs (and, for ROS 2 messages,
// @foxglove/rosmsg2-serialization), installed on first use into the build tree
// (npm ci from the committed lock file, install scripts off) and run with
// Node.js through mcap_reader/check_mcap.mjs. (Not to be confused with
// support/strict_mcap_reader.h, the C++ whole-file checker.)
//
// Where node, npm or the registry is unavailable the reader reports why, and
// tests skip with that message; with TAVI_LIDAR_REQUIRE_MCAP_READER=1 in the
// environment they fail instead.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace tavi_test {

// The point bytes of one message, as decoded by the reader.
struct DecodedPoints {
  uint32_t sequence = 0;
  std::vector<uint8_t> data;
};

struct IndexedReport {
  nlohmann::json json;  // header, schemas, channels, chunks, messages, errors
  std::vector<DecodedPoints> points;
};

// Installs the reader once per build tree; nullopt when it is ready, else the
// reason it cannot run.
std::optional<std::string> mcapReaderUnavailable();

// Indexed open and the byte-level checks of the file (see check_mcap.mjs).
IndexedReport readMcapIndexed(const std::string& path);
// A streaming read of a file that may be cut short: {sequences, done, error}.
nlohmann::json readMcapStream(const std::string& path);
// Valid files of many shapes written by the independent writer into `dir`
// (see mcap_reader/write_variants.mjs): the manifest it prints.
nlohmann::json writeMcapVariants(const std::string& dir);
// ROS 2 recordings (LaserScan and PointCloud2 in CDR) written by the
// independent serialiser and writer into `dir` (see
// mcap_reader/write_ros2.mjs): the manifest it prints.
nlohmann::json writeRos2Recordings(const std::string& dir);

// A fresh directory for one test's files, removed with its contents.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

}  // namespace tavi_test

// Skips the test (or fails it when the reader is required) when the reader
// cannot run here.
#define TAVI_REQUIRE_MCAP_READER()                                                     \
  do {                                                                                 \
    if (auto tavi_reader_reason_ = ::tavi_test::mcapReaderUnavailable()) {             \
      if (std::getenv("TAVI_LIDAR_REQUIRE_MCAP_READER") != nullptr) {                  \
        FAIL() << "independent MCAP reader unavailable: " << *tavi_reader_reason_;     \
      }                                                                                \
      GTEST_SKIP() << "independent MCAP reader unavailable: " << *tavi_reader_reason_; \
    }                                                                                  \
  } while (false)
