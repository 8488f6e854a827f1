// Arrivals and departures reported by a manager, over real multicast inside
// a network namespace made by the test (skipped where namespaces are
// unavailable). The simulator answers discovery queries from 127.0.0.1
// inside the namespace; nothing can leave it.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <tavi_lidar/device_manager.h>
#include <unistd.h>

#include <thread>

#include "detail/device_manager/sighting_tracker.h"
#include "device_manager/manager_test_support.h"
#include "discovery/mdns_message.h"
#include "support/event_recorder.h"
#include "support/log_capture.h"
#include "support/network_namespace.h"
#include "support/sim_device.h"

namespace tavi_lidar {
namespace {

using namespace std::chrono_literals;
using tavi_test::AddressPortRecorder;
using tavi_test::DeviceManagerTest;

std::unique_ptr<tavi_lidar_sim::LidarSimulator> answeringSimulator() {
  tavi_lidar_sim::SimulatorConfig config;
  config.mdns = true;
  config.pacing = tavi_lidar_sim::Pacing::kManual;
  return tavi_test::startSimulator(config);
}

bool answersAtLeast(const tavi_lidar_sim::LidarSimulator& simulator, uint64_t count) {
  return simulator.waitFor([count](const auto& c) { return c.mdns_answers >= count; }, 10s);
}

// Discovery asks once a second: two seconds leave a missed answer's room
// before a lidar that still answers would count as gone.
constexpr auto kDeparturePeriod = 2000ms;

constexpr const char* kNoNamespace =
    "cannot make a network namespace, so discovery is not exercised: ";

TEST_F(DeviceManagerTest, ReportsALidarOnceThenItsDepartureThenItsReturn) {
  AddressPortRecorder connected;
  AddressPortRecorder disconnected;
  uint16_t first_port = 0;
  uint16_t second_port = 0;
  size_t connected_after_answers = 0;
  std::chrono::steady_clock::time_point silenced;
  size_t disconnected_lines = 0;
  size_t erase_lines = 0;
  std::string out;
  const std::string skip = tavi_test::runInNetworkNamespace([&] {
    // The capture outlives the manager, whose checker logs until it is joined.
    tavi_test::LogCapture log;
    DeviceManager manager;
    manager.setDeparturePeriod(kDeparturePeriod);
    auto simulator = answeringSimulator();
    first_port = simulator->port();
    testing::internal::CaptureStdout();
    manager.setOnDeviceChangedCallback(connected.callback(), disconnected.callback());
    if (connected.waitFor(1) && answersAtLeast(*simulator, 3)) {
      connected_after_answers = connected.size();
    }
    silenced = std::chrono::steady_clock::now();
    simulator.reset();
    disconnected.waitFor(1);
    // The last line of a departure, logged after the callback returned.
    log.waitFor("erase device 127.0.0.1 from discovered_devices_");
    const std::string line = "Device 127.0.0.1:" + std::to_string(first_port) + " disconnected";
    disconnected_lines = log.count(spdlog::level::info, line);
    erase_lines = log.count(spdlog::level::info, "erase device 127.0.0.1 from discovered_devices_");

    simulator = answeringSimulator();
    second_port = simulator->port();
    connected.waitFor(2);
    out = testing::internal::GetCapturedStdout();
  });
  if (!skip.empty()) {
    GTEST_SKIP() << kNoNamespace << skip;
  }
  EXPECT_EQ(connected_after_answers, 1u) << "one arrival however many answers follow";
  const auto arrivals = connected.reports();
  ASSERT_EQ(arrivals.size(), 2u);
  EXPECT_EQ(arrivals[0].ip, "127.0.0.1");
  EXPECT_EQ(arrivals[0].port, first_port);
  EXPECT_EQ(arrivals[1].ip, "127.0.0.1");
  EXPECT_EQ(arrivals[1].port, second_port);

  const auto departures = disconnected.reports();
  ASSERT_EQ(departures.size(), 1u);
  EXPECT_EQ(departures[0].ip, "127.0.0.1");
  EXPECT_EQ(departures[0].port, first_port);
  // The latest answer came at most a query period before the silence, and a
  // lidar counts as gone the departure period after it.
  EXPECT_GE(departures[0].at - silenced, kDeparturePeriod - 1s);
  EXPECT_LT(departures[0].at, arrivals[1].at);
  EXPECT_EQ(disconnected_lines, 1u);
  EXPECT_EQ(erase_lines, 1u);
  EXPECT_NE(out.find("erase device 127.0.0.1\n"), std::string::npos);
}

TEST_F(DeviceManagerTest, WithoutAnArrivalCallbackNothingIsReported) {
  AddressPortRecorder connected;
  AddressPortRecorder disconnected;
  bool answered = false;
  size_t departures_while_untracked = 0;
  const std::string skip = tavi_test::runInNetworkNamespace([&] {
    DeviceManager manager;
    manager.setDeparturePeriod(DeviceManager::kMinDeparturePeriod);
    auto simulator = answeringSimulator();
    manager.setOnDeviceChangedCallback({}, disconnected.callback());
    answered = answersAtLeast(*simulator, 2);
    simulator.reset();
    // A sleep: what is checked is that no departure comes, and nothing marks
    // that. The window is the departure period and two of the checker's
    // looks (three per period) beyond it.
    std::this_thread::sleep_for(DeviceManager::kMinDeparturePeriod * 5 / 3 + 100ms);
    departures_while_untracked = disconnected.size();

    // Replacing the callbacks while the checker runs: the new arrival
    // callback takes over.
    simulator = answeringSimulator();
    manager.setOnDeviceChangedCallback(connected.callback(), disconnected.callback());
    connected.waitFor(1);
  });
  if (!skip.empty()) {
    GTEST_SKIP() << kNoNamespace << skip;
  }
  EXPECT_TRUE(answered);
  EXPECT_EQ(departures_while_untracked, 0u);
  EXPECT_EQ(connected.size(), 1u);
}

// Sends a lidar answer to the discovery port on 127.0.0.1 from `source`, an
// address of the namespace's loopback network. False when it could not.
bool answerFrom(const std::string& source, const std::vector<uint8_t>& answer) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return false;
  }
  sockaddr_in local{};
  local.sin_family = AF_INET;
  inet_pton(AF_INET, source.c_str(), &local.sin_addr);
  sockaddr_in discovery{};
  discovery.sin_family = AF_INET;
  discovery.sin_port = htons(5353);
  discovery.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool sent =
      ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) == 0 &&
      ::sendto(fd, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&discovery),
               sizeof(discovery)) == static_cast<ssize_t>(answer.size());
  ::close(fd);
  return sent;
}

TEST_F(DeviceManagerTest, PastTheBoundTheLeastRecentlySeenAddressesDepartAtOnce) {
  constexpr size_t kBound = detail::SightingTracker::kMaxSources;
  constexpr size_t kPushedOut = 10;
  const auto answer = tavi_test::DnsMessage()
                          .header(0, 1)
                          .name({"TQ410", "_kivora_udp", "local"})
                          .srv(2368)
                          .bytes();
  AddressPortRecorder connected;
  AddressPortRecorder disconnected;
  bool ready = false;
  size_t sent = 0;
  size_t warnings = 0;
  std::vector<std::string> oldest;
  const std::string skip = tavi_test::runInNetworkNamespace([&] {
    // The capture outlives the manager: the others' departures are still
    // being logged when the test is done.
    tavi_test::LogCapture log;
    DeviceManager manager;
    manager.setOnDeviceChangedCallback(connected.callback(), disconnected.callback());
    // The first answer heard shows that discovery listens; its address is
    // the least recently seen from then on.
    for (int i = 0; i < 100 && !ready; ++i) {
      answerFrom("127.0.0.2", answer);
      ready = connected.waitFor(1, 100ms);
    }
    if (!ready) {
      return;
    }
    oldest.push_back("127.0.0.2");
    // One address each, 127.0.1.0 onwards, paced by the arrivals so that
    // the socket's queue never overflows.
    for (size_t i = 0; i < kBound + kPushedOut - 1; ++i) {
      const std::string source =
          "127.0." + std::to_string(1 + i / 256) + "." + std::to_string(i % 256);
      if (oldest.size() < kPushedOut) {
        oldest.push_back(source);
      }
      if (answerFrom(source, answer)) {
        ++sent;
      }
      if (sent > connected.size() + 64) {
        connected.waitFor(sent - 32, 5s);
      }
    }
    connected.waitFor(sent + 1, 5s);
    disconnected.waitFor(kPushedOut, 5s);
    warnings = log.count(spdlog::level::warn,
                         "discovery tracks at most 4096 addresses: the least recently seen is "
                         "forgotten for each new one");
  });
  if (!skip.empty()) {
    GTEST_SKIP() << kNoNamespace << skip;
  }
  ASSERT_TRUE(ready) << "no answer was heard";
  EXPECT_EQ(sent, kBound + kPushedOut - 1);
  EXPECT_EQ(connected.size(), sent + 1) << "every address arrives";
  EXPECT_EQ(warnings, 1u);
  // Pushed out to make room, they depart at the checker's next look, well
  // before three seconds of silence would make the others go.
  const auto departures = disconnected.reports();
  ASSERT_GE(departures.size(), kPushedOut);
  std::vector<std::string> first;
  for (size_t i = 0; i < kPushedOut; ++i) {
    first.push_back(departures[i].ip);
  }
  EXPECT_EQ(first, oldest);
}

TEST_F(DeviceManagerTest, TwoEmptyCallbacksStartNoDiscovery) {
  // A discovery service joins the group as it starts, on the starting
  // thread, and says so: no line, no service. A manager that does watch
  // shows the line.
  const std::string joined = "Joined multicast group on interface: 127.0.0.1\n";
  std::string without;
  std::string with;
  uint64_t queries = 0;
  const std::string skip = tavi_test::runInNetworkNamespace([&] {
    auto simulator = answeringSimulator();
    DeviceManager manager;
    testing::internal::CaptureStdout();
    manager.setOnDeviceChangedCallback({}, {});
    without = testing::internal::GetCapturedStdout();
    queries = simulator->counters().mdns_queries;
    DeviceManager watching;
    testing::internal::CaptureStdout();
    watching.setOnDeviceChangedCallback([](const std::string&, const unsigned short&) {}, {});
    with = testing::internal::GetCapturedStdout();
  });
  if (!skip.empty()) {
    GTEST_SKIP() << kNoNamespace << skip;
  }
  EXPECT_EQ(without.find(joined), std::string::npos) << without;
  EXPECT_NE(with.find(joined), std::string::npos) << with;
  EXPECT_EQ(queries, 0u);
}

}  // namespace
}  // namespace tavi_lidar
