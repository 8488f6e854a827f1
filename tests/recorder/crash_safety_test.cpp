// What a recording leaves on disk when its program dies: the header, schema
// and channel from the moment the recorder exists, and every chunk finished
// (at least one a second) readable by an independent streaming reader, by the
// library's reader, and recovered into a whole file.
#include <gtest/gtest.h>
#include <tavi_lidar/recording_reader.h>
#include <tavi_lidar/recording_recovery.h>

#include <string>
#include <vector>

#include "detail/recorder/recorder_impl.h"
#include "independent_mcap_reader.h"
#include "killed_recording.h"
#include "support/log_capture.h"
#include "support/sim_device.h"
#include "support/wait_until.h"

namespace tavi_lidar::detail {
namespace {

constexpr uint8_t kHeader = 0x01;
constexpr uint8_t kSchema = 0x03;
constexpr uint8_t kChannel = 0x04;

// The file holds a valid start, and the independent streaming reader
// delivers exactly the messages of its finished chunks, without an error,
// as a recording that was not finished.
void expectTruncatedButValid(const std::string& path, const tavi_test::RecordedPrefix& prefix) {
  EXPECT_TRUE(prefix.magic);
  const std::vector<uint8_t> start{kHeader, kSchema, kChannel};
  EXPECT_EQ(prefix.leading_opcodes, start);
  const auto report = tavi_test::readMcapStream(path);
  EXPECT_TRUE(report["error"].is_null()) << report["error"];
  EXPECT_FALSE(report["done"]);
  EXPECT_EQ(report["sequences"].get<std::vector<uint32_t>>(), prefix.finished_chunk_sequences);
}

TEST(RecorderCrashSafety, TheFileIsAValidRecordingOnceTheRecorderExists) {
  TAVI_REQUIRE_MCAP_READER();
  auto simulator = tavi_test::startSimulator();
  auto device = DeviceFactory::create(tavi_test::simulatorDeviceConfig(*simulator));
  tavi_test::TempDir dir;
  const std::string path = dir.file("new.mcap");
  RecorderImpl recorder(device, path);
  // Read while the recorder is alive, as after a crash right here.
  const auto prefix = tavi_test::readRecordedPrefix(path);
  expectTruncatedButValid(path, prefix);
  EXPECT_TRUE(prefix.finished_chunk_sequences.empty());
  EXPECT_FALSE(prefix.ends_inside_a_record);
}

TEST(RecorderCrashSafety, AQuietStreamsChunkReachesTheDiskWithinASecond) {
  TAVI_REQUIRE_MCAP_READER();
  tavi_lidar_sim::SimulatorConfig config;
  config.pacing = tavi_lidar_sim::Pacing::kManual;
  auto simulator = tavi_test::startSimulator(config);
  auto device = DeviceFactory::create(tavi_test::simulatorDeviceConfig(*simulator));
  ASSERT_EQ(device->start(), 0);
  tavi_test::TempDir dir;
  const std::string path = dir.file("quiet.mcap");
  RecorderImpl recorder(device, path);
  recorder.start();
  // Two revolutions, far below the chunk size, and then nothing.
  ASSERT_TRUE(simulator->emitRevolution());
  ASSERT_TRUE(simulator->emitRevolution());
  ASSERT_TRUE(tavi_test::waitUntil([&] { return recorder.messagesWritten() == 2; }));
  // The writer closes the chunk a second after its first message, without
  // waiting for more (the wait only bounds a hang).
  ASSERT_TRUE(
      tavi_test::waitUntil([&] { return tavi_test::readRecordedPrefix(path).finished_chunks == 1; },
                           std::chrono::seconds(10)));
  const auto prefix = tavi_test::readRecordedPrefix(path);
  expectTruncatedButValid(path, prefix);
  EXPECT_EQ(prefix.finished_chunk_sequences, (std::vector<uint32_t>{0, 1}));
}

TEST(RecorderCrashSafety, AKilledRecordingKeepsEveryFinishedChunk) {
  TAVI_REQUIRE_MCAP_READER();
  using std::chrono::milliseconds;
  const tavi_test::KillPoint points[] = {
      {"at 0.3 s, before any chunk closed", milliseconds(300), false},
      {"at 1.5 s, after the first chunk", milliseconds(1500), false},
      {"while writing the second chunk", milliseconds(0), true},
  };
  for (const auto& point : points) {
    SCOPED_TRACE(point.name);
    tavi_test::TempDir dir;
    std::string error;
    const auto recording =
        tavi_test::makeKilledRecording(TAVI_LIDAR_CLI_PATH, dir.file("killed.mcap"), point, error);
    ASSERT_TRUE(recording.has_value()) << error;
    const auto prefix = tavi_test::readRecordedPrefix(recording->path);
    expectTruncatedButValid(recording->path, prefix);
    if (point.after >= milliseconds(1500) || point.inside_second_chunk) {
      EXPECT_GE(prefix.finished_chunks, 1u);
      EXPECT_FALSE(prefix.finished_chunk_sequences.empty());
    }
    EXPECT_EQ(prefix.ends_inside_a_record, point.inside_second_chunk);
    EXPECT_GT(recording->revolutions_sent, prefix.finished_chunk_sequences.size());
    for (size_t i = 1; i < prefix.finished_chunk_sequences.size(); ++i) {
      EXPECT_LT(prefix.finished_chunk_sequences[i - 1], prefix.finished_chunk_sequences[i]);
    }

    // The library's reader (which replay reads through) delivers the same
    // messages and says once that the recording was not finished.
    std::vector<uint32_t> read_back;
    {
      tavi_test::LogCapture log;
      RecordingReader reader(recording->path);
      EXPECT_FALSE(reader.finished());
      EXPECT_EQ(reader.recoveredMessages(), prefix.finished_chunk_sequences.size());
      RecordedPointCloud cloud;
      while (reader.next(cloud)) {
        read_back.push_back(cloud.sequence);
      }
      EXPECT_EQ(log.count(spdlog::level::warn,
                          "recording " + recording->path +
                              " was not finished: " + std::to_string(read_back.size()) +
                              " messages recovered from its finished chunks" +
                              (reader.tailLost() ? ", the unfinished rest is not read" : "")),
                1U);
    }
    EXPECT_EQ(read_back, prefix.finished_chunk_sequences);

    // Recovered, it is a whole file that the independent reader accepts.
    const std::string whole = dir.file("whole.mcap");
    const RecordingRecovery recovered = recoverRecording(recording->path, whole);
    EXPECT_EQ(recovered.messages, prefix.finished_chunk_sequences.size());
    EXPECT_FALSE(recovered.input_finished);
    EXPECT_EQ(recovered.tail_lost, prefix.ends_inside_a_record);
    const tavi_test::IndexedReport report = tavi_test::readMcapIndexed(whole);
    EXPECT_TRUE(report.json["errors"].empty()) << report.json["errors"].dump();
    std::vector<uint32_t> recovered_sequences;
    for (const auto& decoded : report.points) {
      recovered_sequences.push_back(decoded.sequence);
    }
    EXPECT_EQ(recovered_sequences, prefix.finished_chunk_sequences);
  }
}

}  // namespace
}  // namespace tavi_lidar::detail
