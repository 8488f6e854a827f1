// Reading recordings: throughput and peak memory.
//
//   recording_reader_bench [--throughput-mb N] [--memory-mb N] [--keep 1]
//
// --keep 1 leaves the throughput recording in place (its path is printed),
// for other readers to be measured on the same file.
//
// Writes a recording of 3600-point revolutions (like a single-line lidar's)
// with the recorder's writer into the temporary directory, then reads it
//  - with the tests' strict checker, once the library's reader (the whole
//    file in memory, read byte by byte, every chunk decompressed twice) and
//  - with RecordingReader (sized reads, each chunk decompressed once),
// each decoding every point cloud, and with RecordingReader's raw layer
// (every message's bytes, not decoded), and prints MB/s (file bytes) and
// messages/s. Then it writes a larger recording (1 GB by default) and
// prints the peak resident memory of a child process reading it each way.
// Files are removed at the end. Not run by the test suite.
#include <sys/resource.h>
#include <sys/wait.h>
#include <tavi_lidar/recording_reader.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "detail/recorder/mcap_writer.h"
#include "detail/recorder/point_cloud_conversion.h"
#include "detail/recording/point_cloud_decoding.h"
#include "support/strict_mcap_reader.h"

namespace {

using namespace tavi_lidar;
using namespace tavi_lidar::detail;
using tavi_test::McapReadMessage;
using tavi_test::StrictMcapReader;
using Clock = std::chrono::steady_clock;

LidarScan benchScan(uint32_t seed) {
  std::mt19937 noise(seed);
  LidarScan scan;
  scan.angle_resolution = 0.1;
  scan.ranges.resize(3600);
  scan.intensities.resize(3600);
  for (size_t i = 0; i < scan.ranges.size(); ++i) {
    const double wall = 2000.0 + 4000.0 * std::abs(std::sin(static_cast<double>(i) * 0.0017));
    scan.ranges[i] =
        i % 50 == 0 ? 0 : static_cast<uint16_t>(wall + static_cast<double>(noise() % 16));
    scan.intensities[i] = static_cast<uint16_t>(100 + noise() % 200);
  }
  return scan;
}

// A recording of at least `bytes` bytes; the number of messages.
uint64_t writeRecording(const std::string& path, uint64_t bytes) {
  McapWriterOptions options;
  options.library = "bench";
  McapWriter writer(options);
  writer.open(path);
  McapSchema schema{0, kPointCloudSchemaName, kPointCloudEncoding, pointCloudFileDescriptorSet()};
  writer.addSchema(schema);
  McapChannel channel{0, schema.id, kPointCloudTopic, kPointCloudEncoding, {}};
  writer.addChannel(channel);
  std::vector<std::string> messages;
  for (uint32_t i = 0; i < 64; ++i) {
    messages.push_back(serializePointCloud(scanToPoints(benchScan(i)), 1'000'000'000 + i));
  }
  uint64_t count = 0;
  while (std::filesystem::file_size(path) < bytes || count == 0) {
    for (int k = 0; k < 64; ++k, ++count) {
      const std::string& m = messages[count % messages.size()];
      const uint64_t t = 1'000'000'000ULL + count * 66'000'000ULL;
      writer.write({channel.id, static_cast<uint32_t>(count), t, t, m.data(), m.size()});
    }
  }
  writer.close();
  return count;
}

// Messages and points read by the earlier reader.
uint64_t readOld(const std::string& path, uint64_t& points) {
  StrictMcapReader reader(path);
  uint64_t count = 0;
  reader.forEachMessage([&](const McapReadMessage& m) {
    points += decodePointCloud(m.data).value_or(std::vector<PointXYZI>{}).size();
    ++count;
    return true;
  });
  return count;
}

uint64_t readNew(const std::string& path, uint64_t& points) {
  RecordingReader reader(path);
  RecordedPointCloud cloud;
  uint64_t count = 0;
  while (reader.next(cloud)) {
    points += cloud.points.size();
    ++count;
  }
  return count;
}

// The raw layer: every message's bytes, no decoding.
uint64_t readRaw(const std::string& path, uint64_t& bytes) {
  RecordingReader reader(path);
  RecordedMessage message;
  uint64_t count = 0;
  while (reader.nextMessage(message)) {
    bytes += message.size;
    ++count;
  }
  return count;
}

uint64_t readNothing(const std::string&, uint64_t&) {
  return 0;
}

void throughput(const char* name, const std::string& path,
                uint64_t (*read)(const std::string&, uint64_t&)) {
  const double mb = static_cast<double>(std::filesystem::file_size(path)) / 1e6;
  double best = 1e9;
  uint64_t count = 0;
  for (int run = 0; run < 3; ++run) {
    uint64_t points = 0;
    const auto start = Clock::now();
    count = read(path, points);
    best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
  }
  std::printf("%-26s %8.1f MB/s  %9.0f messages/s  (%llu messages, %.1f MB, best of 3)\n", name,
              mb / best, static_cast<double>(count) / best, static_cast<unsigned long long>(count),
              mb);
}

// Peak resident memory of a child reading `path`, above what it started with.
long peakKb(const std::string& path, uint64_t (*read)(const std::string&, uint64_t&)) {
  std::fflush(stdout);  // or the child prints it again
  const pid_t pid = ::fork();
  if (pid == 0) {
    uint64_t points = 0;
    read(path, points);
    (void)points;
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    ::_exit(static_cast<int>(std::min<long>(usage.ru_maxrss / 1024, 250)));
  }
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  return usage.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t throughput_mb = 200;
  uint64_t memory_mb = 1024;
  bool keep = false;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--throughput-mb") == 0) {
      throughput_mb = std::strtoull(argv[i + 1], nullptr, 10);
    } else if (std::strcmp(argv[i], "--memory-mb") == 0) {
      memory_mb = std::strtoull(argv[i + 1], nullptr, 10);
    } else if (std::strcmp(argv[i], "--keep") == 0) {
      keep = std::strcmp(argv[i + 1], "0") != 0;
    }
  }
  const std::string base =
      (std::filesystem::temp_directory_path() / ("tavi_reader_bench_" + std::to_string(::getpid())))
          .string();
  const std::string small = base + "_small.mcap";
  const std::string large = base + "_large.mcap";

  writeRecording(small, throughput_mb << 20);
  std::printf("reading a recording of 3600-point revolutions:\n");
  throughput("earlier reader", small, readOld);
  throughput("RecordingReader", small, readNew);
  throughput("RecordingReader, raw layer", small, readRaw);
  if (keep) {
    std::printf("kept %s\n", small.c_str());
  } else {
    std::filesystem::remove(small);
  }

  if (memory_mb > 0) {
    const uint64_t messages = writeRecording(large, memory_mb << 20);
    std::printf("peak resident memory reading a %.0f MB recording (%llu messages):\n",
                static_cast<double>(std::filesystem::file_size(large)) / 1e6,
                static_cast<unsigned long long>(messages));
    const long baseline = peakKb(large, readNothing);
    std::printf("  a child reading nothing  %ld KB\n", baseline);
    const long before = peakKb(large, readOld);
    std::printf("  earlier reader           %ld KB (+%ld KB)\n", before, before - baseline);
    const long now = peakKb(large, readNew);
    std::printf("  RecordingReader          %ld KB (+%ld KB)\n", now, now - baseline);
    const long raw = peakKb(large, readRaw);
    std::printf("  raw layer                %ld KB (+%ld KB)\n", raw, raw - baseline);
    std::filesystem::remove(large);
  }
  return 0;
}
