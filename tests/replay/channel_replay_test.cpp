// A recording of two lidars replayed as two lidars: each channel on its own
// simulated lidar, the second on the port after the first, each sending its
// own lidar's points; in-process and through tavi-lidar-sim --each-channel.

#include "channel_replay.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <tavi_lidar/device.h>
#include <tavi_lidar/frame.h>
#include <tavi_lidar/stream_config.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "dds/child_process.h"
#include "support/robot_recording.h"
#include "support/sim_device.h"
#include "support/wait_until.h"

namespace {

using namespace std::chrono_literals;
using tavi_lidar_sim::channelLidarConfig;
using tavi_lidar_sim::SimulatorConfig;

// Proves the port arithmetic on configurations alone, then streams frames over loopback and
// compares them with the synthetic robot the recording was written from. The fixture writes that
// recording once; both streaming tests learn the simulators' ports, connect a Device to each with
// streamFrom and wait for the replay to end before expectTheWallOf judges the scans. Device
// callbacks and the test thread share a Received, under its mutex. The last test needs no
// recording: it starts the program with flags that must be refused and looks at the exit status.
constexpr size_t kRevolutions = 4;

TEST(ChannelLidarConfig, EachNextLidarTakesThePortsAfterThePreviousOnes) {
  SimulatorConfig single;
  single.port = 2401;
  SimulatorConfig multi;
  multi.multi_port = true;
  multi.command_port = 2401;
  multi.point_cloud_port = 2402;
  multi.imu_port = 2403;
  multi.log_port = 2404;
  SimulatorConfig free_ports;  // every port 0: each lidar picks free ones
  free_ports.multi_port = true;
  struct Case {
    const char* what;
    SimulatorConfig first;
    size_t index;
    std::vector<uint16_t> ports;  // port, command, point cloud, IMU, log
  };
  // A single-port lidar moves by one port per index, so index 3 gives 2401 + 3 = 2404. A
  // multi-port lidar uses four ports and moves by four: index 2 puts the command port at 2401 + 8
  // = 2409. A port of 0 stays 0 at any index, since adding to it would turn "pick a free one" into
  // a fixed low port.
  const std::vector<Case> cases = {
      {"single, first", single, 0, {2401, 0, 0, 0, 0}},
      {"single, second", single, 1, {2402, 0, 0, 0, 0}},
      {"single, fourth", single, 3, {2404, 0, 0, 0, 0}},
      {"multi, first", multi, 0, {0, 2401, 2402, 2403, 2404}},
      {"multi, second", multi, 1, {0, 2405, 2406, 2407, 2408}},
      {"multi, third", multi, 2, {0, 2409, 2410, 2411, 2412}},
      {"free, second", free_ports, 1, {0, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const SimulatorConfig config = channelLidarConfig(c.first, c.index);
    EXPECT_EQ((std::vector<uint16_t>{config.port, config.command_port, config.point_cloud_port,
                                     config.imu_port, config.log_port}),
              c.ports);
    EXPECT_EQ(config.multi_port, c.first.multi_port);
    EXPECT_EQ(config.serial_number, c.first.serial_number);
  }
  // 65535 is still valid for the first lidar, but the second would need 65536, which does not fit
  // in 16 bits. That has to throw, because wrapping would give 0 and quietly mean a free port.
  SimulatorConfig last;
  last.port = 65535;
  EXPECT_EQ(channelLidarConfig(last, 0).port, 65535);
  EXPECT_THROW(channelLidarConfig(last, 1), std::invalid_argument);
}

// The recording is made once per suite and the tests only read it, so they can run in any order.
// The process id in the directory name keeps test programs running at the same time out of each
// other's files.
class ChannelReplayTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = (std::filesystem::temp_directory_path() /
            ("tavi_channel_replay_" + std::to_string(::getpid())))
               .string();
    std::filesystem::create_directories(dir_);
    path_ = dir_ + "/robot.mcap";
    tavi_test::writeTwoLidarRecording(path_, kRevolutions);
  }
  static void TearDownTestSuite() {
    // With an error_code, remove_all reports failure without throwing, so a failed cleanup does
    // not fail the suite.
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  static std::string dir_;
  static std::string path_;
};
std::string ChannelReplayTest::dir_;
std::string ChannelReplayTest::path_;

// What a device received from one lidar.
struct Received {
  // Guards scans: the device's callback appends while the test thread counts and reads.
  std::mutex mutex;
  std::vector<tavi_lidar::LidarScan> scans;
  size_t count() {
    std::lock_guard lock(mutex);
    return scans.size();
  }
};

// The callback keeps a reference to received, so received must outlive the returned device.
std::shared_ptr<tavi_lidar::Device> streamFrom(const std::string& name, uint16_t port,
                                               Received& received) {
  auto network = std::make_shared<tavi_lidar::NetworkConfig>(
      tavi_lidar::LidarType::SINGLE_LINE, tavi_lidar::LidarProtocolType::UDP, "127.0.0.1", port);
  auto config = std::make_shared<tavi_lidar::DeviceConfig>(name, tavi_lidar::LidarType::SINGLE_LINE,
                                                           tavi_lidar::LidarProtocolType::UDP);
  config->setNetworkConfig(network);
  auto device = tavi_lidar::DeviceFactory::create(config);
  auto streams = std::make_shared<tavi_lidar::StreamConfig>();
  streams->enableStream(tavi_lidar::LidarStreamType::SCAN, 15.0);
  const int started = device->start(streams, [&received](std::shared_ptr<tavi_lidar::Frame> f) {
    // Frames of other kinds fail the cast and are dropped, so count() is a number of scans.
    if (auto scan = std::dynamic_pointer_cast<tavi_lidar::ScanFrame>(f)) {
      std::lock_guard lock(received.mutex);
      received.scans.push_back(scan->toScan());
    }
  });
  // ASSERT_EQ returns without a value and so cannot be used in a function that returns the device;
  // a failed start is recorded and the caller goes on.
  EXPECT_EQ(started, 0) << name << " on port " << port;
  return device;
}

// Every scan holds the lidar's wall and nothing else: its returns are at
// the wall's indexes and range.
void expectTheWallOf(const tavi_test::RobotLidar& lidar, Received& received) {
  SCOPED_TRACE(lidar.name);
  std::lock_guard lock(received.mutex);
  // Without this minimum, an empty list would pass the loop below with nothing checked.
  ASSERT_GE(received.scans.size(), kRevolutions);
  for (const auto& scan : received.scans) {
    size_t returns = 0;
    for (size_t i = 0; i < scan.ranges.size(); ++i) {
      // Range 0 means no return at that index, so it is skipped and not held against the wall.
      if (scan.ranges[i] == 0) {
        continue;
      }
      ++returns;
      ASSERT_GE(i, lidar.first_index) << "return at " << i;
      ASSERT_LE(i, lidar.last_index) << "return at " << i;
      ASSERT_EQ(scan.ranges[i], lidar.range_mm) << "at " << i;
    }
    // Both bounds are inclusive, hence the + 1: a wall from 10 to 19 has 10 returns. Since each
    // counted index already lies within the bounds, an equal count also proves that the wall has
    // no gaps.
    EXPECT_EQ(returns, lidar.last_index - lidar.first_index + 1);
  }
}

// Two UDP ports in a row that are free at the moment.
std::optional<uint16_t> freePortPair() {
  for (int attempt = 0; attempt < 20; ++attempt) {
    const int a = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    // The port is still 0 from the zeroed address, so the system picks a free one and getsockname
    // reads back which.
    if (::bind(a, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::getsockname(a, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      ::close(a);
      continue;
    }
    const uint16_t port = ntohs(address.sin_port);
    // The first socket stays open while the second is bound, so both ports are shown to be free at
    // the same moment.
    const int b = ::socket(AF_INET, SOCK_DGRAM, 0);
    address.sin_port = htons(static_cast<uint16_t>(port + 1));
    // For port 65535 the cast above wraps to 0, and binding to 0 would succeed on some unrelated
    // port. The range test comes first and keeps that bind from being tried.
    const bool next_free =
        port < 65535 && ::bind(b, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    ::close(b);
    ::close(a);
    if (next_free) {
      return port;
    }
  }
  return std::nullopt;
}

TEST_F(ChannelReplayTest, EachChannelIsALidarOnTheNextPortWithItsOwnPoints) {
  ASSERT_FALSE(HasFatalFailure());
  const auto robot = tavi_test::twoLidarRobot();
  std::unique_ptr<tavi_lidar_sim::ChannelReplay> replay;
  // The pair found free may be taken by another program before the
  // simulators bind it: then another pair.
  for (int attempt = 0; attempt < 5 && !replay; ++attempt) {
    const auto base = freePortPair();
    ASSERT_TRUE(base.has_value());
    SimulatorConfig first;
    first.pacing = tavi_lidar_sim::Pacing::kManual;
    first.port = *base;
    auto candidate = std::make_unique<tavi_lidar_sim::ChannelReplay>(
        path_, first, tavi_lidar_sim::ReplayOptions{false, 4.0});
    // The candidate becomes replay only after start() returns. If it throws, replay stays null,
    // the candidate is destroyed at the end of this pass and the loop tries again, up to five
    // times.
    try {
      candidate->start();
      replay = std::move(candidate);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "ports %u and %u: %s; another pair\n", *base, *base + 1, e.what());
    }
  }
  ASSERT_TRUE(replay);
  const auto& lidars = replay->lidars();
  ASSERT_EQ(lidars.size(), robot.size());
  EXPECT_EQ(lidars[1].simulator->port(), lidars[0].simulator->port() + 1);

  // Lidars are matched to the robot by topic, so the point checks do not depend on the order of
  // lidars(). The pointers refer into robot, which must stay unchanged while they are used.
  std::map<std::string, const tavi_test::RobotLidar*> by_topic;
  for (const auto& lidar : robot) {
    by_topic[lidar.topic] = &lidar;
  }
  // Each Received is on the heap because callbacks hold references to it and a mutex cannot be
  // moved when the vector grows. devices is declared afterwards and so destroyed first, also when
  // an ASSERT leaves the test early.
  std::vector<std::unique_ptr<Received>> received;
  std::vector<std::shared_ptr<tavi_lidar::Device>> devices;
  for (const auto& lidar : lidars) {
    ASSERT_EQ(by_topic.count(lidar.topic), 1U) << lidar.topic;
    EXPECT_NE(lidar.description.find(lidar.topic), std::string::npos) << lidar.description;
    received.push_back(std::make_unique<Received>());
    devices.push_back(streamFrom(lidar.topic, lidar.simulator->port(), *received.back()));
  }
  // Waiting for the players first makes sent() a final number before it is used as the target
  // below.
  for (const auto& lidar : lidars) {
    EXPECT_TRUE(lidar.player->waitFinished(20s)) << lidar.topic;
  }
  for (size_t i = 0; i < lidars.size(); ++i) {
    // The end of sending is not the end of receiving: the last datagrams may still be on their
    // way, so the count is polled.
    EXPECT_TRUE(
        tavi_test::waitUntil([&] { return received[i]->count() >= lidars[i].player->sent(); }, 10s))
        << lidars[i].topic;
    EXPECT_GE(lidars[i].player->sent(), kRevolutions);
    expectTheWallOf(*by_topic[lidars[i].topic], *received[i]);
  }
  for (auto& device : devices) {
    device->stop();
  }
}

TEST_F(ChannelReplayTest, TheProgramSaysWhichChannelIsOnWhichPort) {
  ASSERT_FALSE(HasFatalFailure());
  const auto robot = tavi_test::twoLidarRobot();
  // Port 0 lets the system choose, so no free pair has to be found beforehand; the real ports are
  // read from the program's output.
  tavi_test::ChildProcess sim({TAVI_LIDAR_SIM_PATH, "--replay", path_, "--each-channel", "--port",
                               "0", "--status-interval", "0", "--rate", "4"},
                              {});
  ASSERT_TRUE(sim.started());
  // "lidar 2 listening: single port 127.0.0.1:40001/udp, replaying topic "/rear-left/points" ..."
  const std::regex listening(
      R"re(lidar ([0-9]+) listening: single port 127\.0\.0\.1:([0-9]+)/udp, replaying topic "([^"]+)" of .*)re");
  std::map<std::string, uint16_t> ports;
  std::string line;
  std::string output;
  while (ports.size() < robot.size() && sim.readLine(line, 10s)) {
    output += line + "\n";
    std::smatch m;
    if (std::regex_match(line, m, listening)) {
      // ports has not grown yet, so the first announcement must say lidar 1 and the second lidar
      // 2.
      EXPECT_EQ(std::stoul(m[1]), ports.size() + 1) << line;
      ports[m[3]] = static_cast<uint16_t>(std::stoul(m[2]));
    }
  }
  // The streamed operands are evaluated only when the assertion fails, so finish() does not touch
  // the child in a passing run.
  ASSERT_EQ(ports.size(), robot.size()) << output << sim.finish(2s);
  std::vector<std::unique_ptr<Received>> received;
  std::vector<std::shared_ptr<tavi_lidar::Device>> devices;
  for (const auto& lidar : robot) {
    ASSERT_EQ(ports.count(lidar.topic), 1U) << output;
    received.push_back(std::make_unique<Received>());
    devices.push_back(streamFrom(lidar.name, ports[lidar.topic], *received.back()));
  }
  // Each lidar announces its end; by then every revolution was sent.
  size_t finished = 0;
  while (finished < robot.size() && sim.readLine(line, 20s)) {
    output += line + "\n";
    // rfind with position 0 matches only at the start of the line; other output is kept for the
    // failure message but not counted.
    finished += line.rfind("replay finished on lidar ", 0) == 0 ? 1U : 0U;
  }
  ASSERT_EQ(finished, robot.size()) << output;
  for (size_t i = 0; i < robot.size(); ++i) {
    // The child's sent count is not available here, so the recording's number of revolutions is
    // the target.
    EXPECT_TRUE(tavi_test::waitUntil([&] { return received[i]->count() >= kRevolutions; }, 10s))
        << robot[i].name;
    expectTheWallOf(robot[i], *received[i]);
  }
  for (auto& device : devices) {
    device->stop();
  }
  sim.signal(SIGTERM);
  // Starting from -1 means that a status left unset cannot pass for a clean exit.
  int status = -1;
  sim.finish(10s, &status);
  EXPECT_EQ(status, 0);
}

TEST(ChannelReplayFlags, EachChannelGoesWithAReplayAndNotWithOneTopic) {
  // Refused in turn: no recording to take channels from, a single topic chosen as well, and --mdns
  // together with --each-channel. Each must end with exit status 2.
  const std::vector<std::vector<std::string>> refused = {
      {"--each-channel"},
      {"--replay", "robot.mcap", "--each-channel", "--topic", "/front/points"},
      {"--replay", "robot.mcap", "--each-channel", "--mdns"},
  };
  for (const auto& args : refused) {
    std::vector<std::string> argv = {TAVI_LIDAR_SIM_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    tavi_test::ChildProcess sim(argv, {});
    ASSERT_TRUE(sim.started());
    int status = -1;
    sim.finish(10s, &status);
    EXPECT_EQ(status, 2) << args.back();
  }
}

}  // namespace
