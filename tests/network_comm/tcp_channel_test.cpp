// TCP channels against a listening peer owned by the test: connecting,
// delivery, and reconnection after the peer closes, resets or refuses.

#include <gtest/gtest.h>
#include <pthread.h>
#include <tavi_lidar/network_config.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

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
using tavi_test::waitUntil;

std::unique_ptr<NetworkComm> tcpEngineTowards(uint16_t port) {
  return NetworkCommFactory::create(std::make_shared<NetworkConfig>(
      LidarType::SINGLE_LINE, LidarProtocolType::TCP, "127.0.0.1", port));
}

// Waits until the channel of `type` (or the single channel) has made
// `count` connections.
bool waitConnections(const NetworkComm& comm, LidarChannelType type, uint64_t count,
                     bool single = false) {
  return waitUntil([&] {
    auto info = single ? comm.getSingleChannelInfo() : comm.getChannelInfo(type);
    return info && info->connections >= count;
  });
}

TEST(TcpChannel, BytesSentWhileConnectingReachThePeer) {
  TcpListener listener;
  auto comm = tcpEngineTowards(listener.port());
  comm->sendData(bytesOf("hand"));  // most likely still connecting
  comm->sendData(bytesOf("shake"));
  auto connection = listener.accept();
  ASSERT_TRUE(connection->valid());
  EXPECT_EQ(connection->read(9), bytesOf("handshake"));
}

TEST(TcpChannel, ChunksAreDeliveredAsThePeerWroteThem) {
  TcpListener listener;
  Received received;
  auto comm = tcpEngineTowards(listener.port());
  comm->setOnDataCallback(received.callback());
  auto connection = listener.accept();
  ASSERT_TRUE(connection->valid());

  const std::vector<Bytes> chunks = {bytesOf("TQ"), bytesOf("half a pac"), Bytes(300, 0x5A),
                                     bytesOf("k")};
  for (size_t i = 0; i < chunks.size(); ++i) {
    connection->write(chunks[i]);
    ASSERT_TRUE(received.waitForCount(i + 1));
  }
  EXPECT_EQ(received.items(), chunks);
}

// A peer that closes its end: the channel connects again after the first
// back-off, while the engine's other channel keeps its connection; on a
// private loop and on the shared transport.
class PeerClose : public ::testing::TestWithParam<uint32_t> {};

TEST_P(PeerClose, ReconnectsThatChannelOnly) {
  LogCapture log;  // before the loop thread that logs starts
  TcpListener command_peer;
  TcpListener point_cloud_peer;
  FakeNetworkConfig config;
  config.protocol = LidarProtocolType::TCP;
  config.threads = GetParam();
  config.ports = {{LidarChannelType::COMMAND, command_peer.port()},
                  {LidarChannelType::POINT_CLOUD, point_cloud_peer.port()}};
  Received points;
  Received commands;
  auto comm = NetworkCommFactory::createFrom(config);
  comm->setOnDataCallback(LidarChannelType::POINT_CLOUD, points.callback());
  comm->setOnDataCallback(LidarChannelType::COMMAND, commands.callback());
  auto command = command_peer.accept();
  auto point_cloud = point_cloud_peer.accept();
  ASSERT_TRUE(command->valid());
  ASSERT_TRUE(point_cloud->valid());
  EXPECT_TRUE(comm->getChannelInfo(LidarChannelType::COMMAND)->open);

  const auto closed_at = std::chrono::steady_clock::now();
  command->close();
  auto again = command_peer.accept();
  ASSERT_TRUE(again->valid()) << "no reconnection";
  EXPECT_GE(std::chrono::steady_clock::now() - closed_at, 95ms);  // whole ms of loop time
  ASSERT_TRUE(waitConnections(*comm, LidarChannelType::COMMAND, 2));

  // The new connection works both ways.
  comm->sendData(LidarChannelType::COMMAND, bytesOf("hello"));
  EXPECT_EQ(again->read(5), bytesOf("hello"));
  again->write(bytesOf("answer"));
  ASSERT_TRUE(commands.waitForCount(1));
  EXPECT_EQ(commands.items()[0], bytesOf("answer"));
  const std::string where = "TCP connection to 127.0.0.1:" + std::to_string(command_peer.port());
  EXPECT_EQ(log.count(spdlog::level::warn, where + " lost (closed by the peer); reconnecting"), 1u);
  EXPECT_EQ(log.count(spdlog::level::info, where + " re-established"), 1u);

  // The other channel kept its connection and still works both ways.
  const auto info = comm->getChannelInfo(LidarChannelType::POINT_CLOUD);
  EXPECT_EQ(info->connections, 1u);
  EXPECT_TRUE(info->connected);
  point_cloud->write(bytesOf("scan"));
  ASSERT_TRUE(points.waitForCount(1));
  EXPECT_EQ(points.items()[0], bytesOf("scan"));
  comm->sendData(LidarChannelType::POINT_CLOUD, bytesOf("ack"));
  EXPECT_EQ(point_cloud->read(3), bytesOf("ack"));
}

INSTANTIATE_TEST_SUITE_P(Transport, PeerClose, ::testing::Values(0u, 1u), [](const auto& test) {
  return test.param == 0 ? std::string("PrivateLoop") : std::string("SharedTransport");
});

// A reset in the middle of a chunk: the connection callback runs before the
// first bytes of each connection, so a reader can tell the streams apart.
TEST(TcpChannel, ConnectionCallbackPrecedesEachConnectionsBytes) {
  TcpListener listener;
  std::mutex mutex;
  std::vector<std::string> events;
  auto comm = tcpEngineTowards(listener.port());
  comm->setOnConnectedCallback([&] {
    std::lock_guard<std::mutex> lock(mutex);
    events.push_back("connected");
  });
  comm->setOnDataCallback([&](const uint8_t* data, size_t size) {
    std::lock_guard<std::mutex> lock(mutex);
    events.emplace_back(data, data + size);
  });
  auto first = listener.accept();
  ASSERT_TRUE(first->valid());
  const auto seen = [&](const std::string& event) {
    return waitUntil([&] {
      std::lock_guard<std::mutex> lock(mutex);
      return std::find(events.begin(), events.end(), event) != events.end();
    });
  };
  first->write(bytesOf("half a pa"));
  ASSERT_TRUE(seen("half a pa"));
  first->reset();
  auto second = listener.accept();
  ASSERT_TRUE(second->valid());
  second->write(bytesOf("whole"));
  ASSERT_TRUE(seen("whole"));
  std::lock_guard<std::mutex> lock(mutex);
  // The first connection may have come up before the callback was set.
  if (events.front() != "connected") {
    events.insert(events.begin(), "connected");
  }
  EXPECT_EQ(events, (std::vector<std::string>{"connected", "half a pa", "connected", "whole"}));
}

// Nothing listens for a while: attempts back off (here 10 ms doubling to
// 40 ms, as configured), the failure is logged once, sends in between are
// dropped, and the channel connects once the peer listens.
TEST(TcpChannel, RefusedConnectsAreRetriedWithABackOff) {
  uint16_t port = 0;
  {
    TcpListener gone("127.0.0.52");  // a port that nothing listens on any more
    port = gone.port();
  }
  LogCapture log;
  auto config = std::make_shared<NetworkConfig>(LidarType::SINGLE_LINE, LidarProtocolType::TCP,
                                                "127.0.0.52", port);
  config->setTcpRetryDelays(10, 40);
  const auto start = std::chrono::steady_clock::now();
  auto comm = NetworkCommFactory::create(config);
  ASSERT_TRUE(waitUntil([&] { return comm->getSingleChannelInfo()->connection_attempts >= 5; }));
  // Four waits between the five attempts: 10, 20, 40 and 40 ms at least
  // (libuv's timers count whole milliseconds of a cached loop time).
  EXPECT_GE(std::chrono::steady_clock::now() - start, 105ms);
  comm->sendData(bytesOf("dropped silently"));
  comm->flush();
  const auto waiting = comm->getSingleChannelInfo();
  EXPECT_TRUE(waiting->open);
  EXPECT_FALSE(waiting->connected);
  const std::string where = "TCP connection to 127.0.0.52:" + std::to_string(port);
  EXPECT_EQ(log.count(spdlog::level::warn, where + " failed (connection refused); retrying"), 1u);

  TcpListener back("127.0.0.52", port);
  auto connection = back.accept(5s);
  ASSERT_TRUE(connection->valid());
  ASSERT_TRUE(waitConnections(*comm, LidarChannelType::COMMAND, 1, true));
  comm->sendData(bytesOf("now"));
  EXPECT_EQ(connection->read(3), bytesOf("now"));  // not the dropped bytes
  EXPECT_EQ(log.count(spdlog::level::info, where + " established"), 1u);
  EXPECT_EQ(log.count(spdlog::level::warn, where + " failed (connection refused); retrying"), 1u);
}

// An engine torn down while its channel waits for the next attempt, on a
// private loop and on the shared transport: no hang, nothing left behind, and
// the shared loop goes on serving others.
TEST(TcpChannel, EngineTornDownWhileWaitingToReconnect) {
  for (uint32_t threads : {0u, 1u}) {
    SCOPED_TRACE(threads);
    TcpListener other_peer;
    auto other_config = std::make_shared<NetworkConfig>(
        LidarType::SINGLE_LINE, LidarProtocolType::TCP, "127.0.0.1", other_peer.port());
    other_config->setTransportThreads(threads);
    auto other = NetworkCommFactory::create(other_config);
    auto other_connection = other_peer.accept();
    ASSERT_TRUE(other_connection->valid());

    auto listener = std::make_unique<TcpListener>();
    auto config = std::make_shared<NetworkConfig>(LidarType::SINGLE_LINE, LidarProtocolType::TCP,
                                                  "127.0.0.1", listener->port());
    config->setTransportThreads(threads);
    auto comm = NetworkCommFactory::create(config);
    auto connection = listener->accept();
    ASSERT_TRUE(connection->valid());
    listener.reset();
    connection->close();
    ASSERT_TRUE(waitUntil([&] { return !comm->getSingleChannelInfo()->connected; }));
    // A refused attempt after the loss: waiting again.
    ASSERT_TRUE(waitUntil([&] { return comm->getSingleChannelInfo()->connection_attempts >= 2; }));
    comm.reset();

    other->sendData(bytesOf("still"));
    EXPECT_EQ(other_connection->read(5), bytesOf("still"));
  }
}

// A write to a connection the peer has reset raises SIGPIPE in the writing
// thread; on the loop thread it must only fail the write.
TEST(TcpChannel, LoopThreadBlocksBrokenPipeSignals) {
  TcpListener listener;
  std::atomic<int> pipe_blocked{-1};
  auto comm = tcpEngineTowards(listener.port());
  comm->setOnDataCallback([&pipe_blocked](const uint8_t*, size_t) {
    sigset_t mask;
    pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    pipe_blocked.store(sigismember(&mask, SIGPIPE));
  });
  auto connection = listener.accept();
  ASSERT_TRUE(connection->valid());
  connection->write(bytesOf("x"));
  waitUntil([&] { return pipe_blocked.load() >= 0; }, 5s);
  EXPECT_EQ(pipe_blocked.load(), 1);
}

}  // namespace
