// The UDP receive path: buffer growth seen through the pool tracker, the
// source filter, callbacks that re-enter the engine, and sends that must not
// keep the caller's bytes.

#include <gtest/gtest.h>
#include <tavi_lidar/network_config.h>

#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "detail/network_comm/network_comm.h"
#include "detail/network_comm/network_comm_factory.h"
#include "support/log_capture.h"
#include "support/peer_sockets.h"

namespace {

using tavi_lidar::LidarProtocolType;
using tavi_lidar::LidarType;
using tavi_lidar::NetworkConfig;
using tavi_lidar::detail::NetworkComm;
using tavi_lidar::detail::NetworkCommFactory;
using namespace tavi_test;

std::unique_ptr<NetworkComm> udpEngineTowards(const std::string& peer_ip, uint16_t peer_port) {
  // No local port is given here, so tests read it back from getSingleChannelInfo() before they
  // send to the engine.
  return NetworkCommFactory::create(std::make_shared<NetworkConfig>(
      LidarType::SINGLE_LINE, LidarProtocolType::UDP, peer_ip, peer_port));
}

bool isPointer(const std::string& text) {
  // Accepts "0x7f3a" but neither a bare "0x" nor upper-case digits. rfind with position 0 can
  // match only at the start, which makes it a prefix test.
  return text.size() > 2 && text.rfind("0x", 0) == 0 &&
         text.find_first_not_of("0123456789abcdef", 2) == std::string::npos;
}

bool isNumber(const std::string& text) {
  // The empty check is needed because find_first_not_of also returns npos for an empty text.
  return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

// Splits at single spaces, keeping empty pieces (a trailing space gives one).
std::vector<std::string> words(const std::string& text) {
  std::vector<std::string> pieces;
  size_t start = 0;
  for (size_t space; (space = text.find(' ', start)) != std::string::npos; start = space + 1) {
    pieces.push_back(text.substr(start, space - start));
  }
  // The rest after the last space, or the whole text if it has none. The result therefore has at
  // least one piece, and "a " gives "a" and "".
  pieces.push_back(text.substr(start));
  return pieces;
}

// One pool tracker line reduced to its kind and size, so that lines can be
// compared: "node+ 1", "array+ 100", "node-", "array-"; empty for other lines
// or a malformed tracker line.
std::string trackerEvent(const std::string& message) {
  const auto w = words(message);
  // A node line ends in a space, hence the sixth, empty piece: "0x1 node allocated: 0x2 24 "
  // becomes "node+ 24".
  if (w.size() == 6 && isPointer(w[0]) && w[1] == "node" && w[2] == "allocated:" &&
      isPointer(w[3]) && isNumber(w[4]) && w[5].empty()) {
    return "node+ " + w[4];
  }
  if (w.size() == 7 && isPointer(w[0]) && w[1] == "array" && w[2] == "allocated:" &&
      isPointer(w[3]) && isNumber(w[4]) && w[5] == "*" && w[6] == "1") {
    return "array+ " + w[4];
  }
  // The size is left out of the event, so a release shows only whether a node or an array went
  // back.
  if (w.size() == 4 && isPointer(w[0]) && w[2] == "deallocated:" && isPointer(w[3]) &&
      (w[1] == "node" || w[1] == "array")) {
    return w[1] + "-";
  }
  return "";
}

std::vector<std::string> trackerEvents(const std::vector<CapturedLine>& lines) {
  std::vector<std::string> events;
  for (const auto& line : lines) {
    const std::string event = trackerEvent(line.message);
    if (event.empty()) {
      // Unrelated log lines are skipped, but one that mentions an allocation and did not parse
      // fails the test, so a changed format cannot pass as "no events". "deallocated" contains the
      // same word and is caught too.
      EXPECT_EQ(line.message.find("allocated"), std::string::npos) << line.message;
      continue;
    }
    EXPECT_EQ(line.level, spdlog::level::info) << line.message;
    EXPECT_NE(line.file.find("network_comm/"), std::string::npos) << line.file;
    EXPECT_EQ(line.function.rfind("on_", 0), 0u) << line.function;
    events.push_back(event);
  }
  return events;
}

TEST(UdpChannel, ReceiveBufferGrowsOnlyOnANewMaximum) {
  struct Step {
    size_t size;
    std::vector<std::string> events;  // tracker events caused by this datagram
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  // When the buffer grows, the new block is taken before the old one is released, so "array+"
  // comes before "array-". A datagram that fits the largest size so far causes no event: 50 after
  // 100 reuses the buffer.
  const Case cases[] = {
      {"100, 50, 200 bytes",
       {{100, {"array+ 100"}}, {50, {}}, {200, {"array+ 200", "array-"}}, {200, {}}}},
      {"one byte is a node", {{1, {"node+ 1"}}, {1, {}}, {30, {"array+ 30", "node-"}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture capture;
    UdpPeer peer;
    Received received;
    // Declared after the capture, the peer and the receiver, so the engine is destroyed first,
    // while everything its callback reports to still exists.
    auto comm = udpEngineTowards("127.0.0.1", peer.port());
    comm->setOnDataCallback(received.callback());
    const uint16_t port = comm->getSingleChannelInfo()->local_port;
    ASSERT_NE(port, 0);
    // Drops what was logged during setup, so the first step sees only its own events.
    capture.clear();
    for (size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE("datagram " + std::to_string(i));
      // The fill byte is the step's index, so bytes left over from an earlier datagram would show
      // in the comparison below.
      peer.sendTo(port, Bytes(c.steps[i].size, static_cast<uint8_t>(i)));
      ASSERT_TRUE(received.waitForCount(i + 1));
      EXPECT_EQ(received.items()[i], Bytes(c.steps[i].size, static_cast<uint8_t>(i)));
      // Read only after the wait above: the buffer grows before the datagram is delivered, so its
      // tracker lines are already captured.
      EXPECT_EQ(trackerEvents(capture.lines()), c.steps[i].events);
      capture.clear();
    }
  }
}

TEST(UdpChannel, TrackerLinesNameTheHookAndTheHeader) {
  LogCapture capture;
  UdpPeer peer;
  Received received;
  auto comm = udpEngineTowards("127.0.0.1", peer.port());
  comm->setOnDataCallback(received.callback());
  peer.sendTo(comm->getSingleChannelInfo()->local_port, Bytes(10, 1));
  ASSERT_TRUE(received.waitForCount(1));
  // Without this flag the test would pass when no allocation line was logged at all.
  bool seen = false;
  for (const auto& line : capture.lines()) {
    if (line.message.find(" array allocated: ") != std::string::npos) {
      seen = true;
      EXPECT_EQ(line.function, "on_array_allocation");
      EXPECT_NE(line.file.find("src/detail/network_comm/"), std::string::npos) << line.file;
      EXPECT_EQ(line.file.substr(line.file.size() - 2), ".h") << line.file;
    }
  }
  EXPECT_TRUE(seen);
}

TEST(UdpChannel, DatagramFromAnotherAddressIsNotDelivered) {
  UdpPeer device("127.0.0.1");
  UdpPeer stranger("127.0.0.2");
  Received received;
  auto comm = udpEngineTowards("127.0.0.1", device.port());
  comm->setOnDataCallback(received.callback());
  const uint16_t port = comm->getSingleChannelInfo()->local_port;

  stranger.sendTo(port, bytesOf("stranger"));
  device.sendTo(port, bytesOf("device"));
  ASSERT_TRUE(received.waitForCount(1));
  comm->flush();
  // The stranger's datagram was queued first, so it has been dropped by now.
  EXPECT_EQ(received.items(), (std::vector<Bytes>{bytesOf("device")}));
}

TEST(UdpChannel, ABurstOfSeveralBatchesArrivesWholeAndInOrderOnAPrivateLoop) {
  // The first datagram's callback holds the loop while the rest queue in the
  // socket, so that the loop then finds more than a batch waiting and must
  // come back for the remainder without a new datagram to wake it.
  constexpr size_t kBurst = 3 * 16 + 5;
  UdpPeer device;
  Received received;
  std::promise<void> queued;
  std::shared_future<void> all_queued = queued.get_future().share();
  auto comm = udpEngineTowards("127.0.0.1", device.port());
  // The lambda holds a shared_future because a plain future would make it move-only.
  comm->setOnDataCallback([&received, all_queued](const uint8_t* data, size_t size) {
    // True for the first datagram only, since add() runs after the wait. Later callbacks go
    // straight through.
    if (received.count() == 0) {
      all_queued.wait();
    }
    received.add(data, size);
  });
  const uint16_t port = comm->getSingleChannelInfo()->local_port;
  std::vector<Bytes> sent;
  for (size_t i = 0; i < kBurst; ++i) {
    sent.push_back(bytesOf("datagram " + std::to_string(i)));
  }
  device.sendTo(port, sent.front());
  for (size_t i = 1; i < kBurst; ++i) {
    device.sendTo(port, sent[i]);
  }
  // Must come before the wait for the count, as the loop is still held by the first callback.
  // Leaving the test earlier would destroy the engine while that callback is waiting.
  queued.set_value();
  ASSERT_TRUE(received.waitForCount(kBurst)) << received.count() << " of " << kBurst;
  EXPECT_EQ(received.items(), sent);
}

TEST(UdpChannel, SendDoesNotKeepTheCallersBytes) {
  UdpPeer device;
  auto comm = udpEngineTowards("127.0.0.1", device.port());
  for (int i = 0; i < 20; ++i) {
    auto bytes = std::make_unique<Bytes>(bytesOf("packet " + std::to_string(i)));
    comm->sendData(*bytes);
    // The bytes are overwritten and then freed as soon as sendData returns. A send that still
    // pointed at them would deliver 0xEE or read freed memory.
    bytes->assign(bytes->size(), 0xEE);
    bytes.reset();
  }
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(device.receive(), bytesOf("packet " + std::to_string(i)));
  }
}

TEST(UdpChannel, CallbackMaySendAndReplaceItself) {
  UdpPeer device;
  Received second;
  auto comm = udpEngineTowards("127.0.0.1", device.port());
  auto first_state = std::make_shared<std::string>("first");
  comm->setOnDataCallback([&comm, &second, first_state](const uint8_t* data, size_t size) {
    comm->sendData(Bytes(data, data + size));  // echo from the loop thread
    comm->setOnDataCallback(second.callback());
    // Still alive although it has just been replaced.
    comm->sendData(bytesOf(*first_state));
  });
  // From here only the callback's own captures keep the string alive. If replacing the callback
  // destroyed the running one, its last send would read a freed string.
  first_state.reset();
  const uint16_t port = comm->getSingleChannelInfo()->local_port;

  device.sendTo(port, bytesOf("one"));
  EXPECT_EQ(device.receive(), bytesOf("one"));
  EXPECT_EQ(device.receive(), bytesOf("first"));
  // This datagram must reach the second callback alone, which records it and sends nothing back.
  device.sendTo(port, bytesOf("two"));
  ASSERT_TRUE(second.waitForCount(1));
  EXPECT_EQ(second.items(), (std::vector<Bytes>{bytesOf("two")}));
}

TEST(UdpChannel, ThrowingCallbackDropsThatDatagramOnly) {
  LogCapture capture;
  UdpPeer device;
  Received received;
  auto comm = udpEngineTowards("127.0.0.1", device.port());
  comm->setOnDataCallback([&received](const uint8_t* data, size_t size) {
    // Recorded before the throw, so the bad datagram counts as well. Reaching two shows that the
    // loop went on after the exception.
    received.add(data, size);
    if (size == 3) {
      throw std::runtime_error("bad packet");
    }
  });
  const uint16_t port = comm->getSingleChannelInfo()->local_port;
  device.sendTo(port, bytesOf("bad"));
  device.sendTo(port, bytesOf("good"));
  ASSERT_TRUE(received.waitForCount(2));
  EXPECT_EQ(capture.count(spdlog::level::err, "Received data dropped: bad packet"), 1u);
}

}  // namespace

TEST(UdpChannel, SmallReceivePoolServesEveryDatagramSizeAndLogsItsGrowth) {
  // The smallest first block: the buffer outgrows it and the pool takes
  // further blocks, while the tracker lines stay those of the default pool.
  struct Step {
    size_t size;
    std::vector<std::string> events;
  };
  // The 30-byte step causes no event because the buffer keeps its 60000 bytes. 65507 is the
  // largest UDP payload over IPv4: 65535 less 20 bytes of IP header and 8 of UDP header.
  const Step steps[] = {{100, {"array+ 100"}},
                        {60000, {"array+ 60000", "array-"}},
                        {30, {}},
                        {65507, {"array+ 65507", "array-"}},
                        {65507, {}}};
  LogCapture capture;
  UdpPeer peer;
  Received received;
  auto config = std::make_shared<NetworkConfig>(LidarType::SINGLE_LINE, LidarProtocolType::UDP,
                                                "127.0.0.1", peer.port());
  // Set before the engine is created from this config; the check below shows that the engine took
  // the value.
  config->setReceivePoolBytes(NetworkConfig::kMinReceivePoolBytes);
  auto comm = NetworkCommFactory::create(config);
  EXPECT_EQ(comm->getTransportOptions().receive_pool_bytes, NetworkConfig::kMinReceivePoolBytes);
  comm->setOnDataCallback(received.callback());
  const uint16_t port = comm->getSingleChannelInfo()->local_port;
  ASSERT_NE(port, 0);
  capture.clear();
  for (size_t i = 0; i < std::size(steps); ++i) {
    SCOPED_TRACE("datagram " + std::to_string(i));
    // Filling with i + 1 avoids zero bytes, so a buffer that was merely cleared could not match.
    peer.sendTo(port, Bytes(steps[i].size, static_cast<uint8_t>(i + 1)));
    ASSERT_TRUE(received.waitForCount(i + 1));
    EXPECT_EQ(received.items()[i], Bytes(steps[i].size, static_cast<uint8_t>(i + 1)));
    EXPECT_EQ(trackerEvents(capture.lines()), steps[i].events);
    // A failure while the buffer grows could surface as a dropped datagram, so each step checks
    // for that error before the capture is cleared.
    EXPECT_EQ(capture.count(spdlog::level::err, "Received data dropped"), 0u);
    capture.clear();
  }
}
