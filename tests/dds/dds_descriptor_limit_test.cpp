// A process with a fleet's worth of descriptors: the DDS library watches its
// sockets with select(), which aborts the process for a descriptor at or
// above FD_SETSIZE. Its participant made first keeps its sockets low;
// made too late, it is refused with an error that says what to do, and the
// process goes on.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <tavi_lidar/dds_publisher.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "dds/child_process.h"
#include "dds/dds_test_network.h"
#include "dds/ros_subscriber.h"
#include "support/sim_device.h"
#include "support/wait_until.h"

namespace tavi_lidar {
namespace {

using namespace std::chrono_literals;

// Past FD_SETSIZE with room: what some 150 lidars' devices hold.
constexpr int kFilledBelow = 1100;
constexpr const char* kAdvice = "make the DDS publishers, or a DdsParticipant, before the devices";

// Copies of /dev/null in every free descriptor below kFilledBelow, inherited
// by child processes; the destructor closes them.
class DescriptorFill {
 public:
  // False (with `why`) when the soft descriptor limit cannot be raised so far.
  static bool raiseLimit(std::string& why) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
      why = "getrlimit failed";
      return false;
    }
    constexpr rlim_t kWanted = kFilledBelow + 200;
    if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < kWanted) {
      if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < kWanted) {
        why = "the hard descriptor limit is " + std::to_string(limit.rlim_max) + ", below " +
              std::to_string(kWanted);
        return false;
      }
      limit.rlim_cur = kWanted;
      if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
        why = "setrlimit refused";
        return false;
      }
    }
    return true;
  }

  DescriptorFill() {
    const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (null < 0) {
      return;
    }
    for (;;) {
      const int fd = ::dup(null);  // the lowest free one, inheritable
      if (fd < 0) {
        break;
      }
      fds_.push_back(fd);
      if (fd >= kFilledBelow) {
        break;
      }
    }
    ::close(null);
  }
  ~DescriptorFill() {
    for (const int fd : fds_) {
      ::close(fd);
    }
  }
  DescriptorFill(const DescriptorFill&) = delete;
  DescriptorFill& operator=(const DescriptorFill&) = delete;

  bool filled() const { return !fds_.empty() && fds_.back() >= kFilledBelow; }

  // Closes fillers until `count` descriptors below FD_SETSIZE are free in a
  // program started now: free here or closed on its exec.
  void leaveFreeForChild(int count) {
    int free = 0;
    for (int fd = 0; fd < FD_SETSIZE; ++fd) {
      const int flags = ::fcntl(fd, F_GETFD);
      free += (flags < 0 || (flags & FD_CLOEXEC) != 0) ? 1 : 0;
    }
    for (auto it = fds_.begin(); it != fds_.end() && free < count;) {
      if (*it < FD_SETSIZE) {
        ::close(*it);
        it = fds_.erase(it);
        ++free;
      } else {
        ++it;
      }
    }
  }

 private:
  std::vector<int> fds_;
};

TEST(DdsDescriptorLimit, AParticipantMadeFirstPublishesPastTheLimitAndALateOneIsRefused) {
  tavi_test::useLoopbackDds();
  const int domain = tavi_test::testDomain();
  std::string why;
  if (!DescriptorFill::raiseLimit(why)) {
    GTEST_SKIP() << "cannot open " << kFilledBelow << " descriptors: " << why;
  }
  tavi_lidar_sim::SimulatorConfig config;
  config.pacing = tavi_lidar_sim::Pacing::kManual;

  {
    // Made after the fleet's descriptors: refused, and the process lives on.
    auto simulator = tavi_test::startSimulator(config);
    auto device = DeviceFactory::create(tavi_test::simulatorDeviceConfig(*simulator, "late"));
    DescriptorFill fill;
    ASSERT_TRUE(fill.filled());
    DdsPublisherOptions options;
    options.domain = domain;
    for (const bool through_publisher : {true, false}) {
      SCOPED_TRACE(through_publisher ? "DdsPublisher" : "DdsParticipant");
      try {
        if (through_publisher) {
          DdsPublisher publisher(device, options);
        } else {
          DdsParticipant participant(domain);
        }
        ADD_FAILURE() << "made a participant whose sockets are past FD_SETSIZE";
      } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find(kAdvice), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find("DDS: cannot create the participant of domain " +
                                             std::to_string(domain)),
                  std::string::npos)
            << e.what();
      }
    }
  }

  // The participant first; the devices, the publisher and a reader after the
  // fleet's descriptors.
  DdsParticipant participant(domain);
  DescriptorFill fill;
  ASSERT_TRUE(fill.filled());
  auto simulator = tavi_test::startSimulator(config);
  auto device = DeviceFactory::create(tavi_test::simulatorDeviceConfig(*simulator, "early"));
  ASSERT_EQ(device->start(), 0);
  DdsPublisherOptions options;
  options.domain = domain;
  options.topic = "/early/scan";
  DdsPublisher publisher(device, options);
  tavi_test::RosSubscriber subscriber(static_cast<uint32_t>(domain), publisher.scanTopic(),
                                      tavi_test::Kind::kScan, true);
  publisher.start();
  ASSERT_TRUE(tavi_test::waitUntil([&] { return publisher.statistics().matched_readers == 1; }));
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(simulator->emitRevolution());
  }
  EXPECT_TRUE(subscriber.waitFor(3, 10s));
  EXPECT_EQ(subscriber.scans.size(), 3U);
}

#ifdef TAVI_LIDAR_CLI_PATH
// publish --manager in a process whose low descriptors are nearly all taken:
// room for the DDS library's sockets only if its participant comes before
// the devices'. Made after them, it would be refused ("cannot publish").
TEST(DdsDescriptorLimit, PublishAManagerFileWithFewLowDescriptorsLeft) {
  std::string why;
  if (!DescriptorFill::raiseLimit(why)) {
    GTEST_SKIP() << "cannot open " << kFilledBelow << " descriptors: " << why;
  }
  const std::string domain = std::to_string(tavi_test::testDomain());
  const std::vector<std::string> environment = {"CYCLONEDDS_URI=" + tavi_test::loopbackDdsConfig()};
  auto first = tavi_test::startSimulator();
  auto second = tavi_test::startSimulator();
  const std::string path =
      ::testing::TempDir() + "dds_descriptors_manager_" + std::to_string(::getpid()) + ".toml";
  std::ofstream(path) << "[logging]\nlog_to_file = false\n"
                      << "[device.a]\nname = \"fd-a\"\nmodel = \"single_line\"\n"
                      << "[device.a.network]\nip = \"127.0.0.1\"\nport = " << first->port()
                      << "\n[device.b]\nname = \"fd-b\"\nmodel = \"single_line\"\n"
                      << "[device.b.network]\nip = \"127.0.0.1\"\nport = " << second->port()
                      << "\n";
  tavi_test::ChildProcess subscriber(
      {TAVI_DDS_TEST_SUBSCRIBER, "--domain", domain, "--duration-ms", "15000", "--count", "3",
       "--scan", "rt/fd_a/scan", "--scan", "rt/fd_b/scan"},
      environment);
  std::string line;
  ASSERT_TRUE(subscriber.readLine(line, 10s));

  std::string published;
  int status = -1;
  {
    DescriptorFill fill;
    ASSERT_TRUE(fill.filled());
    // The DDS library's own check wants 16 free; two devices take more
    // than the two spare.
    fill.leaveFreeForChild(18);
    tavi_test::ChildProcess publisher(
        {"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&1", TAVI_LIDAR_CLI_PATH, "publish", "--manager",
         path, "--domain", domain, "--duration", "3"},
        environment);
    published = publisher.finish(20s, &status);
  }
  const std::string received = subscriber.finish(20s);
  std::remove(path.c_str());
  EXPECT_EQ(status, 0) << published;
  EXPECT_NE(published.find("publishing rt/fd_a/scan"), std::string::npos) << published;
  EXPECT_NE(received.find("scan rt/fd_a/scan"), std::string::npos) << received;
  EXPECT_NE(received.find("scan rt/fd_b/scan"), std::string::npos) << received;
}
#endif

}  // namespace
}  // namespace tavi_lidar
