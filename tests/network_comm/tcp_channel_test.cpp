// TCP channels against a listening peer owned by the test.

#include <gtest/gtest.h>
#include <pthread.h>
#include <tavi_lidar/network_config.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "detail/network_comm/network_comm.h"
#include "detail/network_comm/network_comm_factory.h"
#include "support/peer_sockets.h"

namespace {

using tavi_lidar::LidarChannelType;
using tavi_lidar::LidarProtocolType;
using tavi_lidar::LidarType;
using tavi_lidar::NetworkConfig;
using tavi_lidar::detail::NetworkComm;
using tavi_lidar::detail::NetworkCommFactory;
using namespace tavi_test;

std::unique_ptr<NetworkComm> tcpEngineTowards(uint16_t port) {
  return NetworkCommFactory::create(std::make_shared<NetworkConfig>(
      LidarType::SINGLE_LINE, LidarProtocolType::TCP, "127.0.0.1", port));
}

// Waits until the channel of `type` reports closed.
bool waitClosed(const NetworkComm& comm, LidarChannelType type) {
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < deadline) {
    auto info = comm.getChannelInfo(type);
    if (info && !info->open) {
      return true;
    }
    std::this_thread::sleep_for(5ms);
  }
  return false;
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

TEST(TcpChannel, PeerCloseLeavesTheChannelClosedAndTheEngineRunning) {
  TcpListener command_peer;
  TcpListener point_cloud_peer;
  FakeNetworkConfig config;
  config.protocol = LidarProtocolType::TCP;
  config.ports = {{LidarChannelType::COMMAND, command_peer.port()},
                  {LidarChannelType::POINT_CLOUD, point_cloud_peer.port()}};
  Received points;
  auto comm = NetworkCommFactory::createFrom(config);
  comm->setOnDataCallback(LidarChannelType::POINT_CLOUD, points.callback());
  auto command = command_peer.accept();
  auto point_cloud = point_cloud_peer.accept();
  ASSERT_TRUE(command->valid());
  ASSERT_TRUE(point_cloud->valid());
  EXPECT_TRUE(comm->getChannelInfo(LidarChannelType::COMMAND)->open);

  command->close();
  ASSERT_TRUE(waitClosed(*comm, LidarChannelType::COMMAND));
  comm->sendData(LidarChannelType::COMMAND, bytesOf("dropped silently"));
  comm->flush();

  // No reconnection: the closed channel stays in place, closed.
  EXPECT_FALSE(waitReadable(command_peer.fd(), 100ms));
  EXPECT_EQ(
      comm->getChannelTypes(),
      (std::vector<LidarChannelType>{LidarChannelType::COMMAND, LidarChannelType::POINT_CLOUD}));
  // The other channel still works both ways.
  point_cloud->write(bytesOf("scan"));
  ASSERT_TRUE(points.waitForCount(1));
  EXPECT_EQ(points.items()[0], bytesOf("scan"));
  comm->sendData(LidarChannelType::POINT_CLOUD, bytesOf("ack"));
  EXPECT_EQ(point_cloud->read(3), bytesOf("ack"));
}

TEST(TcpChannel, RefusedConnectionClosesTheChannel) {
  uint16_t port = 0;
  {
    TcpListener gone;  // a port that nothing listens on any more
    port = gone.port();
  }
  auto comm = tcpEngineTowards(port);
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (comm->getSingleChannelInfo()->open && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_FALSE(comm->getSingleChannelInfo()->open);
  comm->sendData(bytesOf("dropped silently"));
  comm->flush();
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
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (pipe_blocked.load() < 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(pipe_blocked.load(), 1);
}

}  // namespace
