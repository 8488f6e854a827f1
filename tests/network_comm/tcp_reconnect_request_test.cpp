// The owner's say over a TCP channel's connection: ending a connection the
// peer keeps open without answering, and holding every further connect.

#include <gtest/gtest.h>
#include <tavi_lidar/network_config.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "detail/network_comm/network_comm.h"
#include "detail/network_comm/network_comm_factory.h"
#include "support/log_capture.h"
#include "support/peer_sockets.h"
#include "support/wait_until.h"

namespace {

using tavi_lidar::LidarChannelType;
using tavi_lidar::LidarProtocolType;
using tavi_lidar::LidarType;
using tavi_lidar::NetworkConfig;
using tavi_lidar::detail::NetworkComm;
using tavi_lidar::detail::NetworkCommFactory;
using namespace tavi_test;

// The single channel, or a command channel alone, towards `port`.
std::unique_ptr<NetworkComm> tcpEngineTowards(uint16_t port, bool single_port,
                                              uint32_t retry_ms = 100) {
  // This branch leaves retry_ms unused; only the single-port path below applies it.
  if (!single_port) {
    FakeNetworkConfig config;
    config.protocol = LidarProtocolType::TCP;
    config.ports = {{LidarChannelType::COMMAND, port}};
    return NetworkCommFactory::createFrom(config);
  }
  auto config = std::make_shared<NetworkConfig>(LidarType::SINGLE_LINE, LidarProtocolType::TCP,
                                                "127.0.0.1", port);
  // The same value serves as first delay and as cap, so the back-off cannot double: 10 and 10 keep
  // every pause at 10 ms, where 10 and 40 would grow.
  config->setTcpRetryDelays(retry_ms, retry_ms);
  return NetworkCommFactory::create(config);
}

NetworkComm::ChannelInfo infoOf(const NetworkComm& comm, bool single_port) {
  auto info =
      single_port ? comm.getSingleChannelInfo() : comm.getChannelInfo(LidarChannelType::COMMAND);
  // A missing channel reads as a default ChannelInfo, so callers can poll fields without checking
  // for an empty optional.
  return info.value_or(NetworkComm::ChannelInfo{});
}

struct ReconnectCase {
  const char* name;
  bool single_port;
  bool held_first;  // holdReconnection() before the request
};

class ReconnectRequest : public ::testing::TestWithParam<ReconnectCase> {};

TEST_P(ReconnectRequest, EndsTheConnectionAndConnectsAgainUnlessHeld) {
  const ReconnectCase& c = GetParam();
  LogCapture log;
  TcpListener listener;
  auto comm = tcpEngineTowards(listener.port(), c.single_port);
  auto first = listener.accept();
  ASSERT_TRUE(first->valid());
  // The peer's accept can return before the loop thread has noted the connect, and the request
  // needs an established connection to act on.
  ASSERT_TRUE(waitUntil([&] { return infoOf(*comm, c.single_port).connected; }));
  if (c.held_first) {
    comm->holdReconnection();
  }

  const std::string reason = "the lidar does not answer";
  if (c.single_port) {
    comm->reconnect(reason);
  } else {
    comm->reconnect(LidarChannelType::COMMAND, reason);
  }
  // The held case below reads the state once, without polling, so the request has to be through
  // before that.
  comm->flush();

  // Still connected after a single attempt means the request neither ended the connection nor
  // began another. The return skips the accept below, which would wait for a connection that is
  // not due.
  if (c.held_first) {
    const auto info = infoOf(*comm, c.single_port);
    EXPECT_TRUE(info.connected);
    EXPECT_EQ(info.connection_attempts, 1u);
    return;
  }
  // The peer sees its connection end, then a new one.
  EXPECT_TRUE(first->read(1).empty());
  auto second = listener.accept();
  ASSERT_TRUE(second->valid()) << "no second connection";
  // Polled because the peer may accept before the channel counts the connection; 2 is the original
  // plus its replacement.
  ASSERT_TRUE(waitUntil([&] { return infoOf(*comm, c.single_port).connections >= 2; }));
  EXPECT_TRUE(log.contains("TCP connection to 127.0.0.1:" + std::to_string(listener.port()) +
                           " lost (" + reason + "); reconnecting"));
}

// Both channel kinds run with and without the hold. The name becomes the test's suffix, so it has
// to be unique and free of spaces.
INSTANTIATE_TEST_SUITE_P(Channels, ReconnectRequest,
                         ::testing::Values(ReconnectCase{"Single", true, false},
                                           ReconnectCase{"Command", false, false},
                                           ReconnectCase{"SingleHeld", true, true},
                                           ReconnectCase{"CommandHeld", false, true}),
                         [](const auto& test) { return std::string(test.param.name); });

TEST(ReconnectRequest, UdpChannelsIgnoreIt) {
  UdpPeer peer;
  auto comm = NetworkCommFactory::create(std::make_shared<NetworkConfig>(
      LidarType::SINGLE_LINE, LidarProtocolType::UDP, "127.0.0.1", peer.port()));
  // Neither call may disturb the socket: the datagram sent after them still has to reach the peer.
  comm->reconnect("the lidar does not answer");
  comm->holdReconnection();
  comm->sendData(bytesOf("still here"));
  EXPECT_EQ(peer.receive(), bytesOf("still here"));
}

// A peer that accepts each connection and closes it at once: the held
// channel starts no connect while another engine, retrying at the same
// pace, makes ten.
TEST(HoldReconnection, NoConnectStartsAfterIt) {
  TcpListener listener;
  std::atomic<bool> done{false};
  std::thread peer([&] {
    for (int i = 0; i < 4000 && !done; ++i) {
      // The short accept timeout lets the loop look at done again within about 50 ms, which bounds
      // the join below.
      if (auto connection = listener.accept(std::chrono::milliseconds(50)); connection->valid()) {
        connection->close();
      }
    }
  });
  auto held = tcpEngineTowards(listener.port(), true, 10);
  auto pace = tcpEngineTowards(listener.port(), true, 10);
  // Three attempts prove the channel was cycling through reconnects, so a later standstill comes
  // from the hold.
  ASSERT_TRUE(waitUntil([&] { return infoOf(*held, true).connection_attempts >= 3; }));

  held->holdReconnection();
  // Taken after the hold, so attempts made before it are part of the baseline.
  const uint64_t attempts = infoOf(*held, true).connection_attempts;
  // The second engine serves as the clock: from 5 attempts the wait lasts until 15, time in which
  // an unheld channel would have retried too.
  const uint64_t paced_from = infoOf(*pace, true).connection_attempts;
  const bool paced =
      waitUntil([&] { return infoOf(*pace, true).connection_attempts >= paced_from + 10; });
  const uint64_t after = infoOf(*held, true).connection_attempts;
  done = true;
  // Joined before the assertion on paced, which returns on failure; destroying a joinable thread
  // would terminate the program.
  peer.join();
  ASSERT_TRUE(paced);
  EXPECT_EQ(after, attempts);
}

}  // namespace
