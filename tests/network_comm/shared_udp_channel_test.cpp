// UDP channels on a shared transport read one batch per readiness event:
// every datagram still arrives, in order and filtered by source as on a
// private loop, also with receive batching; and a socket with a backlog does
// not hold up its neighbours on the same thread until it is drained.

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "detail/network_comm/network_comm.h"
#include "detail/network_comm/network_comm_factory.h"
#include "detail/network_comm/polled_udp_channel.h"
#include "support/peer_sockets.h"

namespace {

using tavi_lidar::detail::NetworkComm;
using tavi_lidar::detail::NetworkCommFactory;
using tavi_lidar::detail::PolledUDPChannel;
using namespace tavi_test;

std::unique_ptr<NetworkComm> engineTowards(uint16_t peer_port, uint32_t threads,
                                           uint32_t batch_us) {
  FakeNetworkConfig config;
  config.single_port = true;
  config.port = peer_port;
  config.threads = threads;
  config.batch_us = batch_us;
  return NetworkCommFactory::createFrom(config);
}

Bytes numbered(size_t index, size_t size) {
  Bytes bytes(size, static_cast<uint8_t>(index * 7));
  bytes[0] = static_cast<uint8_t>(index);
  bytes[1] = static_cast<uint8_t>(index >> 8);
  return bytes;
}

TEST(SharedUdpChannel, EveryDatagramArrivesInOrderFromThePeerOnly) {
  struct Case {
    const char* name;
    uint32_t threads;
    uint32_t batch_us;
  };
  const Case cases[] = {
      {"private loop", 0, 0},
      {"shared transport", 1, 0},
      {"shared transport, batching 20 ms", 1, 20000},
  };
  constexpr size_t kDatagrams = 200;  // many full batches
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UdpPeer peer;
    UdpPeer stranger("127.0.0.2");
    Received received;
    auto comm = engineTowards(peer.port(), c.threads, c.batch_us);
    comm->setOnDataCallback(received.callback());
    const uint16_t port = comm->getSingleChannelInfo()->local_port;
    ASSERT_NE(port, 0);
    std::vector<Bytes> sent;
    for (size_t i = 0; i < kDatagrams; ++i) {
      if (i % 50 == 0) {
        stranger.sendTo(port, Bytes(10, 0xEE));
      }
      // Sizes up to the largest datagram IPv4 carries.
      const bool largest = i == 100;
      sent.push_back(numbered(i, largest ? 65507 : 2 + (i * 37) % 1500));
      peer.sendTo(port, sent.back());
      // In groups that fit the kernel's default socket buffer while the
      // thread pauses between polls.
      if (largest || (i + 1) % 25 == 0) {
        ASSERT_TRUE(received.waitForCount(i + 1)) << "datagram " << i;
      }
    }
    ASSERT_TRUE(received.waitForCount(kDatagrams));
    comm->flush();
    EXPECT_EQ(received.items(), sent);
    // Sends leave from the same socket.
    comm->sendData(bytesOf("reply"));
    EXPECT_EQ(peer.receive(), bytesOf("reply"));
  }
}

TEST(SharedUdpChannel, ABacklogOnOneSocketDoesNotHoldUpTheNextOnItsThread) {
  constexpr size_t kBacklog = 100;
  UdpPeer busy_peer;
  UdpPeer quiet_peer;
  // One shared thread serves both engines.
  auto busy = engineTowards(busy_peer.port(), 1, 0);
  auto quiet = engineTowards(quiet_peer.port(), 1, 0);

  std::mutex mutex;
  std::string order;  // 'b' per busy datagram, 'q' for the quiet one
  std::promise<void> gate_entered;
  std::promise<void> gate_open;
  auto gate = gate_open.get_future().share();
  busy->setOnDataCallback([&](const uint8_t* data, size_t) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      order += 'b';
    }
    if (data[0] == 'g') {
      // Holds the shared thread while both backlogs build up.
      gate_entered.set_value();
      gate.wait();
    }
  });
  quiet->setOnDataCallback([&](const uint8_t*, size_t) {
    std::lock_guard<std::mutex> lock(mutex);
    order += 'q';
  });
  const uint16_t busy_port = busy->getSingleChannelInfo()->local_port;
  const uint16_t quiet_port = quiet->getSingleChannelInfo()->local_port;

  busy_peer.sendTo(busy_port, bytesOf("gate"));
  ASSERT_EQ(gate_entered.get_future().wait_for(10s), std::future_status::ready);
  for (size_t i = 0; i < kBacklog; ++i) {
    busy_peer.sendTo(busy_port, bytesOf("data"));
  }
  quiet_peer.sendTo(quiet_port, bytesOf("quiet"));
  gate_open.set_value();

  auto complete = [&] {
    std::lock_guard<std::mutex> lock(mutex);
    return order.size() == kBacklog + 2;
  };
  for (int i = 0; i < 1000 && !complete(); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  std::lock_guard<std::mutex> lock(mutex);
  ASSERT_EQ(order.size(), kBacklog + 2) << order;
  const size_t busy_before_quiet = order.find('q');
  // The gate, then at most one batch of the backlog before the quiet socket's
  // turn.
  EXPECT_LE(busy_before_quiet, 1 + PolledUDPChannel::kReceiveBatchDatagrams) << order;
}

}  // namespace
