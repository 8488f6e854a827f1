// Sends from many threads while data arrives, channels replaced under
// traffic, and engines torn down with traffic in flight. Meant to be run under
// ThreadSanitizer and AddressSanitizer as well.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <tavi_lidar/network_config.h>

#include <array>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "detail/network_comm/network_comm.h"
#include "detail/network_comm/network_comm_factory.h"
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

// Together 8 * 250 = 2000 messages of 8 bytes, or 16000 bytes. The message size must match what
// message() builds, and the sender number must fit in one byte.
constexpr int kSenders = 8;
constexpr int kMessagesPerSender = 250;
constexpr size_t kMessageSize = 8;

// [sender, sequence (big-endian 32 bits), 0xA5, 0x5A, 0xC3]
Bytes message(int sender, uint32_t sequence) {
  // Sender 3 with sequence 258 gives 03 00 00 01 02 A5 5A C3. The fixed bytes at the end reveal
  // messages that were cut or mixed with others.
  return {static_cast<uint8_t>(sender),
          static_cast<uint8_t>(sequence >> 24),
          static_cast<uint8_t>(sequence >> 16),
          static_cast<uint8_t>(sequence >> 8),
          static_cast<uint8_t>(sequence),
          0xA5,
          0x5A,
          0xC3};
}

// Every sender's messages arrive intact and in the order it sent them.
void expectOrderedPerSender(const Bytes& stream, size_t expected_messages) {
  ASSERT_EQ(stream.size() % kMessageSize, 0u);
  ASSERT_EQ(stream.size() / kMessageSize, expected_messages);
  // Holds the next sequence number expected from each sender. Messages of different senders may
  // interleave freely, but a lost, repeated or swapped one breaks the count of its sender.
  std::array<uint32_t, kSenders> next{};
  for (size_t offset = 0; offset < stream.size(); offset += kMessageSize) {
    const int sender = stream[offset];
    // Checked before the value is used as an index into next.
    ASSERT_LT(sender, kSenders);
    // The whole message equals the sender's next one: its sequence number
    // and its check bytes.
    ASSERT_EQ(Bytes(stream.begin() + static_cast<long>(offset),
                    stream.begin() + static_cast<long>(offset + kMessageSize)),
              message(sender, next[static_cast<size_t>(sender)]));
    ++next[static_cast<size_t>(sender)];
  }
}

// Joins all senders before it returns, so the captured reference to comm stays valid for as long
// as they run.
void sendFromManyThreads(NetworkComm& comm) {
  std::vector<std::thread> senders;
  for (int sender = 0; sender < kSenders; ++sender) {
    senders.emplace_back([&comm, sender] {
      for (uint32_t sequence = 0; sequence < kMessagesPerSender; ++sequence) {
        comm.sendData(message(sender, sequence));
      }
    });
  }
  for (auto& thread : senders) {
    thread.join();
  }
}

TEST(NetworkCommConcurrency, ManyThreadsSendOverTcpWhileDataArrives) {
  TcpListener listener;
  std::atomic<size_t> received_bytes{0};
  auto comm = NetworkCommFactory::create(std::make_shared<NetworkConfig>(
      LidarType::SINGLE_LINE, LidarProtocolType::TCP, "127.0.0.1", listener.port()));
  // Installed before the peer starts writing, so the count can reach the full amount.
  comm->setOnDataCallback(
      [&received_bytes](const uint8_t*, size_t size) { received_bytes.fetch_add(size); });
  auto connection = listener.accept();
  ASSERT_TRUE(connection->valid());

  // 2000 writes of 64 bytes make 128000 bytes. TCP may merge or split writes, so bytes are counted
  // and not callbacks.
  constexpr size_t kIncoming = 2000 * 64;
  std::thread incoming([&connection] {
    for (int i = 0; i < 2000; ++i) {
      connection->write(Bytes(64, static_cast<uint8_t>(i)));
    }
  });
  sendFromManyThreads(*comm);
  const Bytes stream = connection->read(kSenders * kMessagesPerSender * kMessageSize, 20000ms);
  incoming.join();
  expectOrderedPerSender(stream, kSenders * kMessagesPerSender);

  tavi_test::waitUntil([&] { return received_bytes.load() >= kIncoming; }, 10s);
  // The wait accepts this amount or more; the exact comparison also catches bytes delivered twice.
  EXPECT_EQ(received_bytes.load(), kIncoming);
}

TEST(NetworkCommConcurrency, ManyThreadsSendOverUdpWhileDatagramsArrive) {
  UdpPeer device;
  Received received;
  auto comm = NetworkCommFactory::create(std::make_shared<NetworkConfig>(
      LidarType::SINGLE_LINE, LidarProtocolType::UDP, "127.0.0.1", device.port()));
  comm->setOnDataCallback(received.callback());
  // The device answers to the port the engine's socket is bound to, so it has to be asked for
  // first.
  const uint16_t port = comm->getSingleChannelInfo()->local_port;

  // The device sends while it also reads what the engine sends.
  std::thread incoming([&device, port] {
    for (int i = 0; i < 500; ++i) {
      device.sendTo(port, Bytes(32, static_cast<uint8_t>(i)));
    }
  });
  Bytes stream;
  // Reads while the senders are still running, so that the socket buffer does not fill up and drop
  // datagrams. If one is missing, the timeout ends the thread and the count check fails instead of
  // the test hanging.
  std::thread reader([&device, &stream] {
    for (int i = 0; i < kSenders * kMessagesPerSender; ++i) {
      auto datagram = device.receive(5000ms);
      if (!datagram) {
        return;
      }
      stream.insert(stream.end(), datagram->begin(), datagram->end());
    }
  });
  sendFromManyThreads(*comm);
  // The stream belongs to the reader thread until this join, so it must not be examined earlier.
  reader.join();
  incoming.join();
  // Loopback keeps every datagram and the order of each sender while the
  // reader keeps up.
  expectOrderedPerSender(stream, kSenders * kMessagesPerSender);
  comm->flush();
  // UDP keeps message boundaries, so each callback must deliver one whole datagram of 32 bytes.
  // The number that arrived is not checked.
  for (const auto& datagram : received.items()) {
    ASSERT_EQ(datagram.size(), 32u);
  }
}

TEST(NetworkCommConcurrency, ChannelReplacedAndRemovedWhileThreadsSend) {
  UdpPeer device;
  FakeNetworkConfig config;
  config.ports = {{LidarChannelType::COMMAND, device.port()},
                  {LidarChannelType::POINT_CLOUD, device.port()}};
  auto comm = NetworkCommFactory::createFrom(config);
  std::atomic<bool> stop{false};
  std::vector<std::thread> senders;
  for (int sender = 0; sender < 4; ++sender) {
    senders.emplace_back([&comm, &stop, sender] {
      // Sends keep coming while the channel is missing or being replaced; they may be lost, but
      // must neither crash nor throw, since an exception leaving a thread ends the process.
      for (uint32_t sequence = 0; !stop.load(); ++sequence) {
        comm->sendData(LidarChannelType::COMMAND, message(sender, sequence));
        comm->setOnDataCallback(LidarChannelType::COMMAND, [](const uint8_t*, size_t) {});
        std::this_thread::yield();
      }
    });
  }
  for (int round = 0; round < 50; ++round) {
    // Covers both ways of replacing a channel: COMMAND is removed and created again, POINT_CLOUD
    // is created over the existing one.
    comm->removeChannel(LidarChannelType::COMMAND);
    comm->createChannel(LidarChannelType::COMMAND, "127.0.0.1", device.port());
    comm->createChannel(LidarChannelType::POINT_CLOUD, "127.0.0.1", device.port());
  }
  stop.store(true);
  for (auto& thread : senders) {
    thread.join();
  }
  // After 50 rounds each channel must be listed once, with no duplicates left over.
  EXPECT_EQ(
      comm->getChannelTypes(),
      (std::vector<LidarChannelType>{LidarChannelType::COMMAND, LidarChannelType::POINT_CLOUD}));
}

// Accepts connections in the background, writes to each and closes those
// the engine has closed.
class BusyTcpPeer {
 public:
  BusyTcpPeer() : thread_([this] { run(); }) {}
  ~BusyTcpPeer() {
    // The loop has to end before the sockets are closed here, because until the join the
    // connection list belongs to the peer thread.
    stop_.store(true);
    thread_.join();
    for (int fd : connections_) {
      ::close(fd);
    }
  }
  uint16_t port() const { return listener_.port(); }

 private:
  void run() {
    const Bytes chunk(256, 0x42);
    uint8_t sink[4096];
    while (!stop_.load()) {
      // The short wait lets the loop return to the open connections and the stop flag when nobody
      // connects.
      if (waitReadable(listener_.fd(), 2ms)) {
        const int fd = ::accept(listener_.fd(), nullptr, nullptr);
        if (fd >= 0) {
          // One thread serves all connections, so a blocking read on a quiet one would hold up the
          // rest.
          fcntl(fd, F_SETFL, O_NONBLOCK);
          connections_.push_back(fd);
        }
      }
      // The index advances only when a connection stays. MSG_NOSIGNAL turns a write to a closed
      // connection into an error return instead of a SIGPIPE that would end the test process.
      for (size_t i = 0; i < connections_.size();) {
        ::send(connections_[i], chunk.data(), chunk.size(), MSG_NOSIGNAL);
        // Zero means that the other side has closed. A negative result, such as nothing to read
        // yet, keeps the connection.
        if (recv(connections_[i], sink, sizeof(sink), 0) == 0) {
          ::close(connections_[i]);
          // The next connection moves into this position, so the index stays where it is.
          connections_.erase(connections_.begin() + static_cast<long>(i));
        } else {
          ++i;
        }
      }
    }
  }

  TcpListener listener_;
  std::atomic<bool> stop_{false};
  std::vector<int> connections_;  // peer thread only
  // Declared last because members are constructed in this order: the thread starts in the
  // constructor and uses the listener, the flag and the list at once.
  std::thread thread_;
};

TEST(NetworkCommConcurrency, EnginesTornDownWithTrafficInFlight) {
  struct Case {
    const char* name;
    LidarProtocolType protocol;
    int cycles;
  };
  const Case cases[] = {{"udp", LidarProtocolType::UDP, 300}, {"tcp", LidarProtocolType::TCP, 300}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UdpPeer udp_device;
    BusyTcpPeer tcp_device;
    const uint16_t device_port =
        c.protocol == LidarProtocolType::TCP ? tcp_device.port() : udp_device.port();
    // Declared outside the loop so that it outlives each engine whose callback counts into it. The
    // sum over all cycles is checked, since a single cycle may end before anything arrives.
    std::atomic<size_t> delivered{0};
    for (int cycle = 0; cycle < c.cycles; ++cycle) {
      auto comm = NetworkCommFactory::create(std::make_shared<NetworkConfig>(
          LidarType::SINGLE_LINE, c.protocol, "127.0.0.1", device_port));
      // A plain pointer does not keep the engine alive from within its own callback. It relies on
      // no callback running once the engine has been destroyed.
      NetworkComm* engine = comm.get();
      comm->setOnDataCallback([engine, &delivered](const uint8_t* data, size_t size) {
        delivered.fetch_add(1);
        // Echoes at most 16 bytes, so a 64-byte datagram produces a 16-byte answer. This makes the
        // engine send from inside its own data callback.
        engine->sendData(Bytes(data, data + std::min<size_t>(size, 16)));  // echo
      });
      const uint16_t port = comm->getSingleChannelInfo()->local_port;
      std::thread sender([&comm] {
        for (int i = 0; i < 20; ++i) {
          comm->sendData(Bytes(100, static_cast<uint8_t>(i)));
        }
      });
      // Over TCP the busy peer writes to every connection.
      for (int i = 0; i < 20 && c.protocol != LidarProtocolType::TCP; ++i) {
        udp_device.sendTo(port, Bytes(64, static_cast<uint8_t>(i)));
      }
      // The sender uses comm, so it must finish before the engine is destroyed.
      sender.join();
      comm.reset();  // datagrams, echoes and writes still in flight
    }
    EXPECT_GT(delivered.load(), 0u);
  }
}

}  // namespace
