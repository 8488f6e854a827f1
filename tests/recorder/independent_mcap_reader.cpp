/*
 * Runs Node scripts as child processes and turns the JSON they print, plus a side file of raw
 * point bytes, into values that tests can compare. The scripts run from an installed copy, so
 * mcapReaderUnavailable() must have returned no reason before a read or write function is called.
 * A script that exits with an error becomes an exception.
 */
#include "independent_mcap_reader.h"

#include <fcntl.h>
#include <sys/file.h>
#include <tavi_lidar/point_cloud_message.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "support/npm_project.h"

namespace tavi_test {

namespace fs = std::filesystem;

namespace {

// The committed reader project, next to this file. A compiler cache may
// give __FILE__ relative to the build tree, which holds the test program's
// directory.
fs::path sourceDir() {
  fs::path file(__FILE__);
  if (file.is_relative()) {
    file = fs::read_symlink("/proc/self/exe").parent_path().parent_path() / file;
  }
  return file.parent_path() / "mcap_reader";
}

// Where it is installed: beside the test program, inside the build tree.
fs::path installDir() {
  return fs::read_symlink("/proc/self/exe").parent_path() / "mcap_reader";
}

std::optional<std::string> install() {
  return installNpmProject(sourceDir(), installDir(),
                           {"package.json", "package-lock.json", "check_mcap.mjs",
                            "write_variants.mjs", "write_ros2.mjs"},
                           fs::path("@mcap") / "core");
}

nlohmann::json runChecker(const std::vector<std::string>& args,
                          const char* script = "check_mcap.mjs") {
  std::string command = "node " + shellQuoted((installDir() / script).string());
  for (const auto& arg : args) {
    command += " " + shellQuoted(arg);
  }
  // Joining stderr to stdout puts the script's error text into the exception; on success the whole
  // output must parse as JSON.
  const auto result = runCommand(command + " 2>&1");
  if (result.status != 0) {
    throw std::runtime_error(std::string(script) + " failed: " + result.output);
  }
  return nlohmann::json::parse(result.output);
}

}  // namespace

std::optional<std::string> mcapReaderUnavailable() {
  // The install runs once per process, and its outcome, failure included, is kept for later calls.
  static const std::optional<std::string> reason = install();
  return reason;
}

IndexedReport readMcapIndexed(const std::string& path) {
  IndexedReport report;
  const std::string points_path = path + ".points";
  report.json = runChecker({"indexed", path, points_path});
  const std::string bytes = readTextFile(points_path);
  size_t pos = 0;
  auto u32 = [&](size_t at) {
    uint32_t v = 0;
    // Little-endian, highest byte first into v: 2C 01 00 00 gives 0x12C, 300. The cast keeps bytes
    // from 0x80 up from sign-extending.
    for (int i = 3; i >= 0; --i) {
      v = (v << 8) | static_cast<uint8_t>(bytes[at + static_cast<size_t>(i)]);
    }
    return v;
  };
  // Each record is a sequence, a size and that many data bytes: with size 300, pos moves on by
  // 308.
  while (pos + 8 <= bytes.size()) {
    DecodedPoints points;
    points.sequence = u32(pos);
    const uint32_t size = u32(pos + 4);
    pos += 8;
    if (pos + size > bytes.size()) {
      throw std::runtime_error("truncated points file");
    }
    points.data.assign(bytes.begin() + static_cast<std::ptrdiff_t>(pos),
                       bytes.begin() + static_cast<std::ptrdiff_t>(pos + size));
    pos += size;
    report.points.push_back(std::move(points));
  }
  return report;
}

nlohmann::json readMcapStream(const std::string& path) {
  return runChecker({"stream", path});
}

nlohmann::json writeMcapVariants(const std::string& dir) {
  const std::string schema = dir + "/schema.bin";
  // The temporary stream closes at the end of this statement, so the schema is written out before
  // the script starts.
  std::ofstream(schema, std::ios::binary) << tavi_lidar::pointCloudSchemaData();
  return runChecker({dir, schema}, "write_variants.mjs");
}

nlohmann::json writeRos2Recordings(const std::string& dir) {
  return runChecker({dir}, "write_ros2.mjs");
}

TempDir::TempDir() {
  std::string pattern = (fs::temp_directory_path() / "tavi_recorder_XXXXXX").string();
  // mkdtemp fills in the X's in place, so path_ is taken from pattern only afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("mkdtemp failed");
  }
  path_ = pattern;
}

TempDir::~TempDir() {
  // With an error code, a failed removal does not throw out of the destructor.
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

}  // namespace tavi_test
