// The receive path allocates nothing per datagram once the receive buffer
// has reached the datagram size. Counts operator new calls per thread.

#include <gtest/gtest.h>
#include <tavi_lidar/network_config.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "detail/network_comm/network_comm.h"
#include "detail/network_comm/network_comm_factory.h"
#include "support/allocation_counter.h"
#include "support/peer_sockets.h"

namespace {

using tavi_lidar::LidarProtocolType;
using tavi_lidar::LidarType;
using tavi_lidar::NetworkConfig;
using tavi_lidar::detail::NetworkCommFactory;
using namespace tavi_test;

// Counts deliveries without allocating in the callback.
class DeliveryCounter {
 public:
  void increment() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++count_;
    }
    changed_.notify_all();
  }
  bool waitFor(size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, 5s, [&] { return count_ >= count; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  size_t count_ = 0;
};

TEST(ReceivePath, AllocatesNothingPerDatagram) {
  struct Case {
    const char* name;
    LidarProtocolType protocol;
  };
  const Case cases[] = {{"udp", LidarProtocolType::UDP}, {"tcp", LidarProtocolType::TCP}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UdpPeer udp_device;
    TcpListener tcp_device;
    const bool tcp = c.protocol == LidarProtocolType::TCP;
    // Allocation count of the loop thread at each delivery, recorded into
    // storage reserved beforehand.
    constexpr size_t kPackets = 200;
    std::vector<size_t> counts;
    counts.reserve(kPackets + 1);
    DeliveryCounter done;
    auto comm = NetworkCommFactory::create(
        std::make_shared<NetworkConfig>(LidarType::SINGLE_LINE, c.protocol, "127.0.0.1",
                                        tcp ? tcp_device.port() : udp_device.port()));
    comm->setOnDataCallback([&counts, &done](const uint8_t*, size_t) {
      counts.push_back(tavi_test::threadAllocationCount());
      done.increment();
    });
    std::unique_ptr<TcpConnection> connection;
    if (tcp) {
      connection = tcp_device.accept();
      ASSERT_TRUE(connection->valid());
    }
    const uint16_t port = comm->getSingleChannelInfo()->local_port;
    for (size_t i = 0; i < kPackets; ++i) {
      const Bytes packet(500, static_cast<uint8_t>(i));
      if (tcp) {
        connection->write(packet);
      } else {
        udp_device.sendTo(port, packet);
      }
      ASSERT_TRUE(done.waitFor(i + 1));
    }
    comm->flush();
    ASSERT_EQ(counts.size(), kPackets);
    // The first delivery may grow the buffer; none after it allocates.
    EXPECT_EQ(counts.back(), counts.front());
  }
}

}  // namespace
