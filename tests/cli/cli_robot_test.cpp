// Two lidars of one manager file, mounted at different places on a robot:
// serve and record --manager name them and place them alike. The live server
// is read by the published Foxglove client, the recording by the published
// MCAP reader; both are checked against the mounts of the file (computed
// here, not by the library) and the revolutions the simulators sent.
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cmath>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cli_run.h"
#include "foxglove_agent.h"
#include "independent_mcap_reader.h"
#include "support/sent_revolutions.h"
#include "support/sim_device.h"
#include "support/wait_until.h"

namespace {

using namespace std::chrono_literals;

// One lidar of the robot: where the file mounts it and what every connector
// must call it.
struct MountedLidar {
  std::string key;       // the entry key
  std::string name;      // the device name
  std::string frame_id;  // the entry's frame_id, when it has one, else the name
  std::string address;
  double x, y, z;
  double pitch, yaw;  // one axis each below, so the quaternion is plain
  std::string topic() const { return "/" + name + "/points"; }
  std::array<double, 4> rotation() const {
    // A turn about one axis by a: sin(a / 2) on that axis, cos(a / 2) as w.
    const double angle = pitch != 0.0 ? pitch : yaw;
    return {0.0, pitch != 0.0 ? std::sin(angle / 2) : 0.0, yaw != 0.0 ? std::sin(angle / 2) : 0.0,
            std::cos(angle / 2)};
  }
};

const std::vector<MountedLidar>& robot() {
  static const std::vector<MountedLidar> lidars{
      {"front", "front", "front", "127.0.0.1", 0.31, 0.0, 0.2, 0.1, 0.0},
      {"rear", "rear-left", "rear_left_lidar", "127.0.0.2", -0.25, 0.18, 0.12, 0.0, 2.356}};
  return lidars;
}

// A simulator per lidar, keeping what it sent (and how many).
class RobotSimulators {
 public:
  RobotSimulators() {
    for (const auto& lidar : robot()) {
      auto one = std::make_unique<One>();
      one->address = lidar.address;
      start(*one, 0);
      lidars_.push_back(std::move(one));
    }
  }
  uint16_t port(size_t i) const { return lidars_[i]->simulator->port(); }
  void stop(size_t i) { lidars_[i]->simulator->stop(); }
  void restart(size_t i) {
    const uint16_t port = lidars_[i]->simulator->port();
    lidars_[i]->simulator.reset();
    start(*lidars_[i], port);
  }
  size_t sentCount(size_t i) const {
    std::lock_guard<std::mutex> lock(lidars_[i]->mutex);
    return lidars_[i]->count;
  }
  // What lidar i sent under `frame_id`: one revolution per start of its
  // simulator (a restarted one counts its frame ids from the start again).
  std::vector<tavi_lidar_sim::Revolution> sent(size_t i, uint16_t frame_id) const {
    std::vector<tavi_lidar_sim::Revolution> found;
    for (const auto& life : lidars_[i]->lives) {
      if (auto revolution = life->find(frame_id)) {
        found.push_back(*revolution);
      }
    }
    return found;
  }

  // The manager file of the robot.
  std::string managerFile(const std::filesystem::path& dir) const {
    const auto path = dir / "robot.toml";
    std::ofstream file(path);
    file << "[logging]\nlog_to_file = false\n";
    for (size_t i = 0; i < robot().size(); ++i) {
      const MountedLidar& lidar = robot()[i];
      file << "[device." << lidar.key << "]\nname = \"" << lidar.name
           << "\"\nmodel = \"single_line\"\n";
      if (lidar.frame_id != lidar.name) {
        file << "frame_id = \"" << lidar.frame_id << "\"\n";
      }
      file << "[device." << lidar.key << ".network]\nip = \"" << lidar.address
           << "\"\nport = " << port(i) << "\n";
      file << "[device." << lidar.key << ".mount]\nx = " << lidar.x << "\ny = " << lidar.y
           << "\nz = " << lidar.z << "\npitch = " << lidar.pitch << "\nyaw = " << lidar.yaw << "\n";
    }
    return path.string();
  }

 private:
  struct One {
    std::string address;
    std::vector<std::unique_ptr<tavi_test::SentRevolutions>> lives;
    mutable std::mutex mutex;
    size_t count = 0;
    std::unique_ptr<tavi_lidar_sim::LidarSimulator> simulator;  // last: stopped first
  };
  static void start(One& one, uint16_t port) {
    tavi_lidar_sim::SimulatorConfig config;
    config.bind_ip = one.address;
    config.port = port;
    one.lives.push_back(std::make_unique<tavi_test::SentRevolutions>());
    tavi_test::SentRevolutions* life = one.lives.back().get();
    one.simulator = tavi_test::startSimulator(config);
    one.simulator->setRevolutionObserver(
        [&one, life](const tavi_lidar_sim::Revolution& revolution) {
          life->add(revolution);
          std::lock_guard<std::mutex> lock(one.mutex);
          ++one.count;
        });
  }
  std::vector<std::unique_ptr<One>> lidars_;
};

class TempFolder {
 public:
  TempFolder()
      : path_(std::filesystem::temp_directory_path() /
              ("tavi_robot_" + std::to_string(::getpid()) + "_" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name())) {
    std::filesystem::create_directories(path_);
  }
  ~TempFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The transforms of a /tf message (client or reader form), checked against the mounts.
void expectMountTransforms(const nlohmann::json& transforms) {
  ASSERT_EQ(transforms.size(), robot().size()) << transforms.dump();
  for (size_t i = 0; i < robot().size(); ++i) {
    const MountedLidar& lidar = robot()[i];
    const nlohmann::json& t = transforms[i];
    EXPECT_EQ(t["parent"], "base_link");
    EXPECT_EQ(t["child"], lidar.frame_id);
    const std::array<double, 3> translation{lidar.x, lidar.y, lidar.z};
    const std::array<double, 4> rotation = lidar.rotation();
    for (size_t k = 0; k < 3; ++k) {
      EXPECT_NEAR(t["translation"][k].get<double>(), translation[k], 1e-12) << lidar.name;
    }
    for (size_t k = 0; k < 4; ++k) {
      EXPECT_NEAR(t["rotation"][k].get<double>(), rotation[k], 1e-9) << lidar.name;
    }
  }
}

std::vector<float> floatsOf(const std::vector<uint8_t>& bytes) {
  std::vector<float> out(bytes.size() / 4);
  std::memcpy(out.data(), bytes.data(), out.size() * 4);
  return out;
}

// What the reader made of a recording, by lidar: the frame ids (sequences)
// of its clouds in file order, each checked against what its simulator sent.
struct RecordedRobot {
  std::map<std::string, uint16_t> channel_of_topic;
  nlohmann::json transforms;
  size_t transform_messages = 0;
  std::vector<std::vector<uint16_t>> frames;  // per lidar
};

RecordedRobot readRecording(const std::string& path, const RobotSimulators& simulators) {
  RecordedRobot recorded;
  recorded.frames.resize(robot().size());
  const tavi_test::IndexedReport report = tavi_test::readMcapIndexed(path);
  EXPECT_TRUE(report.json["errors"].empty()) << report.json["errors"].dump();
  std::map<uint16_t, std::string> topic_of;
  for (const auto& channel : report.json["channels"]) {
    topic_of[channel["id"].get<uint16_t>()] = channel["topic"].get<std::string>();
    recorded.channel_of_topic[channel["topic"].get<std::string>()] = channel["id"].get<uint16_t>();
  }
  size_t cloud = 0;
  for (const auto& message : report.json["messages"]) {
    const std::string topic = topic_of[message["channelId"].get<uint16_t>()];
    if (message.contains("transforms")) {
      EXPECT_EQ(topic, "/tf");
      recorded.transforms = message["transforms"];
      ++recorded.transform_messages;
      continue;
    }
    size_t lidar = 0;
    while (lidar < robot().size() && robot()[lidar].topic() != topic) {
      ++lidar;
    }
    if (lidar == robot().size()) {
      ADD_FAILURE() << "a cloud on " << topic;
      continue;
    }
    EXPECT_EQ(message["frameId"], robot()[lidar].frame_id) << topic;
    EXPECT_EQ(message["position"], nlohmann::json({0, 0, 0})) << topic;
    EXPECT_EQ(message["orientation"], nlohmann::json({0, 0, 0, 1})) << topic;
    const auto frame_id = message["sequence"].get<uint16_t>();
    recorded.frames[lidar].push_back(frame_id);
    const auto candidates = simulators.sent(lidar, frame_id);
    if (candidates.empty()) {
      ADD_FAILURE() << topic << ": revolution " << frame_id << " was never sent";
    } else if (cloud < report.points.size()) {
      const std::vector<float> got = floatsOf(report.points[cloud].data);
      bool matched = false;
      for (const auto& sent : candidates) {
        const std::vector<float> expected = tavi_test::expectedPoints(sent);
        size_t wrong = got.size() == expected.size() ? 0 : 1;
        for (size_t k = 0; wrong == 0 && k < got.size(); ++k) {
          wrong += std::abs(got[k] - expected[k]) > 1e-4F;
        }
        matched = matched || wrong == 0;
      }
      EXPECT_TRUE(matched) << topic << ": revolution " << frame_id
                           << " holds points its lidar never sent";
    }
    ++cloud;
  }
  return recorded;
}

// Frame ids that do not follow the one before (16-bit wrap allowed).
size_t gapsIn(const std::vector<uint16_t>& frames) {
  size_t gaps = 0;
  for (size_t i = 1; i < frames.size(); ++i) {
    gaps += static_cast<uint16_t>(frames[i] - frames[i - 1]) != 1;
  }
  return gaps;
}

TEST(RobotLidars, ServeAndRecordNameAndPlaceEveryLidarAsItsMountSays) {
  if (auto reason = tavi_test::foxgloveClientUnavailable()) {
    GTEST_SKIP() << "independent Foxglove client unavailable: " << *reason;
  }
  TAVI_REQUIRE_MCAP_READER();
  RobotSimulators simulators;
  TempFolder dir;
  const std::string manager = simulators.managerFile(dir.path());

  // Live: a point-cloud channel per lidar in its own frame, and /tf.
  {
    tavi_test::CliProcess serve(
        {"serve", "--manager", manager, "--ws-port", "0", "--frequency", "30", "--duration", "20"});
    std::smatch found;
    std::string url;
    ASSERT_TRUE(tavi_test::waitUntil(
        [&] {
          const std::string out = serve.out();
          if (std::regex_search(out, found, std::regex("at (ws://127\\.0\\.0\\.1:[0-9]+) "))) {
            url = found[1];
          }
          return !url.empty();
        },
        10s))
        << serve.out() << serve.err();
    EXPECT_EQ(serve.err().find("unknown key"), std::string::npos) << serve.err();
    tavi_test::FoxgloveAgent agent(url);
    const auto advertise = agent.waitFor(tavi_test::isEvent("advertise"));
    ASSERT_TRUE(advertise) << agent.errors();
    std::map<std::string, std::string> schema_of;
    for (const auto& channel : (*advertise)["channels"]) {
      schema_of[channel["topic"]] = channel["schemaName"];
      EXPECT_TRUE(channel["decodable"].get<bool>()) << channel.dump();
    }
    EXPECT_EQ(schema_of,
              (std::map<std::string, std::string>{{"/front/points", "foxglove.PointCloud"},
                                                  {"/rear-left/points", "foxglove.PointCloud"},
                                                  {"/tf", "foxglove.FrameTransforms"}}));
    for (const auto& [topic, schema] : schema_of) {
      agent.subscribe(topic);
    }
    for (const auto& lidar : robot()) {
      ASSERT_TRUE(agent.waitForCount(tavi_test::isMessageOn(lidar.topic()), 3)) << agent.errors();
    }
    const auto transforms = agent.waitFor(tavi_test::isEvent("transforms"));
    ASSERT_TRUE(transforms) << agent.errors();
    expectMountTransforms((*transforms)["transforms"]);
    for (const auto& event : agent.events()) {
      if (event.value("event", "") != "message") {
        continue;
      }
      for (const auto& lidar : robot()) {
        if (event["topic"] == lidar.topic()) {
          EXPECT_EQ(event["frameId"], lidar.frame_id);
        }
      }
    }
    // A second subscriber gets the transforms too.
    tavi_test::FoxgloveAgent late(url);
    ASSERT_TRUE(late.waitFor(tavi_test::isEvent("advertise"))) << late.errors();
    late.subscribe("/tf");
    const auto again = late.waitFor(tavi_test::isEvent("transforms"));
    ASSERT_TRUE(again) << late.errors();
    expectMountTransforms((*again)["transforms"]);
    agent.close();
    late.close();
    serve.signal(SIGINT);
    EXPECT_EQ(serve.wait(10s), 0) << serve.err();
  }

  // Recorded: the same topics, frames and transforms, and every revolution.
  const std::string file = (dir.path() / "robot.mcap").string();
  const tavi_test::CliRun run = tavi_test::runCli(
      {"record", "--manager", manager, file, "--frequency", "30", "--duration", "2"});
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
  EXPECT_EQ(run.err.find("unknown key"), std::string::npos) << run.err;
  EXPECT_NE(run.out.find("recorded "), std::string::npos) << run.out;
  const RecordedRobot recorded = readRecording(file, simulators);
  EXPECT_EQ(recorded.channel_of_topic.size(), 3u);
  EXPECT_EQ(recorded.channel_of_topic.count("/tf"), 1u);
  EXPECT_EQ(recorded.transform_messages, 1u);
  expectMountTransforms(recorded.transforms);
  for (size_t i = 0; i < robot().size(); ++i) {
    EXPECT_GE(recorded.frames[i].size(), 20u) << robot()[i].name;
    EXPECT_EQ(gapsIn(recorded.frames[i]), 0u) << robot()[i].name;
  }
}

TEST(RobotLidars, ALidarThatLeavesAndReturnsDuringARecordingIsInItBeforeAndAfter) {
  TAVI_REQUIRE_MCAP_READER();
  RobotSimulators simulators;
  TempFolder dir;
  const std::string manager = simulators.managerFile(dir.path());
  const std::string file = (dir.path() / "robot.mcap").string();
  tavi_test::CliProcess record({"record", "--manager", manager, file, "--frequency", "30"});

  ASSERT_TRUE(tavi_test::waitUntil([&] { return simulators.sentCount(1) >= 15; }, 10s))
      << record.out() << record.err();
  simulators.stop(1);
  const size_t front_before = simulators.sentCount(0);
  ASSERT_TRUE(
      tavi_test::waitUntil([&] { return simulators.sentCount(0) >= front_before + 30; }, 10s));
  const size_t rear_before = simulators.sentCount(1);
  simulators.restart(1);
  ASSERT_TRUE(
      tavi_test::waitUntil([&] { return simulators.sentCount(1) >= rear_before + 15; }, 20s))
      << "the rear lidar did not stream again: " << record.err();
  record.signal(SIGINT);
  ASSERT_EQ(record.wait(15s), 0) << record.out() << record.err();

  const RecordedRobot recorded = readRecording(file, simulators);
  expectMountTransforms(recorded.transforms);
  EXPECT_GE(recorded.frames[0].size(), 45u);
  EXPECT_EQ(gapsIn(recorded.frames[0]), 0u) << "the lidar that stayed lost revolutions";
  // The one that left: revolutions from before it left and after it came
  // back, one gap between them at most... and a restarted simulator counts
  // its frame ids from the start again, so there may be one jump.
  EXPECT_GE(recorded.frames[1].size(), 25u);
  EXPECT_LE(gapsIn(recorded.frames[1]), 1u);
}

}  // namespace
