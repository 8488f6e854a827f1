// Over TCP against a peer of the test's own: answers written one byte at a
// time still make whole exchanges, and a revolution written in one piece with
// an answer and garbage in between arrives intact.
#include <gtest/gtest.h>
#include <tavi_lidar/command_interface.h>
#include <tavi_lidar/device.h>
#include <tavi_lidar/frame.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "support/log_capture.h"
#include "support/peer_sockets.h"
#include "support/scan_packets.h"
#include "support/wait_until.h"

namespace tavi_lidar {
namespace {

using tavi_test::Bytes;

// Accepts one connection and answers every request with one response,
// written a byte per write; lets the test write raw bytes on the same
// connection. Bounded: at most 100 requests, each read waits at most 100 ms
// between checks of the stop flag.
class ByteWisePeer {
 public:
  ByteWisePeer() {
    thread_ = std::thread([this] { serve(); });
  }
  ~ByteWisePeer() {
    stop_ = true;
    thread_.join();
  }
  uint16_t port() const { return listener_.port(); }
  // Writes `bytes` in one write, between answers.
  void write(const Bytes& bytes) {
    std::lock_guard<std::mutex> lock(write_mutex_);
    if (connection_) {
      connection_->write(bytes);
    }
  }
  size_t answered() const { return answered_; }

 private:
  void serve() {
    auto connection = listener_.accept(std::chrono::seconds(5));
    {
      std::lock_guard<std::mutex> lock(write_mutex_);
      connection_ = std::move(connection);
    }
    Bytes pending;
    for (int requests = 0; requests < 100 && !stop_ && connection_->valid();) {
      const Bytes more = connection_->read(1, std::chrono::milliseconds(100));
      pending.insert(pending.end(), more.begin(), more.end());
      if (pending.size() < 9) {
        continue;
      }
      const size_t length = 10u + (static_cast<size_t>(pending[3]) << 8 | pending[4]);
      if (pending.size() < length) {
        continue;
      }
      const auto code = static_cast<uint16_t>((pending[5] << 8) | pending[6]);
      pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(length));
      ++requests;
      Bytes payload;
      if (code == static_cast<uint16_t>(LidarCommandInterface::GET_SERIAL_NUMBER)) {
        payload = tavi_test::bytesOf("PEER0001");
      } else if (code == static_cast<uint16_t>(LidarCommandInterface::GET_WORK_MODE)) {
        payload = {0, 0, 0, 1};
      } else if (code == static_cast<uint16_t>(LidarCommandInterface::GET_SCAN_SPEED)) {
        payload = {0, 0, 0x03, 0x84};
      }
      const Bytes answer = tavi_test::commandResponse(code, payload);
      std::lock_guard<std::mutex> lock(write_mutex_);
      for (uint8_t byte : answer) {
        connection_->write({byte});
      }
      ++answered_;
    }
  }

  tavi_test::TcpListener listener_;
  std::mutex write_mutex_;
  std::unique_ptr<tavi_test::TcpConnection> connection_;
  std::atomic<bool> stop_{false};
  std::atomic<size_t> answered_{0};
  std::thread thread_;
};

TEST(TcpPeer, AnswersInOneByteWritesAndAMixedRevolution) {
  ByteWisePeer peer;
  tavi_test::LogCapture log;
  auto network = std::make_shared<NetworkConfig>(LidarType::SINGLE_LINE, LidarProtocolType::TCP,
                                                 "127.0.0.1", peer.port());
  auto config =
      std::make_shared<DeviceConfig>("peer", LidarType::SINGLE_LINE, LidarProtocolType::TCP);
  config->setNetworkConfig(network);
  auto device = DeviceFactory::create(config);
  EXPECT_EQ(device->getInfo().serial_number, "PEER0001");
  EXPECT_EQ(device->getIntOption(LidarOption::SCAN_SPEED), 900);
  ASSERT_EQ(device->start(), 0);
  EXPECT_EQ(log.count("Timeout waiting for response"), 0u);

  // 18 blocks of 200 points in one write, with an unsolicited answer after
  // block 9 and garbage after block 12.
  Bytes stream;
  std::vector<uint16_t> expected_ranges;
  for (uint8_t block = 1; block <= 18; ++block) {
    tavi_test::ScanPacket packet;
    packet.block_index = block;
    packet.frame_id = 321;
    packet.payload = tavi_test::points(200, static_cast<uint16_t>(block * 300));
    const Bytes bytes = packet.bytes();
    stream.insert(stream.end(), bytes.begin(), bytes.end());
    for (size_t i = 0; i < 200; ++i) {
      expected_ranges.push_back(static_cast<uint16_t>((block * 300 + i) * 2));
    }
    if (block == 9) {
      const Bytes answer = tavi_test::commandResponse(0x205, {0, 0, 0x04, 0xB0});
      stream.insert(stream.end(), answer.begin(), answer.end());
    }
    if (block == 12) {
      stream.insert(stream.end(), {0x00, 0x13, 0x37, 'T', 'x'});
    }
  }
  peer.write(stream);
  auto frame = std::dynamic_pointer_cast<ScanFrame>(device->waitForFrame(std::chrono::seconds(5)));
  ASSERT_NE(frame, nullptr);
  EXPECT_EQ(frame->frameId(), 321);
  EXPECT_EQ(frame->toScan().ranges, expected_ranges);
  EXPECT_EQ(log.count(spdlog::level::err,
                      "Unexpected bytes in the TCP stream; skipping to the next packet marker"),
            1u);
  ASSERT_EQ(device->stop(), 0);
}

}  // namespace
}  // namespace tavi_lidar
