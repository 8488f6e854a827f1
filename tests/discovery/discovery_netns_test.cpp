// The discovery service over real multicast, only inside a network namespace
// made by the test (skipped where namespaces are unavailable): the namespace
// has nothing but its loopback interface, so no packet can leave it.

#include <gtest/gtest.h>
#include <tavi_lidar_sim/lidar_simulator.h>

#include <algorithm>

#include "detail/discovery/mdns_discovery_service.h"
#include "discovery/mdns_message.h"
#include "support/event_recorder.h"
#include "support/network_namespace.h"
#include "support/sim_device.h"

namespace tavi_lidar {
namespace {

using namespace std::chrono_literals;

// The lambda only gathers results into these outer variables, and the checks follow once the
// namespace run is over. GTEST_SKIP and the ASSERT macros return from the function they stand in,
// so inside the lambda they would not end the test.
TEST(MdnsDiscoveryInNamespace, ReportsAnsweringLidarsUntilStopped) {
  tavi_test::AddressPortRecorder sightings;
  uint16_t simulator_port = 0;
  bool queried_repeatedly = false;
  size_t at_stop = 0;
  size_t after_stop = 0;
  bool witnessed = false;
  std::string out;
  std::string err;
  const std::string skip = tavi_test::runInNetworkNamespace([&] {
    tavi_lidar_sim::SimulatorConfig config;
    config.mdns = true;
    config.pacing = tavi_lidar_sim::Pacing::kManual;
    auto simulator = tavi_test::startSimulator(config);
    simulator_port = simulator->port();
    // Capturing starts once the simulator is up, so its startup output stays out of both strings.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    {
      // This scope destroys both services before the captured text is fetched, so whatever their
      // destructors print is checked too.
      MDNSDiscoveryService service;
      service.start(sightings.callback());
      sightings.waitFor(2);
      queried_repeatedly =
          simulator->waitFor([](const auto& c) { return c.mdns_queries >= 2; }, 5000ms);
      // An answer from another address, handed over directly: the address
      // is only the text given with the datagram.
      const auto answer = tavi_test::DnsMessage()
                              .header(0, 1)
                              .name({"TQ410", "_kivora_udp", "local"})
                              .srv(2368)
                              .bytes();
      service.parseMDNSResponse(answer.data(), static_cast<int>(answer.size()), "192.168.1.50");
      service.stop();
      // Counted only after stop() has returned, so a report delivered while stopping does not
      // break the later comparison.
      at_stop = sightings.size();
      // A second service hears the simulator's next answers, which the
      // stopped one would have heard too.
      tavi_test::AddressPortRecorder witness;
      // Declared after its recorder and so destroyed before it: the callback's target outlives the
      // service.
      MDNSDiscoveryService second;
      second.start(witness.callback());
      witnessed = witness.waitFor(1);
      second.stop();
      after_stop = sightings.size();
    }
    err = testing::internal::GetCapturedStderr();
    out = testing::internal::GetCapturedStdout();
  });
  if (!skip.empty()) {
    GTEST_SKIP() << "cannot make a network namespace, so discovery is not exercised: " << skip;
  }
  EXPECT_NE(out.find("Joined multicast group on interface: 127.0.0.1\n"), std::string::npos) << out;
  EXPECT_EQ(err, "") << out;
  EXPECT_TRUE(queried_repeatedly) << "a query leaves every second";
  const auto reports = sightings.reports();
  // Fatal, because the next lines index the first report.
  ASSERT_GE(reports.size(), 2u);
  EXPECT_EQ(reports[0].ip, "127.0.0.1");
  EXPECT_EQ(reports[0].port, simulator_port);
  // Searched for rather than indexed: multicast reports may land before or after the handmade one.
  EXPECT_TRUE(std::any_of(reports.begin(), reports.end(),
                          [](const auto& r) { return r.ip == "192.168.1.50" && r.port == 2368; }));
  EXPECT_TRUE(witnessed) << "the simulator went on answering";
  EXPECT_EQ(after_stop, at_stop) << "no callback after stop";
}

}  // namespace
}  // namespace tavi_lidar

namespace tavi_lidar {
namespace {

// Exact equality: loopback must be listed, once, and nothing beside it.
TEST(MdnsDiscoveryInNamespace, ListsTheLoopbackAddressWhenItIsTheOnlyOne) {
  std::vector<std::string> addresses;
  const std::string skip =
      tavi_test::runInNetworkNamespace([&] { addresses = getAllIPv4AddressesLinux(); });
  if (!skip.empty()) {
    GTEST_SKIP() << "cannot make a network namespace: " << skip;
  }
  EXPECT_EQ(addresses, (std::vector<std::string>{"127.0.0.1"}));
}

// With no address to join on, start() must come back and stop() must still be callable after it.
TEST(MdnsDiscoveryInNamespace, StaysIdleWithoutAnyIPv4Address) {
  std::string err;
  std::string out;
  bool called = false;
  const std::string skip = tavi_test::runInBareNetworkNamespace([&] {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    {
      MDNSDiscoveryService service;
      service.start([&](const std::string&, const unsigned short&) { called = true; });
      service.stop();
    }
    err = testing::internal::GetCapturedStderr();
    out = testing::internal::GetCapturedStdout();
  });
  if (!skip.empty()) {
    GTEST_SKIP() << "cannot make a network namespace: " << skip;
  }
  // Comparing the whole text also fails on a repeated message or a second error.
  EXPECT_EQ(err, "No IPv4 addresses found on Linux.\n");
  EXPECT_EQ(out, "");
  EXPECT_FALSE(called);
}

}  // namespace
}  // namespace tavi_lidar
