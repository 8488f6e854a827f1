// Two hosts: two network namespaces made by the test and joined by a
// virtual Ethernet pair. Four simulated lidars, their manager and the
// publisher in one; an independent subscriber (another process) in the
// other. Nothing else is attached to that pair, so no packet leaves the
// machine.

#include <dds/dds.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <tavi_lidar/dds_publisher.h>
#include <tavi_lidar/device_manager.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "dds/child_process.h"
#include "dds/dds_test_network.h"
#include "support/sim_device.h"

namespace tavi_lidar {
namespace {

using namespace std::chrono_literals;

bool run(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// Namespaces "<a>" and "<b>" with 10.213.0.1/24 on veth "<a>" in the one and
// 10.213.0.2/24 on its peer in the other, loopback up in both.
class NamespacePair {
 public:
  NamespacePair() {
    const std::string id = std::to_string(::getpid() % 100000);
    a_ = "tvdA" + id;
    b_ = "tvdB" + id;
    const char* steps[] = {"ip netns add A",
                           "ip netns add B",
                           "ip link add A type veth peer name B",
                           "ip link set A netns A",
                           "ip link set B netns B",
                           "ip -n A addr add 10.213.0.1/24 dev A",
                           "ip -n B addr add 10.213.0.2/24 dev B",
                           "ip -n A link set lo up",
                           "ip -n B link set lo up",
                           "ip -n A link set A up multicast on",
                           "ip -n B link set B up multicast on",
                           "ip -n A route add 224.0.0.0/4 dev A",
                           "ip -n B route add 224.0.0.0/4 dev B"};
    for (const char* step : steps) {
      std::string command;
      for (const char* c = step; *c != '\0'; ++c) {
        command += *c == 'A' ? a_ : *c == 'B' ? b_ : std::string(1, *c);
      }
      if (!run(command)) {
        error_ = "cannot set up network namespaces (" + command + "); needs root and iproute2";
        return;
      }
    }
  }
  ~NamespacePair() {
    run("ip netns del " + a_);
    run("ip netns del " + b_);
  }
  NamespacePair(const NamespacePair&) = delete;
  NamespacePair& operator=(const NamespacePair&) = delete;

  const std::string& error() const { return error_; }
  const std::string& a() const { return a_; }
  const std::string& b() const { return b_; }

 private:
  std::string a_;
  std::string b_;
  std::string error_;
};

// Moves the calling thread into the named namespace.
bool enterNamespace(const std::string& name) {
  const int fd = ::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return false;
  }
  const bool entered = ::setns(fd, CLONE_NEWNET) == 0;
  ::close(fd);
  return entered;
}

struct Mount {
  double x, y, z, yaw;
};

TEST(DdsTwoHosts, FourLidarsAndTheirFrameTreeReachTheOtherHost) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "network namespaces need root";
  }
  NamespacePair namespaces;
  if (!namespaces.error().empty()) {
    GTEST_SKIP() << namespaces.error();
  }
  // A domain no other test of this process has made in the root namespace.
  const int domain = 220 + tavi_test::testDomain() % 12;
  const Mount mounts[4] = {{0.3, 0.0, 0.2, 0.0},
                           {0.0, 0.25, 0.2, 1.5707963267948966},
                           {-0.3, 0.0, 0.2, 3.141592653589793},
                           {0.0, -0.25, 0.2, -1.5707963267948966}};
  std::vector<std::string> topics;
  for (int i = 1; i <= 4; ++i) {
    // Device names with a hyphen, which ROS names do not allow.
    topics.push_back("rt/lidar_" + std::to_string(i) + "/scan");
  }

  // The subscriber on host B, told to use its end of the pair.
  std::vector<std::string> argv = {"ip",
                                   "netns",
                                   "exec",
                                   namespaces.b(),
                                   TAVI_DDS_TEST_SUBSCRIBER,
                                   "--domain",
                                   std::to_string(domain),
                                   "--duration-ms",
                                   "20000",
                                   "--count",
                                   "5",
                                   "--tf"};
  for (const std::string& topic : topics) {
    argv.push_back("--scan");
    argv.push_back(topic);
  }
  tavi_test::ChildProcess subscriber(
      argv, {"CYCLONEDDS_URI=" + tavi_test::interfaceDdsConfig(namespaces.b())});
  ASSERT_TRUE(subscriber.started());
  std::string line;
  ASSERT_TRUE(subscriber.readLine(line, 10s));
  ASSERT_EQ(line, "ready");

  // Host A: simulators, manager and publishers on a thread inside it.
  std::string host_a_error;
  std::string output;
  std::thread host_a([&] {
    if (!enterNamespace(namespaces.a())) {
      host_a_error = "cannot enter the namespace";
      return;
    }
    // The domain made here with its own configuration (the process may have
    // read CYCLONEDDS_URI for earlier tests); the publishers' participants
    // join it.
    const dds_entity_t dds_domain = dds_create_domain(
        static_cast<dds_domainid_t>(domain), tavi_test::interfaceDdsConfig(namespaces.a()).c_str());
    if (dds_domain < 0) {
      host_a_error = "cannot create the DDS domain";
      return;
    }
    std::vector<std::unique_ptr<tavi_lidar_sim::LidarSimulator>> simulators;
    std::ostringstream file_text;
    file_text.precision(17);
    file_text << "[logging]\nlog_to_file = false\n";
    for (int i = 0; i < 4; ++i) {
      simulators.push_back(tavi_test::startSimulator());
      const std::string key = "lidar" + std::to_string(i + 1);
      file_text << "[device." << key << "]\nname = \"lidar-" << i + 1
                << "\"\nmodel = \"single_line\"\n[device." << key
                << ".network]\nip = \"127.0.0.1\"\nport = " << simulators.back()->port()
                << "\n[device." << key << ".mount]\nx = " << mounts[i].x << "\ny = " << mounts[i].y
                << "\nz = " << mounts[i].z << "\nyaw = " << mounts[i].yaw << "\n";
    }
    const std::string path =
        ::testing::TempDir() + "dds_four_" + std::to_string(::getpid()) + ".toml";
    std::ofstream(path) << file_text.str();
    {
      DeviceManager manager(path);
      std::vector<std::unique_ptr<DdsPublisher>> publishers;
      for (const auto& device : manager.getDevices()) {
        DdsPublisherOptions options;
        options.topic = "/" + ddsRosName(device->getName()) + "/scan";
        options.domain = domain;
        publishers.push_back(std::make_unique<DdsPublisher>(device, options));
        publishers.back()->start();
      }
      DdsStaticTransforms transforms(ddsMountTransforms(path), domain);
      manager.start();
      output = subscriber.finish(25s);
      manager.stop();
    }
    std::remove(path.c_str());
    dds_delete(dds_domain);
  });
  host_a.join();
  ASSERT_EQ(host_a_error, "");

  std::map<std::string, std::vector<std::string>> lines;
  std::istringstream text(output);
  while (std::getline(text, line)) {
    std::istringstream words(line);
    std::string kind;
    std::string key;
    words >> kind >> key;
    if (kind == "tf") {
      words >> key;  // the child frame
    }
    std::vector<std::string> rest;
    for (std::string word; words >> word;) {
      rest.push_back(word);
    }
    lines[kind + " " + key] = rest;
  }
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(topics[static_cast<size_t>(i)]);
    const auto& scan = lines["scan " + topics[static_cast<size_t>(i)]];
    ASSERT_EQ(scan.size(), 3u) << output;
    EXPECT_GE(std::stoi(scan[0]), 5) << output;
    EXPECT_EQ(scan[1], "3600");
    EXPECT_EQ(scan[2], "1");  // stamps increasing
    const auto& tf = lines["tf lidar-" + std::to_string(i + 1)];
    ASSERT_EQ(tf.size(), 7u) << output;
    EXPECT_NEAR(std::stod(tf[0]), mounts[i].x, 1e-6);
    EXPECT_NEAR(std::stod(tf[1]), mounts[i].y, 1e-6);
    EXPECT_NEAR(std::stod(tf[2]), mounts[i].z, 1e-6);
    EXPECT_NEAR(std::stod(tf[5]), std::sin(mounts[i].yaw / 2), 1e-6);  // qz
    EXPECT_NEAR(std::stod(tf[6]), std::cos(mounts[i].yaw / 2), 1e-6);  // qw
  }
}

}  // namespace
}  // namespace tavi_lidar
