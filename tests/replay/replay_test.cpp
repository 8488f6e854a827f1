// Replay of recordings: points back to ranges, the record -> replay -> record
// round trip through the library, and the errors for files that cannot be
// replayed.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <tavi_lidar/device.h>
#include <tavi_lidar/frame.h>
#include <tavi_lidar/recorder.h>
#include <tavi_lidar/stream_config.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "detail/recorder/mcap_writer.h"
#include "detail/recording/point_cloud_decoding.h"
#include "recording_replay.h"
#include "support/sim_device.h"
#include "support/strict_mcap_reader.h"
#include "support/wait_until.h"

namespace {

using namespace std::chrono_literals;
using tavi_lidar::detail::PointXYZI;
using tavi_lidar_sim::RecordedRevolution;
using tavi_lidar_sim::ReplayError;
using tavi_lidar_sim::ReplayPoint;
using tavi_test::StrictMcapReader;

// A fresh directory for one test's files, removed with its contents.
class Scratch {
 public:
  Scratch() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tavi_replay_XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) {
      path_ = pattern;
    }
  }
  ~Scratch() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

struct Message {
  uint32_t sequence = 0;
  std::vector<PointXYZI> points;
};

std::vector<Message> readPointClouds(const std::string& path) {
  StrictMcapReader reader(path);
  std::vector<Message> messages;
  reader.forEachMessage([&](const tavi_test::McapReadMessage& m) {
    auto points = tavi_lidar::detail::decodePointCloud(m.data);
    EXPECT_TRUE(points.has_value());
    messages.push_back({m.sequence, points.value_or(std::vector<PointXYZI>{})});
    return true;
  });
  return messages;
}

// Records from `simulator` until `revolutions` frames have reached the
// recorder's device, then closes the file (the recorder's stop writes the
// frames still queued).
void record(tavi_lidar_sim::LidarSimulator& simulator, const std::string& path,
            uint64_t revolutions) {
  auto device = tavi_lidar::DeviceFactory::create(tavi_test::simulatorDeviceConfig(simulator));
  std::atomic<uint64_t> seen{0};
  {
    tavi_lidar::Recorder recorder(device, path);
    recorder.start();
    auto streams = std::make_shared<tavi_lidar::StreamConfig>();
    streams->enableStream(tavi_lidar::LidarStreamType::SCAN, 15.0);
    ASSERT_EQ(device->start(streams, [&](std::shared_ptr<tavi_lidar::Frame>) { ++seen; }), 0);
    ASSERT_TRUE(tavi_test::waitUntil([&] { return seen.load() >= revolutions; }, 30s))
        << seen.load() << " revolutions";
    device->stop();
  }
}

TEST(ReplayRounding, PointsGoBackToTheirIndexRangeAndIntensity) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  RecordedRevolution revolution;
  tavi_lidar_sim::pointsToRevolution({{1.0F, 0.0F, 10.0F},        // 0 deg, 1000 mm
                                      {0.0F, 1.0F, 20.0F},        // 90 deg
                                      {-2.5F, 0.0F, 300.6F},      // 180 deg, 2500 mm
                                      {1.0F, -0.001F, 5.0F},      // 359.94 deg -> 3599
                                      {0.0F, -3.0035F, 7.0F},     // 270 deg, 3003.5 mm -> 3004 mm
                                      {0.0003F, 0.0F, -4.0F},     // a return under 1 mm
                                      {nan, 1.0F, 1.0F},          // skipped
                                      {200.0F, 0.0F, 70000.0F}},  // beyond the wire's ranges
                                     revolution);
  ASSERT_EQ(revolution.raw_ranges.size(), tavi_lidar_sim::kReplayPoints);
  ASSERT_EQ(revolution.intensities.size(), tavi_lidar_sim::kReplayPoints);
  struct Expected {
    size_t index;
    uint16_t raw_range;  // 2 mm units
    uint16_t intensity;
  };
  // Index 0 holds the later of the two points that fall on it.
  for (const Expected& e :
       {Expected{0, 65535, 65535}, Expected{900, 500, 20}, Expected{1800, 1250, 301},
        Expected{3599, 500, 5}, Expected{2700, 1502, 7}}) {
    EXPECT_EQ(revolution.raw_ranges[e.index], e.raw_range) << "index " << e.index;
    EXPECT_EQ(revolution.intensities[e.index], e.intensity) << "index " << e.index;
  }
  size_t returns = 0;
  for (const uint16_t r : revolution.raw_ranges) {
    returns += r != 0 ? 1 : 0;
  }
  EXPECT_EQ(returns, 5U);  // every other index is "no return"

  // The point under 1 mm stays a return, at its own index, with intensity 0.
  RecordedRevolution tiny;
  tavi_lidar_sim::pointsToRevolution({{0.0F, 0.0003F, -4.0F}}, tiny);
  EXPECT_EQ(tiny.raw_ranges[900], 1);
  EXPECT_EQ(tiny.intensities[900], 0);
}

TEST(Replay, RecordReplayRecordKeepsMessagesAndPoints) {
  Scratch dir;
  const std::string first = dir.file("first.mcap");
  const std::string second = dir.file("second.mcap");
  {
    auto simulator = tavi_test::startSimulator();  // the room scene at 15 rev/s
    record(*simulator, first, 12);
  }
  const std::vector<Message> recorded = readPointClouds(first);
  ASSERT_GE(recorded.size(), 6U);

  tavi_lidar_sim::SimulatorConfig config;
  config.pacing = tavi_lidar_sim::Pacing::kManual;
  auto simulator = tavi_test::startSimulator(config);
  tavi_lidar_sim::ReplayPlayer player(*simulator,
                                      std::make_unique<tavi_lidar_sim::RecordingSource>(first, ""),
                                      tavi_lidar_sim::ReplayOptions{false, 2.0});
  player.start();
  record(*simulator, second, recorded.size());
  ASSERT_TRUE(player.waitFinished(10s));
  EXPECT_EQ(player.sent(), recorded.size());

  const std::vector<Message> replayed = readPointClouds(second);
  ASSERT_EQ(replayed.size(), recorded.size());
  for (size_t m = 0; m < recorded.size(); ++m) {
    const auto& a = recorded[m];
    const auto& b = replayed[m];
    EXPECT_EQ(b.sequence, a.sequence) << "message " << m;  // the recorded frame ids
    ASSERT_EQ(b.points.size(), a.points.size()) << "message " << m;
    for (size_t i = 0; i < a.points.size(); ++i) {
      // Ranges a lidar sends are whole 2 mm steps and come back exactly;
      // what remains is float rounding of the coordinates.
      ASSERT_NEAR(b.points[i].x, a.points[i].x, 1e-4) << "message " << m << " point " << i;
      ASSERT_NEAR(b.points[i].y, a.points[i].y, 1e-4) << "message " << m << " point " << i;
      ASSERT_EQ(b.points[i].intensity, a.points[i].intensity) << "message " << m << " point " << i;
    }
  }
}

class ReplayRefuses : public ::testing::Test {
 protected:
  // A small finished recording of the simulator's scene.
  static void SetUpTestSuite() {
    dir_ = new Scratch();
    auto simulator = tavi_test::startSimulator();
    record(*simulator, dir_->file("good.mcap"), 3);
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static std::vector<uint8_t> goodBytes() {
    std::ifstream in(dir_->file("good.mcap"), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  static std::string write(const std::string& name, const std::vector<uint8_t>& bytes) {
    const std::string path = dir_->file(name);
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    return path;
  }

  static Scratch* dir_;
};
Scratch* ReplayRefuses::dir_ = nullptr;

// Every revolution a replay of `path` would send (the way the player reads
// them); throws ReplayError.
size_t replayAll(const std::string& path) {
  tavi_lidar_sim::RecordingSource source(path, "");
  RecordedRevolution revolution;
  size_t count = 0;
  while (source.next(revolution)) {
    ++count;
  }
  return count;
}

// Runs a program; its exit status and standard error.
std::pair<int, std::string> run(const std::vector<std::string>& args) {
  Scratch out;
  const std::string err_path = out.file("err");
  std::string command;
  for (const auto& a : args) {
    command += "'" + a + "' ";
  }
  command += "> /dev/null 2> '" + err_path + "'";
  const int status = std::system(command.c_str());
  std::ifstream in(err_path);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1,
          std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>())};
}

TEST_F(ReplayRefuses, FilesItCannotReplayWithAClearError) {
  const std::vector<uint8_t> good = goodBytes();
  ASSERT_GT(good.size(), 1000U);
  ASSERT_EQ(replayAll(dir_->file("good.mcap")), 3U);

  std::vector<uint8_t> damaged = good;
  damaged[damaged.size() / 2] ^= 0x5A;  // inside the compressed chunk

  // A finished MCAP file whose only channel is not a point cloud.
  const std::string other = dir_->file("other.mcap");
  {
    tavi_lidar::detail::McapWriter writer(tavi_lidar::detail::McapWriterOptions{});
    ASSERT_TRUE(writer.open(other).ok());
    tavi_lidar::detail::McapSchema schema{0, "demo.Text", "jsonschema", "{}"};
    ASSERT_TRUE(writer.addSchema(schema).ok());
    tavi_lidar::detail::McapChannel channel{0, schema.id, "notes", "json", {}};
    ASSERT_TRUE(writer.addChannel(channel).ok());
    const std::string note = R"({"text":"hello"})";
    ASSERT_TRUE(writer.write({channel.id, 1, 1, 1, note.data(), note.size()}).ok());
    ASSERT_TRUE(writer.close().ok());
  }

  // Not files at all: refused before a byte is read (a FIFO without a
  // writer would otherwise block the open, /dev/zero never ends).
  const std::string fifo = dir_->file("fifo.mcap");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

  struct Case {
    std::string path;
    std::string error;
  };
  const std::vector<Case> cases = {
      {write("text.mcap", {'h', 'e', 'l', 'l', 'o', '\n'}), "is not an MCAP file"},
      {write("png.mcap", {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 0, 0, 0, 0}),
       "is not an MCAP file"},
      {write("empty.mcap", {}), "is not an MCAP file"},
      {write("magic.mcap", std::vector<uint8_t>(good.begin(), good.begin() + 8)), "is truncated"},
      {write("damaged.mcap", damaged), "is damaged"},
      {other, "holds no point-cloud channel"},
      {dir_->file("missing.mcap"), "cannot open"},
      {fifo, "is not a regular file"},
      {"/dev/zero", "is not a regular file"},
      {dir_->file(""), "is not a regular file"},
  };
  for (const Case& c : cases) {
    try {
      replayAll(c.path);
      ADD_FAILURE() << c.path << " was accepted";
    } catch (const ReplayError& e) {
      EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos)
          << c.path << ": " << e.what();
      EXPECT_NE(std::string(e.what()).find(c.path), std::string::npos) << e.what();
    }
  }

  // The programs say the same and exit non-zero, before serving anything.
  for (const Case& c : {cases[0], cases[3], cases[5], cases[7], cases[8]}) {
    const auto [sim_status, sim_err] = run({TAVI_LIDAR_SIM_PATH, "--replay", c.path});
    EXPECT_EQ(sim_status, 1) << sim_err;
    EXPECT_NE(sim_err.find(c.error), std::string::npos) << sim_err;
    const auto [view_status, view_err] =
        run({TAVI_LIDAR_CLI_PATH, "view", "--replay", c.path, "--http-port", "0"});
    EXPECT_EQ(view_status, 1) << view_err;
    EXPECT_NE(view_err.find(c.error), std::string::npos) << view_err;
  }
}

// A zstd chunk's size field must be what its data decompresses to, whatever
// it claims (up to the largest chunk the reader takes, which it never
// allocates on the field's word alone).
TEST_F(ReplayRefuses, ZstdChunkWhoseSizeFieldLiesIsDamaged) {
  const std::vector<uint8_t> good = goodBytes();
  // Records after the 8-byte magic: opcode (1), little-endian length (8).
  size_t at = 8;
  while (at + 9 <= good.size() && good[at] != 0x06) {
    uint64_t length = 0;
    for (size_t i = 0; i < 8; ++i) {
      length |= static_cast<uint64_t>(good[at + 1 + i]) << (8 * i);
    }
    at += 9 + static_cast<size_t>(length);
  }
  ASSERT_LT(at + 9 + 24, good.size()) << "no chunk in the recording";
  const size_t size_field = at + 9 + 16;  // after the start and end times
  uint64_t real = 0;
  for (size_t i = 0; i < 8; ++i) {
    real |= static_cast<uint64_t>(good[size_field + i]) << (8 * i);
  }
  for (const uint64_t claimed : {real - 1, real + 1, 3 * real, uint64_t{1} << 30}) {
    std::vector<uint8_t> changed = good;
    for (size_t i = 0; i < 8; ++i) {
      changed[size_field + i] = static_cast<uint8_t>(claimed >> (8 * i));
    }
    const std::string path = write("size.mcap", changed);
    try {
      StrictMcapReader reader(path);
      ADD_FAILURE() << "a chunk of " << real << " bytes claiming " << claimed << " was read";
    } catch (const tavi_test::McapReadError& e) {
      EXPECT_EQ(std::string(e.what()),
                path + " is damaged: a zstd chunk does not decompress to its size");
    }
  }
}

// Every cut and many single-byte changes of a real recording: the reader
// either reads the file or says what is wrong, and never reads outside it
// (run under AddressSanitizer to see that).
TEST_F(ReplayRefuses, CutOrChangedAnywhereTheReaderStaysInBounds) {
  const std::vector<uint8_t> good = goodBytes();
  ASSERT_GT(good.size(), 1000U);
  const size_t step = std::max<size_t>(1, good.size() / 400);
  for (size_t cut = 0; cut < good.size(); cut += step) {
    const std::string path =
        write("cut.mcap",
              std::vector<uint8_t>(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(cut)));
    EXPECT_THROW(StrictMcapReader{path}, tavi_test::McapReadError) << "cut at " << cut;
  }
  for (size_t at = 0; at < good.size(); at += step) {
    std::vector<uint8_t> changed = good;
    changed[at] ^= 0xFF;
    const std::string path = write("changed.mcap", changed);
    try {
      StrictMcapReader reader(path);
      reader.forEachMessage([](const tavi_test::McapReadMessage& m) {
        (void)tavi_lidar::detail::decodePointCloud(m.data);
        return true;
      });
    } catch (const tavi_test::McapReadError&) {
      // said what is wrong
    }
  }
  // Point-cloud messages cut short anywhere decode or are refused.
  StrictMcapReader reader(dir_->file("good.mcap"));
  std::string message;
  reader.forEachMessage([&](const tavi_test::McapReadMessage& m) {
    message.assign(m.data);
    return false;
  });
  ASSERT_TRUE(tavi_lidar::detail::decodePointCloud(message).has_value());
  for (size_t cut = 0; cut < message.size(); cut += std::max<size_t>(1, message.size() / 300)) {
    const std::string part = message.substr(0, cut);
    (void)tavi_lidar::detail::decodePointCloud(part);
  }
}

TEST(ReplayPlayer, WaitsForStreamingAndLoopsWithFrameIdsGoingOn) {
  std::vector<RecordedRevolution> revolutions(3);
  for (size_t i = 0; i < revolutions.size(); ++i) {
    revolutions[i].frame_id = static_cast<uint16_t>(100 + i);
    revolutions[i].log_time_ns = i * 10'000'000;  // 10 ms apart
    tavi_lidar_sim::pointsToRevolution({{1.0F, 0.0F, static_cast<float>(i)}}, revolutions[i]);
  }
  tavi_lidar_sim::SimulatorConfig config;
  config.pacing = tavi_lidar_sim::Pacing::kManual;
  auto simulator = tavi_test::startSimulator(config);
  std::mutex mutex;
  std::vector<uint16_t> frame_ids;
  simulator->setRevolutionObserver([&](const tavi_lidar_sim::Revolution& r) {
    std::lock_guard lock(mutex);
    frame_ids.push_back(r.frame_id);
  });
  tavi_lidar_sim::ReplayPlayer player(*simulator, revolutions,
                                      tavi_lidar_sim::ReplayOptions{true, 1.0});
  player.start();
  // A sleep: what is checked is that nothing is sent, and nothing marks
  // that the player holds back.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(player.sent(), 0U);  // nobody streams yet

  auto device = tavi_lidar::DeviceFactory::create(tavi_test::simulatorDeviceConfig(*simulator));
  std::atomic<uint64_t> seen{0};
  auto streams = std::make_shared<tavi_lidar::StreamConfig>();
  streams->enableStream(tavi_lidar::LidarStreamType::SCAN, 15.0);
  ASSERT_EQ(device->start(streams, [&](std::shared_ptr<tavi_lidar::Frame>) { ++seen; }), 0);
  ASSERT_TRUE(tavi_test::waitUntil([&] { return seen.load() >= 7; }, 10s));
  device->stop();
  player.stop();
  EXPECT_FALSE(player.finished());  // a loop never ends by itself
  std::lock_guard lock(mutex);
  ASSERT_GE(frame_ids.size(), 7U);
  for (size_t i = 0; i < 7; ++i) {
    EXPECT_EQ(frame_ids[i], 100 + i) << i;
  }
}

}  // namespace
