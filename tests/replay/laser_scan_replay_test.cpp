// A ROS 2 LaserScan recording replayed as a lidar: its ranges resampled
// onto the 0.1 degree grid by nearest beam, sent through the simulator and
// received by a Device as revolutions.

#include <gtest/gtest.h>
#include <tavi_lidar/device.h>
#include <tavi_lidar/frame.h>
#include <tavi_lidar/stream_config.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "recording_replay.h"
#include "support/cdr_bytes.h"
#include "support/mcap_bytes.h"
#include "support/sim_device.h"
#include "support/wait_until.h"

namespace {

using namespace std::chrono_literals;
using tavi_test::CdrBytes;
using tavi_test::McapBytes;

// Builds small LaserScan recordings in memory, replays them through a simulator and compares what
// a Device receives with an independent calculation. makeScan produces the beams, laserScanMessage
// encodes them as CDR, and the test wraps them in an MCAP file that RecordingSource reads.
// Received scans are stored by frame id, which pairs each with its source scan. expectedAt then
// works out every grid index by brute force from the same floats the message carried, so it shares
// no shortcut with the code under test.
constexpr double kPi = 3.141592653589793;
constexpr double kDegree = kPi / 180.0;

// beams counts both ends: 1081 beams at 0.25 degree span 1080 steps, from -135 to 135. A negative
// increment is a clockwise scan.
struct ScanCase {
  const char* name;
  double angle_min_deg;
  double increment_deg;
  uint32_t beams;
  bool little_endian;
};

struct Scan {
  uint32_t sequence;
  float angle_min;
  float increment;
  std::vector<float> ranges;
  std::vector<float> intensities;
};

// In metres. Valid ranges from makeScan run from 0.3 to about 31.2, inside these limits, so only
// the beams spoiled on purpose are rejected.
constexpr float kRangeMin = 0.2F;
constexpr float kRangeMax = 40.0F;

Scan makeScan(const ScanCase& c, uint32_t sequence) {
  Scan scan{sequence,
            static_cast<float>(c.angle_min_deg * kDegree),
            static_cast<float>(c.increment_deg * kDegree),
            {},
            {}};
  const float nan = std::numeric_limits<float>::quiet_NaN();
  for (uint32_t i = 0; i < c.beams; ++i) {
    // The sequence shifts the pattern, so scans delivered under the wrong frame id do not match.
    // Beam 0 of scan 1 gets 0.3 + 11 / 97, about 0.413 m.
    float range = 0.3F + static_cast<float>((i * 37 + sequence * 11) % 3000) / 97.0F;
    // Spoiled beams are spread through the scan: 3, 44 and so on are NaN, 4 and 47 infinite, 5 and
    // 52 too short. All of them must arrive as no return.
    if (i % 41 == 3) {
      range = nan;
    } else if (i % 43 == 4) {
      range = std::numeric_limits<float>::infinity();
    } else if (i % 47 == 5) {
      range = 0.1F;  // below range_min
    }
    scan.ranges.push_back(range);
    scan.intensities.push_back(static_cast<float>((i * 7 + sequence) % 1000));
  }
  return scan;
}

std::string laserScanMessage(const Scan& scan, bool little) {
  CdrBytes b(little);
  // The header stamp: 1000 seconds, with the sequence as nanoseconds. CDR has no field names, so
  // the order of these writes is the message layout and must follow LaserScan's definition.
  b.i32(1000).u32(scan.sequence).str("laser");
  // The second value is the angle of the last beam, hence size() - 1; ranges must not be empty, or
  // the subtraction would wrap.
  b.f32(scan.angle_min)
      .f32(scan.angle_min + scan.increment * static_cast<float>(scan.ranges.size() - 1))
      .f32(scan.increment)
      .f32(0.0F)
      .f32(0.1F)
      .f32(kRangeMin)
      .f32(kRangeMax);
  b.u32(static_cast<uint32_t>(scan.ranges.size()));
  for (const float r : scan.ranges) {
    b.f32(r);
  }
  b.u32(static_cast<uint32_t>(scan.intensities.size()));
  for (const float i : scan.intensities) {
    b.f32(i);
  }
  return b.message();
}

// What index `index` of the grid must hold: the nearest beam by angular
// distance (every beam tried), within half an increment; nullopt where the
// answer is a near tie or on the edge of a beam's reach (left unchecked).
// Ranges in millimetres as the wire carries them (2 mm steps).
struct Expected {
  // The defaults mean "checked, and must be empty", which is what an index out of reach or on a
  // spoiled beam returns.
  bool checked = true;
  uint16_t range_mm = 0;
  uint16_t intensity = 0;
};

Expected expectedAt(const Scan& scan, size_t index) {
  const double angle = static_cast<double>(index) * 0.1 * kDegree;
  // The increment may be negative, while the reach to either side of a beam is a positive
  // distance.
  const double half = std::abs(static_cast<double>(scan.increment)) / 2.0;
  double best = std::numeric_limits<double>::infinity();
  double second = best;
  size_t beam = 0;
  for (size_t i = 0; i < scan.ranges.size(); ++i) {
    const double at = static_cast<double>(scan.angle_min) +
                      static_cast<double>(i) * static_cast<double>(scan.increment);
    // The grid runs from 0 to 360 degrees while beams may have negative angles. Grid angle 270 and
    // a beam at -90 differ by a full turn; fmod and the shorter way round bring that to about 0.
    double d = std::fmod(std::abs(angle - at), 2.0 * kPi);
    d = std::min(d, 2.0 * kPi - d);
    // The old best moves down to second, so the gap between the two shows how close the choice
    // was.
    if (d < best) {
      second = best;
      best = d;
      beam = i;
    } else if (d < second) {
      second = d;
    }
  }
  Expected e;
  // The margin is in radians. Here float rounding could decide which beam wins or whether it
  // reaches, and either answer would be acceptable.
  if (std::abs(best - half) < 1e-7 || second - best < 1e-7) {
    e.checked = false;
    return e;
  }
  const float range = scan.ranges[beam];
  // With 0.25 degree beams the reach is 0.125. Index 1 (0.1 degree) takes the beam at 0; index
  // 1352 (135.2 degrees) is 0.2 past the last beam and stays empty. The nearest beam alone
  // decides: if it is spoiled, the next one does not stand in.
  if (best > half || !std::isfinite(range) || range < kRangeMin || range > kRangeMax) {
    return e;
  }
  // Rounded to the nearest even millimetre: 0.4134 m is 413.4 mm, half of that rounds to 207,
  // giving 414. The 40 m limit keeps the result within 16 bits.
  e.range_mm = static_cast<uint16_t>(2 * std::lround(static_cast<double>(range) * 1000.0 / 2.0));
  e.intensity = static_cast<uint16_t>(std::lround(scan.intensities[beam]));
  return e;
}

// A temporary directory that lives as long as the object; each case makes its own, so no recording
// is left for the next.
class Scratch {
 public:
  Scratch() : path_(std::filesystem::temp_directory_path() / "tavi_scan_replay_XXXXXX") {
    std::string pattern = path_.string();
    // mkdtemp replaces the X's in the buffer itself, so the created name is read back from
    // pattern.
    if (::mkdtemp(pattern.data()) != nullptr) {
      path_ = pattern;
    }
  }
  ~Scratch() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

TEST(LaserScanReplay, DeviceReceivesTheRecordedRangesAtTheResampledAngles) {
  // The cases cover a scan with a gap behind it, beams coarser than the grid, and beams twice as
  // dense as the grid running backwards.
  const std::vector<ScanCase> cases = {
      {"0.25 degree over 270 degrees from -135, little-endian", -135.0, 0.25, 1081, true},
      {"1 degree over a full turn from -180, big-endian", -180.0, 1.0, 360, false},
      {"0.05 degree clockwise from 100 to 10 degrees", 100.0, -0.05, 1801, true},
  };
  constexpr uint32_t kScans = 3;
  for (const ScanCase& c : cases) {
    SCOPED_TRACE(c.name);
    Scratch dir;
    std::vector<Scan> scans;
    auto file = McapBytes::start();
    McapBytes::append(file, McapBytes::schema(1, "sensor_msgs/msg/LaserScan", "ros2msg", "..."));
    McapBytes::append(file, McapBytes::channel(1, 1, "/scan", "cdr"));
    // Counting starts at 1 to match the frame ids expected below. Log times are in nanoseconds, so
    // scans lie 100 ms apart.
    for (uint32_t s = 1; s <= kScans; ++s) {
      scans.push_back(makeScan(c, s));
      // Sequence 0, as ROS 2's recorder often writes it: frame ids are the
      // scans' places in the file.
      McapBytes::append(file, McapBytes::message(1, 0, uint64_t{s} * 100'000'000,
                                                 laserScanMessage(scans.back(), c.little_endian)));
    }
    McapBytes::finish(file);
    const std::string path = McapBytes::save(dir.file("scan.mcap"), file);

    tavi_lidar_sim::SimulatorConfig config;
    config.pacing = tavi_lidar_sim::Pacing::kManual;
    auto simulator = tavi_test::startSimulator(config);
    tavi_lidar_sim::ReplayPlayer player(*simulator,
                                        std::make_unique<tavi_lidar_sim::RecordingSource>(path, ""),
                                        tavi_lidar_sim::ReplayOptions{false, 10.0});
    // The player starts before a Device exists, yet frames 1 to 3 are all required below, so none
    // may be used up without a receiver.
    player.start();

    auto device = tavi_lidar::DeviceFactory::create(tavi_test::simulatorDeviceConfig(*simulator));
    std::mutex mutex;
    std::map<uint16_t, tavi_lidar::LidarScan> received;
    auto streams = std::make_shared<tavi_lidar::StreamConfig>();
    streams->enableStream(tavi_lidar::LidarStreamType::SCAN, 15.0);
    ASSERT_EQ(device->start(streams,
                            [&](std::shared_ptr<tavi_lidar::Frame> frame) {
                              auto scan = std::dynamic_pointer_cast<tavi_lidar::ScanFrame>(frame);
                              if (scan) {
                                std::lock_guard lock(mutex);
                                // Keyed by frame id, so a repeated frame overwrites its entry and
                                // size() counts distinct revolutions.
                                received[frame->frameId()] = scan->toScan();
                              }
                            }),
              0);
    ASSERT_TRUE(tavi_test::waitUntil(
        [&] {
          std::lock_guard lock(mutex);
          return received.size() >= kScans;
        },
        10s));
    device->stop();
    ASSERT_TRUE(player.waitFinished(10s));
    EXPECT_EQ(player.sent(), kScans);

    std::lock_guard lock(mutex);
    for (const Scan& scan : scans) {
      SCOPED_TRACE("scan " + std::to_string(scan.sequence));
      // Checked before the lookup, because operator[] would insert an empty scan for a missing id.
      ASSERT_EQ(received.count(static_cast<uint16_t>(scan.sequence)), 1U);
      const tavi_lidar::LidarScan& got = received[static_cast<uint16_t>(scan.sequence)];
      ASSERT_EQ(got.ranges.size(), tavi_lidar_sim::kReplayPoints);
      // Start 0 and step 0.1 are what make index k stand for k * 0.1 degree in expectedAt.
      EXPECT_DOUBLE_EQ(got.start_angle, 0.0);
      EXPECT_NEAR(got.angle_resolution, 0.1, 1e-9);
      size_t returns = 0;
      size_t checked = 0;
      for (size_t k = 0; k < got.ranges.size(); ++k) {
        const Expected e = expectedAt(scan, k);
        if (!e.checked) {
          continue;
        }
        ++checked;
        returns += e.range_mm != 0 ? 1 : 0;
        ASSERT_EQ(got.ranges[k], e.range_mm) << "index " << k;
        ASSERT_EQ(got.intensities[k], e.intensity) << "index " << k;
      }
      // Skipped near ties must stay under a tenth of the grid, and some index must hold a real
      // return; otherwise the comparison could pass while proving little.
      EXPECT_GT(checked, tavi_lidar_sim::kReplayPoints * 9 / 10);
      EXPECT_GT(returns, 0U);
    }
  }
}

}  // namespace
