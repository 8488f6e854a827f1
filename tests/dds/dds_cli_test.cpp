// tavi-lidar publish and listen against each other, on loopback only.

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cmath>
#include <fstream>
#include <iomanip>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "dds/child_process.h"
#include "dds/dds_test_network.h"
#include "support/sim_device.h"

namespace {

using namespace std::chrono_literals;

// Runs two publisher and listener pairs side by side. The matching pair must deliver points and
// exit 0. In the mismatched pair the listener must exit 1 and name the option that would fix it,
// rather than just report silence.
TEST(DdsCli, ListenReceivesFromPublishOrExplainsTheQosMismatch) {
  struct Case {
    const char* name;
    const char* publisher_qos;
    const char* listener_qos;
    const char* expected;  // in the listener's output
    int listener_status;   // 1: nothing arrived
  } const cases[] = {
      {"reliable to reliable", "reliable", "reliable", "points  gaps 0  publishers 1", 0},
      {"best-effort to reliable", "best-effort", "reliable",
       "offers best-effort only, and a reliable reader never matches a best-effort writer (DDS "
       "rule): listen with --qos best-effort",
       1},
  };
  const std::string domain = std::to_string(tavi_test::testDomain());
  const std::vector<std::string> environment = {"CYCLONEDDS_URI=" + tavi_test::loopbackDdsConfig()};
  // Both cases at once, each with its own lidar and topic.
  std::vector<std::unique_ptr<tavi_lidar_sim::LidarSimulator>> simulators;
  // Locals are destroyed in reverse order, so on an early exit the listeners and publishers are
  // killed and reaped before the simulators they depend on go away.
  std::vector<std::unique_ptr<tavi_test::ChildProcess>> publishers;
  std::vector<std::unique_ptr<tavi_test::ChildProcess>> listeners;
  for (size_t i = 0; i < std::size(cases); ++i) {
    const std::string topic = "/cli" + std::to_string(i) + "/scan";
    simulators.push_back(tavi_test::startSimulator());
    // The listener is started first and runs 2.5 s against the publisher's 3 s, so the publisher
    // is normally still up when the listener's time ends.
    listeners.push_back(std::make_unique<tavi_test::ChildProcess>(
        std::vector<std::string>{TAVI_LIDAR_CLI_PATH, "listen", "--topic", topic, "--qos",
                                 cases[i].listener_qos, "--domain", domain, "--duration", "2.5"},
        environment));
    publishers.push_back(std::make_unique<tavi_test::ChildProcess>(
        std::vector<std::string>{TAVI_LIDAR_CLI_PATH, "publish", "--ip", "127.0.0.1", "--port",
                                 std::to_string(simulators.back()->port()), "--topic", topic,
                                 "--qos", cases[i].publisher_qos, "--domain", domain, "--duration",
                                 "3", "--stamp", "lidar"},
        environment));
  }
  // The children run concurrently, so these waits overlap and do not add up. A child that hangs is
  // killed after 20 s and yields status -1, which fails the status check instead of blocking the
  // test.
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    int status = -1;
    const std::string listened = listeners[i]->finish(20s, &status);
    EXPECT_EQ(status, cases[i].listener_status) << listened;
    EXPECT_NE(listened.find(cases[i].expected), std::string::npos) << listened;
    const std::string published = publishers[i]->finish(20s, &status);
    // The publisher must exit 0 in the mismatched case too: a reader that does not match is no
    // failure on its side.
    EXPECT_EQ(status, 0) << published;
    EXPECT_NE(published.find("publishing rt/cli" + std::to_string(i) + "/scan on domain " + domain +
                             " (" + cases[i].publisher_qos + ")"),
              std::string::npos)
        << published;
  }
}

// Only the left device has a mount table, so exactly one pose is expected for two lidars. The name
// left-lidar becomes left_lidar in the topic, where a hyphen is not allowed, but stays as written
// in the transform's child frame.
TEST(DdsCli, PublishAManagerFileWithItsMountingPoses) {
  const std::string domain = std::to_string(tavi_test::testDomain());
  const std::vector<std::string> environment = {"CYCLONEDDS_URI=" + tavi_test::loopbackDdsConfig()};
  auto left = tavi_test::startSimulator();
  auto right = tavi_test::startSimulator();
  const std::string path =
      ::testing::TempDir() + "dds_cli_manager_" + std::to_string(::getpid()) + ".toml";
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before the publisher is started to read it.
  std::ofstream(path) << "[logging]\nlog_to_file = false\n"
                      << "[device.left]\nname = \"left-lidar\"\nmodel = \"single_line\"\n"
                      << "[device.left.network]\nip = \"127.0.0.1\"\nport = " << left->port()
                      << "\n[device.left.mount]\ny = 0.5\n"
                      << "[device.right]\nname = \"right\"\nmodel = \"single_line\"\n"
                      << "[device.right.network]\nip = \"127.0.0.1\"\nport = " << right->port()
                      << "\n";
  tavi_test::ChildProcess subscriber(
      {TAVI_DDS_TEST_SUBSCRIBER, "--domain", domain, "--duration-ms", "15000", "--count", "3",
       "--tf", "--scan", "rt/left_lidar/scan", "--scan", "rt/right/scan"},
      environment);
  std::string line;
  // Waiting for the subscriber's first line shows that it is running before any publisher exists.
  // The line is consumed here, so it is not part of what finish returns later.
  ASSERT_TRUE(subscriber.readLine(line, 10s));
  tavi_test::ChildProcess publisher({TAVI_LIDAR_CLI_PATH, "publish", "--manager", path, "--domain",
                                     domain, "--base-frame", "robot", "--duration", "3"},
                                    environment);
  // The 20 s wait is longer than the 15000 ms given to the subscriber, so one that misses its
  // scans has time to end by itself and leave its output for the failure message.
  const std::string received = subscriber.finish(20s);
  int status = -1;
  const std::string published = publisher.finish(20s, &status);
  std::remove(path.c_str());
  EXPECT_EQ(status, 0) << published;
  EXPECT_NE(published.find("publishing 1 mounting poses on rt/tf_static (parent robot)"),
            std::string::npos)
      << published;
  // The numbers are x y z, then the quaternion x y z w. The file sets y = 0.5 alone, so the other
  // offsets must come out as 0 and the rotation as the identity, 0 0 0 1.
  EXPECT_NE(received.find("tf robot left-lidar 0.000000 0.500000 0.000000 0.000000 0.000000 "
                          "0.000000 1.000000"),
            std::string::npos)
      << received;
  for (const char* topic : {"rt/left_lidar/scan", "rt/right/scan"}) {
    std::istringstream lines(received);
    bool found = false;
    while (std::getline(lines, line)) {
      std::istringstream words(line);
      std::string kind, name;
      size_t count = 0;
      words >> kind >> name >> count;
      // Lines of another kind may lack a number in third place; count then stays 0 and the line
      // cannot match.
      found = found || (kind == "scan" && name == topic && count >= 3);
    }
    EXPECT_TRUE(found) << topic << "\n" << received;
  }
}

// The CLI with its standard error in the output.
std::vector<std::string> withErrors(std::vector<std::string> arguments) {
  // With sh -c, the first argument after the script becomes $0 and the rest "$@", so {cli,
  // publish, ...} runs as cli publish ... with both streams in one pipe. The exec replaces the
  // shell, so the child's pid, signals and exit status are those of the CLI itself.
  arguments.insert(arguments.begin(), {"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&1"});
  return arguments;
}

// The rotation matrix of turning by roll about x, then pitch about y, then
// yaw about z (all about the fixed axes): Rz * Ry * Rx.
std::array<double, 9> fixedAxesRotation(double roll, double pitch, double yaw) {
  // The nine elements are in row order. For roll = pitch = 0 and yaw = pi/2, cy is 0 and sy is 1,
  // giving the rows (0, -1, 0), (1, 0, 0), (0, 0, 1): the x axis turns onto y.
  const double cr = std::cos(roll), sr = std::sin(roll);
  const double cp = std::cos(pitch), sp = std::sin(pitch);
  const double cy = std::cos(yaw), sy = std::sin(yaw);
  return {cy * cp,
          cy * sp * sr - sy * cr,
          cy * sp * cr + sy * sr,
          sy * cp,
          sy * sp * sr + cy * cr,
          sy * sp * cr - cy * sr,
          -sp,
          cp * sr,
          cp * cr};
}

// The rotation matrix of a unit quaternion.
std::array<double, 9> quaternionRotation(double x, double y, double z, double w) {
  // Row order as in fixedAxesRotation, so the two can be compared element by element. Each term is
  // a product of two components, so q and -q give the same matrix. The formula holds for unit
  // length only; the caller checks that first.
  return {1 - 2 * (y * y + z * z), 2 * (x * y - z * w),     2 * (x * z + y * w),
          2 * (x * y + z * w),     1 - 2 * (x * x + z * z), 2 * (y * z - x * w),
          2 * (x * z - y * w),     2 * (y * z + x * w),     1 - 2 * (x * x + y * y)};
}

TEST(DdsCli, TwoLidarsOfAManagerFileAreNamedAndPlacedAsEveryConnectorNamesThem) {
  const std::string domain = std::to_string(tavi_test::testDomain());
  const std::vector<std::string> environment = {"CYCLONEDDS_URI=" + tavi_test::loopbackDdsConfig()};
  struct Lidar {
    std::string key;
    std::string name;
    std::string frame_id_entry;  // the entry's frame_id; empty: none
    double x, y, z, roll, pitch, yaw;
    std::string scan_topic;  // what the subscriber reads
    std::string frame_id;    // what its scans and its transform must say
  };
  // The front lidar has no frame_id entry, so its frame falls back to its name. The rear one has a
  // key, a name and a frame_id that all differ, which shows that the topic comes from the name and
  // the frame from the entry. Its three angles are all non-zero, in radians, so a wrong order of
  // rotations would show; the front one's yaw alone could not reveal it.
  const std::vector<Lidar> lidars = {
      {"front", "front", "", 0.8, 0.0, 0.2, 0.0, 0.0, 1.5707963267948966, "rt/front/scan", "front"},
      {"rear", "rear-left", "rear_left_lidar", -0.7, 0.4, 0.1, 0.05, -0.1, 3.0, "rt/rear_left/scan",
       "rear_left_lidar"},
  };
  std::vector<std::unique_ptr<tavi_lidar_sim::LidarSimulator>> simulators;
  const std::string path =
      ::testing::TempDir() + "dds_cli_robot_" + std::to_string(::getpid()) + ".toml";
  {
    // The inner block closes the file, and so flushes it, before the publisher reads it.
    std::ofstream file(path);
    file << "[logging]\nlog_to_file = false\n";
    for (const Lidar& lidar : lidars) {
      simulators.push_back(tavi_test::startSimulator());
      file << "[device." << lidar.key << "]\nname = \"" << lidar.name
           << "\"\nmodel = \"single_line\"\n";
      // This must come before the network header below: in TOML a key belongs to the table header
      // last written.
      if (!lidar.frame_id_entry.empty()) {
        file << "frame_id = \"" << lidar.frame_id_entry << "\"\n";
      }
      // Seventeen significant digits carry a double through text unchanged; the default six would
      // write the front yaw as 1.5708. Whole values such as 0.0 and 3.0 come out as 0 and 3, so
      // the loader must take integers for these keys too.
      file << "[device." << lidar.key
           << ".network]\nip = \"127.0.0.1\"\nport = " << simulators.back()->port() << "\n[device."
           << lidar.key << ".mount]\n"
           << std::setprecision(17) << "x = " << lidar.x << "\ny = " << lidar.y
           << "\nz = " << lidar.z << "\nroll = " << lidar.roll << "\npitch = " << lidar.pitch
           << "\nyaw = " << lidar.yaw << "\n";
    }
  }
  tavi_test::ChildProcess subscriber(
      {TAVI_DDS_TEST_SUBSCRIBER, "--domain", domain, "--duration-ms", "15000", "--count", "3",
       "--tf", "--scan", lidars[0].scan_topic, "--scan", lidars[1].scan_topic},
      environment);
  std::string line;
  ASSERT_TRUE(subscriber.readLine(line, 10s));
  // Standard error is merged in because the search for "unknown key" below would otherwise pass
  // without having seen the warnings.
  tavi_test::ChildProcess publisher(withErrors({TAVI_LIDAR_CLI_PATH, "publish", "--manager", path,
                                                "--domain", domain, "--duration", "3"}),
                                    environment);
  const std::string received = subscriber.finish(20s);
  int status = -1;
  const std::string published = publisher.finish(20s, &status);
  std::remove(path.c_str());
  EXPECT_EQ(status, 0) << published;
  EXPECT_EQ(published.find("unknown key"), std::string::npos) << published;
  EXPECT_NE(published.find("publishing 2 mounting poses on rt/tf_static (parent base_link)"),
            std::string::npos)
      << published;

  // "scan TOPIC N POINTS 1", "frames TOPIC FRAME..." and
  // "tf PARENT CHILD X Y Z QX QY QZ QW" lines, by kind and key.
  std::map<std::string, std::vector<std::string>> lines;
  std::istringstream text(received);
  while (std::getline(text, line)) {
    std::istringstream words(line);
    std::string kind, key;
    words >> kind >> key;
    // A transform is identified by parent and child together, so its key takes two words, as in
    // "tf base_link front". With the parent alone, both lidars would share one entry.
    if (kind == "tf") {
      std::string child;
      words >> child;
      key += " " + child;
    }
    std::vector<std::string> rest;
    for (std::string word; words >> word;) {
      rest.push_back(word);
    }
    lines[kind + " " + key] = rest;
  }
  // Counted before the loop below, whose operator[] inserts an empty entry for a missing key and
  // would raise the count. Comparing with the number of lidars also catches extra transforms.
  size_t transforms = 0;
  for (const auto& [key, rest] : lines) {
    transforms += key.rfind("tf ", 0) == 0 ? 1U : 0U;
  }
  EXPECT_EQ(transforms, lidars.size()) << received;
  for (const Lidar& lidar : lidars) {
    SCOPED_TRACE(lidar.name);
    const auto& scan = lines["scan " + lidar.scan_topic];
    // A missing line shows up here as an empty vector, and the assertion stops the test before the
    // elements are indexed.
    ASSERT_EQ(scan.size(), 3U) << received;
    EXPECT_GE(std::stoi(scan[0]), 3) << received;
    // Every scan of the lidar in its own frame.
    EXPECT_EQ(lines["frames " + lidar.scan_topic], std::vector<std::string>{lidar.frame_id})
        << received;
    const auto& tf = lines["tf base_link " + lidar.frame_id];
    ASSERT_EQ(tf.size(), 7U) << received;
    // The tolerances allow for text with six decimals: rounding costs up to 5e-7 a component,
    // within 1e-6. The matrix elements double and add products of such components, so they get
    // 1e-5.
    EXPECT_NEAR(std::stod(tf[0]), lidar.x, 1e-6);
    EXPECT_NEAR(std::stod(tf[1]), lidar.y, 1e-6);
    EXPECT_NEAR(std::stod(tf[2]), lidar.z, 1e-6);
    const double qx = std::stod(tf[3]), qy = std::stod(tf[4]), qz = std::stod(tf[5]),
                 qw = std::stod(tf[6]);
    EXPECT_NEAR(qx * qx + qy * qy + qz * qz + qw * qw, 1.0, 1e-5);
    // Rotations are compared as matrices because a quaternion and its negative are the same
    // rotation, and either sign is a correct answer.
    const auto expected = fixedAxesRotation(lidar.roll, lidar.pitch, lidar.yaw);
    const auto actual = quaternionRotation(qx, qy, qz, qw);
    for (size_t i = 0; i < expected.size(); ++i) {
      EXPECT_NEAR(actual[i], expected[i], 1e-5) << "matrix element " << i;
    }
  }
}

// The names differ in the file, but "front left" and "front-left" both become front_left, so both
// lidars would publish on one topic. The run must end with status 1 before either topic is
// announced, and the message must show both names and the shared topic.
TEST(DdsCli, TwoDevicesWhoseRosNamesCollideAreRefusedNamingBoth) {
  const std::string domain = std::to_string(tavi_test::testDomain());
  const std::vector<std::string> environment = {"CYCLONEDDS_URI=" + tavi_test::loopbackDdsConfig()};
  auto first = tavi_test::startSimulator();
  auto second = tavi_test::startSimulator();
  const std::string path =
      ::testing::TempDir() + "dds_cli_collision_" + std::to_string(::getpid()) + ".toml";
  std::ofstream(path) << "[logging]\nlog_to_file = false\n"
                      << "[device.a]\nname = \"front left\"\nmodel = \"single_line\"\n"
                      << "[device.a.network]\nip = \"127.0.0.1\"\nport = " << first->port()
                      << "\n[device.b]\nname = \"front-left\"\nmodel = \"single_line\"\n"
                      << "[device.b.network]\nip = \"127.0.0.1\"\nport = " << second->port()
                      << "\n";
  tavi_test::ChildProcess publisher(withErrors({TAVI_LIDAR_CLI_PATH, "publish", "--manager", path,
                                                "--domain", domain, "--duration", "2"}),
                                    environment);
  int status = -1;
  const std::string output = publisher.finish(20s, &status);
  std::remove(path.c_str());
  EXPECT_EQ(status, 1) << output;
  for (const char* expected : {"'front left'", "'front-left'", "rt/front_left/scan"}) {
    EXPECT_NE(output.find(expected), std::string::npos) << expected << "\n" << output;
  }
  EXPECT_EQ(output.find("publishing rt/"), std::string::npos) << output;
}

TEST(DdsCli, AMistypedRosDomainIdIsAUsageErrorNotDomainZero) {
  // A running lidar is provided so that publish has no other reason to fail than the domain.
  auto simulator = tavi_test::startSimulator();
  const std::string port = std::to_string(simulator->port());
  struct Case {
    const char* domain;
    // A lenient parser would read "5 " and " 5" as 5, and "0x10" and "abc" as 0. 300 is a clean
    // number but too large: the standard DDS port mapping, 7400 + 250 * domain, gives 82400, above
    // 65535.
    const char* command;
  } const cases[] = {{"5 ", "publish"}, {"0x10", "publish"}, {"300", "publish"},
                     {"-1", "publish"}, {" 5", "listen"},    {"abc", "listen"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " with ROS_DOMAIN_ID='" + c.domain + "'");
    const std::vector<std::string> environment = {
        "CYCLONEDDS_URI=" + tavi_test::loopbackDdsConfig(),
        std::string("ROS_DOMAIN_ID=") + c.domain};
    // No --domain is passed, so the environment variable decides the domain.
    const std::vector<std::string> arguments =
        std::string(c.command) == "publish"
            ? std::vector<std::string>{TAVI_LIDAR_CLI_PATH, "publish", "--ip",
                                       "127.0.0.1",         "--port",  port,
                                       "--duration",        "1"}
            : std::vector<std::string>{TAVI_LIDAR_CLI_PATH, "listen", "--topic", "/scan",
                                       "--duration",        "1"};
    tavi_test::ChildProcess cli(withErrors(arguments), environment);
    int status = -1;
    const std::string output = cli.finish(20s, &status);
    // Status 2 marks a usage error, as opposed to the 1 of a refused configuration or a listener
    // that received nothing.
    EXPECT_EQ(status, 2) << output;
    EXPECT_NE(output.find(std::string("ROS_DOMAIN_ID='") + c.domain + "' is not a DDS domain"),
              std::string::npos)
        << output;
    // Guards against a quiet fallback, where the text is reported as wrong but the command still
    // runs on domain 0.
    EXPECT_EQ(output.find("on domain 0"), std::string::npos) << output;
  }
}

}  // namespace
