// tavi-lidar record against a lidar whose clock drifts and wraps: every
// point cloud of the file is stamped (its timestamp and the message's
// publish time) with the host time of the revolution's first ray, as the
// simulator logged it, and logged at the time it was written.
#include <gtest/gtest.h>
#include <tavi_lidar/recording_reader.h>
#include <tavi_lidar_sim/lidar_simulator.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "cli/cli_run.h"
#include "support/sent_revolutions.h"
#include "support/sim_device.h"

namespace {

int64_t hostNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Reads a protobuf varint at `at`, within `size` bytes.
std::optional<uint64_t> varint(const uint8_t* data, size_t size, size_t& at) {
  uint64_t value = 0;
  for (int shift = 0; shift < 64 && at < size; shift += 7) {
    const uint8_t byte = data[at++];
    value |= uint64_t{byte & 0x7FU} << shift;
    if ((byte & 0x80U) == 0) {
      return value;
    }
  }
  return std::nullopt;
}

// The timestamp (field 1, a google.protobuf.Timestamp of seconds = 1 and
// nanos = 2) of a serialised foxglove.PointCloud, in nanoseconds; nullopt
// when it has none or the bytes are not protobuf.
std::optional<int64_t> cloudTimestampNs(const uint8_t* data, size_t size) {
  std::optional<int64_t> stamp;
  size_t at = 0;
  while (at < size) {
    const auto key = varint(data, size, at);
    if (!key) {
      return std::nullopt;
    }
    const uint64_t wire = *key & 7U;
    if (wire == 0) {
      if (!varint(data, size, at)) {
        return std::nullopt;
      }
    } else if (wire == 1 || wire == 5) {
      at += wire == 1 ? 8 : 4;
    } else if (wire == 2) {
      const auto length = varint(data, size, at);
      if (!length || *length > size - std::min(at, size)) {
        return std::nullopt;
      }
      if ((*key >> 3) == 1) {
        int64_t seconds = 0;
        int64_t nanos = 0;
        size_t inner = at;
        const size_t end = at + static_cast<size_t>(*length);
        while (inner < end) {
          const auto field = varint(data, end, inner);
          const auto value = field ? varint(data, end, inner) : std::nullopt;
          if (!value || (*field & 7U) != 0) {
            return std::nullopt;
          }
          const uint64_t number = *field >> 3;
          if (number == 1) {
            seconds = static_cast<int64_t>(*value);
          } else if (number == 2) {
            nanos = static_cast<int64_t>(*value);
          }
        }
        stamp = seconds * 1'000'000'000 + nanos;
      }
      at += static_cast<size_t>(*length);
    } else {
      return std::nullopt;
    }
  }
  return at == size ? stamp : std::nullopt;
}

struct Recorded {
  uint32_t sequence = 0;
  int64_t stamp_ns = 0;
  int64_t publish_ns = 0;
  int64_t log_ns = 0;
};

TEST(CliRecordStamps, EachPointCloudCarriesItsFirstRayTimeAndIsLoggedWhenWritten) {
  // 30 revolutions a second on a microsecond counter 100 ppm fast that
  // wraps 1.5 s after the simulator starts, during the recording.
  tavi_lidar_sim::SimulatorConfig config;
  config.rpm = 1800;
  config.clock.tick_ns = 1000;
  config.clock.start = 0xFFFFFFFFU - 1'500'000;
  config.clock.drift_ppm = 100.0;
  tavi_test::SentRevolutions sent;  // outlives the simulator
  auto simulator = tavi_test::startSimulator(config);
  sent.observe(*simulator);

  const std::string path =
      ::testing::TempDir() + "tavi_cli_record_stamps_" + std::to_string(::getpid()) + ".mcap";
  std::remove(path.c_str());
  const int64_t before_ns = hostNowNs();
  const tavi_test::CliRun run =
      tavi_test::runCli({"record", path, "--duration", "2.5", "--ip", "127.0.0.1", "--port",
                         std::to_string(simulator->port())});
  const int64_t after_ns = hostNowNs();
  ASSERT_EQ(run.exit_code, 0) << run.err;
  simulator->stop();

  std::vector<Recorded> recorded;
  {
    tavi_lidar::RecordingReader reader(path);
    EXPECT_TRUE(reader.finished());
    const tavi_lidar::RecordingChannel& channel = reader.selectPointCloudChannel();
    EXPECT_EQ(channel.schema_name, "foxglove.PointCloud");
    reader.selectChannels({channel.id});
    tavi_lidar::RecordedMessage message;
    while (reader.nextMessage(message)) {
      const auto stamp = cloudTimestampNs(message.data, message.size);
      ASSERT_TRUE(stamp.has_value()) << "message " << message.sequence << " has no timestamp";
      recorded.push_back({message.sequence, *stamp, static_cast<int64_t>(message.publish_time_ns),
                          static_cast<int64_t>(message.log_time_ns)});
    }
  }
  std::remove(path.c_str());
  ASSERT_GE(recorded.size(), 30U) << run.out;

  // One block at 1800 rpm is 1.85 ms: a stamp a block (or a period) late is
  // caught. A write takes well under the generous bound on the log time.
  constexpr int64_t kBoundNs = 2'000'000;
  constexpr int64_t kWriteBoundNs = 2'000'000'000;
  size_t close = 0;
  for (size_t i = 0; i < recorded.size(); ++i) {
    const Recorded& r = recorded[i];
    SCOPED_TRACE("frame " + std::to_string(r.sequence));
    const auto revolution = sent.find(static_cast<uint16_t>(r.sequence));
    ASSERT_TRUE(revolution.has_value()) << "the simulator sent no such revolution";
    EXPECT_EQ(r.stamp_ns, r.publish_ns);
    EXPECT_GE(r.log_ns, r.publish_ns) << "logged before its first ray";
    EXPECT_LE(r.log_ns - r.publish_ns, kWriteBoundNs);
    EXPECT_GE(r.publish_ns, before_ns);
    EXPECT_LE(r.log_ns, after_ns);
    if (i > 0) {
      EXPECT_GT(r.stamp_ns, recorded[i - 1].stamp_ns);
    }
    // Never well before the first ray; all but a few held up by the
    // machine's load (while the clock is being learnt) near it.
    const int64_t error = r.stamp_ns - revolution->first_ray_ns;
    EXPECT_GE(error, -kBoundNs);
    close += std::llabs(error) <= kBoundNs ? 1U : 0U;
  }
  EXPECT_GE(close * 10, recorded.size() * 9) << close << " of " << recorded.size();
}

}  // namespace
