// Every delivery carries its receive time: a UDP datagram the kernel's
// receive stamp (taken when it arrived, not when the busy loop got round to
// reading it), a TCP chunk the time of its read.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "detail/network_comm/channel.h"
#include "detail/network_comm/network_comm.h"
#include "detail/network_comm/network_comm_factory.h"
#include "support/peer_sockets.h"
#include "support/wait_until.h"

namespace {

using tavi_lidar::detail::Channel;
using tavi_lidar::detail::NetworkComm;
using tavi_lidar::detail::NetworkCommFactory;
using namespace tavi_test;
using namespace std::chrono_literals;

// How long the loop is held busy before the second datagram is read.
constexpr int64_t kHeldNs = 20'000'000;

struct Delivery {
  int64_t receive_ns = 0;   // what the channel told
  int64_t callback_ns = 0;  // when the callback ran
};

TEST(ReceiveTime, DatagramsCarryTheKernelStampAndChunksTheTimeOfTheRead) {
  struct Case {
    const char* name;
    tavi_lidar::LidarProtocolType protocol;
    uint32_t threads;
    uint32_t batch_us;
    bool kernel_stamp;  // the stamp predates the read by the time the loop was held
  };
  const Case cases[] = {
      {"UDP, private loop", tavi_lidar::LidarProtocolType::UDP, 0, 0, true},
      {"UDP, shared transport", tavi_lidar::LidarProtocolType::UDP, 1, 0, true},
      {"UDP, shared transport batching 1 ms", tavi_lidar::LidarProtocolType::UDP, 2, 1000, true},
      {"TCP", tavi_lidar::LidarProtocolType::TCP, 0, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UdpPeer udp_peer;
    TcpListener tcp_peer;
    const bool tcp = c.protocol == tavi_lidar::LidarProtocolType::TCP;
    FakeNetworkConfig config;
    config.protocol = c.protocol;
    config.single_port = true;
    config.port = tcp ? tcp_peer.port() : udp_peer.port();
    config.threads = c.threads;
    config.batch_us = c.batch_us;
    auto comm = NetworkCommFactory::createFrom(config);

    std::mutex mutex;
    std::vector<Delivery> deliveries;
    std::atomic<bool> released{false};
    std::atomic<bool> holding{false};
    comm->setOnDataCallback([&](const uint8_t* /*data*/, size_t /*size*/) {
      Delivery delivery{Channel::receiveTime(), Channel::realtimeNow()};
      size_t count = 0;
      {
        std::lock_guard<std::mutex> lock(mutex);
        deliveries.push_back(delivery);
        count = deliveries.size();
      }
      if (count == 1) {
        holding = true;
        // The loop is busy: the next datagram waits in the socket (bounded,
        // so that a failing test still tears down).
        waitUntil([&] { return released.load(); }, 5s);
      }
    });
    std::unique_ptr<TcpConnection> connection;
    // Asked before the loop is held: the query waits for the loop thread.
    const uint16_t local_port = tcp ? 0 : comm->getSingleChannelInfo()->local_port;
    auto send = [&](const Bytes& bytes) {
      if (tcp) {
        connection->write(bytes);
      } else {
        udp_peer.sendTo(local_port, bytes);
      }
    };
    if (tcp) {
      connection = tcp_peer.accept();
      ASSERT_TRUE(connection->valid());
    }
    const int64_t before_first = Channel::realtimeNow();
    send(Bytes(8, 1));
    ASSERT_TRUE(waitUntil([&] { return holding.load(); }, 5s));
    const int64_t before_second = Channel::realtimeNow();
    send(Bytes(8, 2));
    const int64_t after_second = Channel::realtimeNow();
    // Held until the clock shows the loop was busy long after the arrival.
    ASSERT_TRUE(waitUntil([&] { return Channel::realtimeNow() > after_second + kHeldNs; }, 5s));
    released = true;
    ASSERT_TRUE(waitUntil(
        [&] {
          std::lock_guard<std::mutex> lock(mutex);
          return deliveries.size() >= 2;
        },
        5s));
    comm.reset();
    const Delivery first = deliveries[0];
    const Delivery second = deliveries[1];
    EXPECT_GE(first.receive_ns, before_first);
    EXPECT_LE(first.receive_ns, first.callback_ns);
    EXPECT_GE(second.receive_ns, before_second);
    EXPECT_LE(second.receive_ns, second.callback_ns);
    EXPECT_GT(second.callback_ns, after_second + kHeldNs);
    if (c.kernel_stamp) {
      EXPECT_LE(second.receive_ns, after_second) << "the stamp is the time of the read";
    } else {
      EXPECT_GT(second.receive_ns, after_second + kHeldNs) << "a chunk's time is its read";
    }
  }
}

TEST(ReceiveTime, OutsideADeliveryThereIsNone) {
  EXPECT_EQ(Channel::receiveTime(), 0);
}

}  // namespace
