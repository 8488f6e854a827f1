// The recorder's writer alone, on 3600-point clouds (one revolution of a
// single-line lidar): messages and megabytes per second
//  - WriteSerialised: MCAP framing, zstd chunks and file output of ready
//    message bytes;
//  - ConvertAndWrite: the writer thread's whole job per scan: points from the
//    scan, the message encoding, then the write;
//  - Serialise: the foxglove.PointCloud encoding of ready points alone.
// Files go to the temporary directory and are removed afterwards.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "detail/recorder/mcap_writer.h"
#include "detail/recorder/point_cloud_conversion.h"

namespace {

using namespace tavi_lidar;
using namespace tavi_lidar::detail;

// Scans that differ like successive revolutions do (noise of a few
// millimetres), so that zstd cannot just repeat the previous message.
LidarScan benchScan(uint32_t seed) {
  std::mt19937 noise(seed);
  LidarScan scan;
  scan.angle_resolution = 0.1;
  scan.ranges.resize(3600);
  scan.intensities.resize(3600);
  for (size_t i = 0; i < scan.ranges.size(); ++i) {
    // A room: walls 2 to 6 m away, some noise, some missing returns.
    const double wall = 2000.0 + 4000.0 * std::abs(std::sin(static_cast<double>(i) * 0.0017));
    scan.ranges[i] =
        i % 50 == 0 ? 0 : static_cast<uint16_t>(wall + static_cast<double>(noise() % 16));
    scan.intensities[i] = static_cast<uint16_t>(100 + noise() % 200);
  }
  return scan;
}

constexpr uint32_t kScans = 64;

struct BenchFile {
  BenchFile()
      : path((std::filesystem::temp_directory_path() /
              ("tavi_recorder_bench_" + std::to_string(::getpid()) + ".mcap"))
                 .string()) {}
  ~BenchFile() { std::filesystem::remove(path); }
  std::string path;
};

struct OpenedWriter {
  explicit OpenedWriter(const std::string& path) : writer(McapWriterOptions{}) {
    writer.open(path);
    McapSchema schema{0, kPointCloudSchemaName, kPointCloudEncoding, pointCloudFileDescriptorSet()};
    writer.addSchema(schema);
    McapChannel channel{0, schema.id, kPointCloudTopic, kPointCloudEncoding, {}};
    writer.addChannel(channel);
    channel_id = channel.id;
  }
  void write(uint32_t sequence, const std::string& data) {
    McapMessage message;
    message.channel_id = channel_id;
    message.sequence = sequence;
    message.log_time = 1700000000000000000ULL + sequence * 33333333ULL;
    message.publish_time = message.log_time;
    message.data = data.data();
    message.size = data.size();
    writer.write(message);
  }
  McapWriter writer;
  uint16_t channel_id = 0;
};

void WriteSerialised(benchmark::State& state) {
  std::vector<std::string> messages;
  for (uint32_t i = 0; i < kScans; ++i) {
    messages.push_back(serializePointCloud(scanToPoints(benchScan(i)), 1700000000000000000LL));
  }
  BenchFile file;
  OpenedWriter w(file.path);
  uint32_t sequence = 0;
  size_t bytes = 0;
  for (auto _ : state) {
    const std::string& data = messages[sequence % kScans];
    bytes += data.size();
    w.write(sequence++, data);
  }
  w.writer.close();
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.counters["file_MB"] = static_cast<double>(std::filesystem::file_size(file.path)) / 1e6;
}
BENCHMARK(WriteSerialised)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

void ConvertAndWrite(benchmark::State& state) {
  std::vector<LidarScan> scans;
  for (uint32_t i = 0; i < kScans; ++i) {
    scans.push_back(benchScan(i));
  }
  BenchFile file;
  OpenedWriter w(file.path);
  uint32_t sequence = 0;
  size_t bytes = 0;
  for (auto _ : state) {
    const std::string data =
        serializePointCloud(scanToPoints(scans[sequence % kScans]), 1700000000000000000LL);
    bytes += data.size();
    w.write(sequence++, data);
  }
  w.writer.close();
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.counters["file_MB"] = static_cast<double>(std::filesystem::file_size(file.path)) / 1e6;
}
BENCHMARK(ConvertAndWrite)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

void Serialise(benchmark::State& state) {
  const std::vector<PointXYZI> points = scanToPoints(benchScan(1));
  size_t bytes = 0;
  for (auto _ : state) {
    const std::string data = serializePointCloud(points, 1700000000000000000LL);
    benchmark::DoNotOptimize(data.data());
    bytes += data.size();
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(Serialise)->Unit(benchmark::kMicrosecond)->MinTime(1.0);

}  // namespace

BENCHMARK_MAIN();
