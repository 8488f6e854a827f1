// A TCP lidar that closes, resets (in the middle of a packet) or refuses its
// connection for a while: the device's channel connects again with a
// back-off, the old stream's partial packet is dropped, exchanges and scans
// work again, and with recover_connection the device restores the stream by
// itself, while without it the device sends nothing of its own.
#include <gtest/gtest.h>
#include <tavi_lidar/command_interface.h>
#include <tavi_lidar/device.h>
#include <tavi_lidar/device_statistics.h>
#include <tavi_lidar/frame.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "support/log_capture.h"
#include "support/peer_sockets.h"
#include "support/scan_packets.h"
#include "support/wait_until.h"

namespace tavi_lidar {
namespace {

using tavi_test::Bytes;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto code = [](LidarCommandInterface command) { return static_cast<uint16_t>(command); };

struct Request {
  uint16_t code = 0;
  Bytes payload;
};

// A lidar of the test's own on `ip`: accepts one connection at a time (and
// again after each one ends), answers every request at once and records the
// requests of each connection. The faults are carried out on its own thread,
// which polls at most 20 ms at a time and stops with the peer.
class LidarPeer {
 public:
  explicit LidarPeer(const std::string& ip) : ip_(ip) {
    listen(0);
    thread_ = std::thread([this] { serve(); });
  }
  ~LidarPeer() {
    stop_ = true;
    thread_.join();
    closeConnection(false);
    if (listener_ >= 0) {
      ::close(listener_);
    }
  }
  LidarPeer(const LidarPeer&) = delete;
  LidarPeer& operator=(const LidarPeer&) = delete;

  uint16_t port() const { return port_; }

  // Connection n (from 1) has been accepted.
  bool waitForConnection(size_t n, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return accepted_.size() >= n; });
  }
  Clock::time_point acceptedAt(size_t n) {
    std::lock_guard<std::mutex> lock(mutex_);
    return accepted_.at(n - 1);
  }
  Clock::time_point lastEnded() {
    std::lock_guard<std::mutex> lock(mutex_);
    return ended_;
  }
  std::vector<Request> requests(size_t n) {
    std::lock_guard<std::mutex> lock(mutex_);
    return n <= requests_.size() ? requests_[n - 1] : std::vector<Request>{};
  }
  // A request with `code` (and `payload`, when given) on connection n.
  bool waitForRequest(size_t n, uint16_t wanted, const Bytes* payload = nullptr,
                      std::chrono::milliseconds timeout = 10s) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] {
      if (requests_.size() < n) {
        return false;
      }
      for (const Request& request : requests_[n - 1]) {
        if (request.code == wanted && (payload == nullptr || request.payload == *payload)) {
          return true;
        }
      }
      return false;
    });
  }

  // Runs `action` on the peer's thread, between reads, and waits for it.
  void perform(std::function<void()> action) {
    std::unique_lock<std::mutex> lock(mutex_);
    actions_.push_back(std::move(action));
    const size_t ticket = ++posted_;
    changed_.wait_for(lock, 10s, [&] { return done_ >= ticket; });
  }
  void write(const Bytes& bytes) {
    perform([this, bytes] { send(bytes); });
  }
  // An orderly close (FIN) of the current connection.
  void closeGracefully() {
    perform([this] { closeConnection(false); });
  }
  // Resets the current connection (RST).
  void reset() {
    perform([this] { closeConnection(true); });
  }
  // Closes the connection and the listening socket; listens again on the same
  // port after `pause` (or after listenAgain): connects are refused meanwhile.
  void refuseFor(std::chrono::milliseconds pause) {
    perform([this, pause] {
      closeConnection(false);
      ::close(listener_);
      listener_ = -1;
      reopen_at_ = Clock::now() + pause;
    });
  }
  void listenAgain() {
    perform([this] { reopen_at_ = Clock::now(); });
  }
  // Stops (or resumes) answering requests; they are still recorded.
  void setSilent(bool silent) { silent_ = silent; }

  // One revolution of 18 blocks of 200 points, in one write.
  void writeRevolution(uint16_t frame_id) {
    Bytes stream;
    for (uint8_t block = 1; block <= 18; ++block) {
      const Bytes bytes = blockOf(frame_id, block);
      stream.insert(stream.end(), bytes.begin(), bytes.end());
    }
    write(stream);
  }
  static Bytes blockOf(uint16_t frame_id, uint8_t block) {
    tavi_test::ScanPacket packet;
    packet.block_index = block;
    packet.frame_id = frame_id;
    packet.payload = tavi_test::points(200, static_cast<uint16_t>(block * 300));
    return packet.bytes();
  }
  static std::vector<uint16_t> rangesOfRevolution() {
    std::vector<uint16_t> ranges;
    for (size_t block = 1; block <= 18; ++block) {
      for (size_t i = 0; i < 200; ++i) {
        ranges.push_back(static_cast<uint16_t>((block * 300 + i) * 2));
      }
    }
    return ranges;
  }

 private:
  void listen(uint16_t port) {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    const int yes = 1;
    setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    sockaddr_in address = tavi_test::loopbackAddress(ip_, port);
    if (bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(listener_, 8) != 0) {
      throw std::runtime_error("cannot listen on " + ip_);
    }
    port_ = tavi_test::boundPort(listener_);
  }

  void serve() {
    while (!stop_) {
      runActions();
      if (listener_ < 0) {
        if (Clock::now() >= reopen_at_) {
          listen(port_);
        } else {
          std::this_thread::sleep_for(5ms);
        }
        continue;
      }
      if (connection_ < 0) {
        if (tavi_test::waitReadable(listener_, 20ms)) {
          connection_ = ::accept(listener_, nullptr, nullptr);
          std::lock_guard<std::mutex> lock(mutex_);
          accepted_.push_back(Clock::now());
          requests_.emplace_back();
          pending_.clear();
          changed_.notify_all();
        }
        continue;
      }
      if (!tavi_test::waitReadable(connection_, 20ms)) {
        continue;
      }
      uint8_t chunk[4096];
      const ssize_t got = recv(connection_, chunk, sizeof(chunk), 0);
      if (got <= 0) {
        closeConnection(false);  // the device went away
        continue;
      }
      pending_.insert(pending_.end(), chunk, chunk + got);
      answerWholeRequests();
    }
  }

  void answerWholeRequests() {
    while (pending_.size() >= 9) {
      const size_t length = 10u + (static_cast<size_t>(pending_[3]) << 8 | pending_[4]);
      if (pending_.size() < length) {
        return;
      }
      Request request;
      request.code = static_cast<uint16_t>(pending_[5] << 8 | pending_[6]);
      request.payload.assign(pending_.begin() + 9,
                             pending_.begin() + static_cast<std::ptrdiff_t>(length - 1));
      pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(length));
      {
        std::lock_guard<std::mutex> lock(mutex_);
        requests_.back().push_back(request);
        changed_.notify_all();
      }
      if (!silent_) {
        send(tavi_test::commandResponse(request.code, answerTo(request)));
      }
    }
  }

  Bytes answerTo(const Request& request) {
    if (request.code == code(LidarCommandInterface::GET_SERIAL_NUMBER)) {
      return tavi_test::bytesOf("PEER0001");
    }
    if (request.code == code(LidarCommandInterface::GET_WORK_MODE)) {
      return {0, 0, 0, 1};
    }
    if (request.code == code(LidarCommandInterface::SET_SCAN_SPEED) &&
        request.payload.size() == 4) {
      speed_ = request.payload;
    }
    if (request.code == code(LidarCommandInterface::GET_SCAN_SPEED)) {
      return speed_;
    }
    return {};
  }

  void runActions() {
    std::deque<std::function<void()>> actions;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      actions.swap(actions_);
    }
    for (auto& action : actions) {
      action();
      std::lock_guard<std::mutex> lock(mutex_);
      ++done_;
      changed_.notify_all();
    }
  }

  void send(const Bytes& bytes) const {
    size_t sent = 0;
    while (connection_ >= 0 && sent < bytes.size()) {
      const ssize_t n = ::send(connection_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) {
        return;
      }
      sent += static_cast<size_t>(n);
    }
  }

  void closeConnection(bool reset) {
    if (connection_ < 0) {
      return;
    }
    if (reset) {
      const linger abort{1, 0};  // close() sends RST instead of FIN
      setsockopt(connection_, SOL_SOCKET, SO_LINGER, &abort, sizeof(abort));
    }
    ::close(connection_);
    connection_ = -1;
    std::lock_guard<std::mutex> lock(mutex_);
    ended_ = Clock::now();
  }

  const std::string ip_;
  uint16_t port_ = 0;
  // Peer thread only (and the constructor and destructor).
  int listener_ = -1;
  int connection_ = -1;
  Clock::time_point reopen_at_{};
  Bytes pending_;
  Bytes speed_{0, 0, 0x03, 0x84};  // 900 RPM
  std::atomic<bool> silent_{false};
  std::atomic<bool> stop_{false};

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Clock::time_point> accepted_;
  Clock::time_point ended_{};
  std::vector<std::vector<Request>> requests_;
  std::deque<std::function<void()>> actions_;
  size_t posted_ = 0;
  size_t done_ = 0;
  std::thread thread_;
};

// A short back-off keeps the outages short; the waits are the same rule.
constexpr auto kRetryFirst = 10ms;
constexpr auto kRetryMax = 40ms;

std::shared_ptr<Device> deviceOn(LidarPeer& peer, const std::string& ip, bool recover) {
  auto network = std::make_shared<NetworkConfig>(LidarType::SINGLE_LINE, LidarProtocolType::TCP, ip,
                                                 peer.port());
  network->setTcpRetryDelays(kRetryFirst.count(), kRetryMax.count());
  auto config = std::make_shared<DeviceConfig>("reconnecting", LidarType::SINGLE_LINE,
                                               LidarProtocolType::TCP);
  config->setNetworkConfig(network);
  auto params = config->getParams();
  params.recover_connection = recover;
  config->setParams(params);
  return DeviceFactory::create(config);
}

size_t countStartingWith(const tavi_test::LogCapture& log, const std::string& prefix) {
  size_t count = 0;
  for (const std::string& message : log.messages()) {
    count += message.rfind(prefix, 0) == 0 ? 1u : 0u;
  }
  return count;
}

void drain(Device& device) {
  while (!device.waitForFrame(0ms)->isNull()) {
  }
}

void expectRevolution(Device& device, LidarPeer& peer, uint16_t frame_id) {
  drain(device);
  peer.writeRevolution(frame_id);
  auto frame = std::dynamic_pointer_cast<ScanFrame>(device.waitForFrame(5s));
  ASSERT_NE(frame, nullptr) << "no revolution " << frame_id;
  EXPECT_EQ(frame->frameId(), frame_id);
  EXPECT_EQ(frame->toScan().ranges, LidarPeer::rangesOfRevolution());
}

enum class Fault { kClose, kResetMidPacket, kRefuseForAWhile };

struct Case {
  const char* name;
  Fault fault;
  bool recover;
  const char* ip;
};

void PrintTo(const Case& c, std::ostream* os) {
  *os << c.name;
}

class TcpReconnect : public ::testing::TestWithParam<Case> {};

TEST_P(TcpReconnect, ChannelComesBackAndTheDeviceWorksAgain) {
  const Case& c = GetParam();
  LidarPeer peer(c.ip);
  tavi_test::LogCapture log;
  auto device = deviceOn(peer, c.ip, c.recover);
  ASSERT_TRUE(peer.waitForConnection(1));
  ASSERT_EQ(device->start(), 0);
  expectRevolution(*device, peer, 100);
  const uint64_t received_before = device->getStatistics().channels.at(0u).bytes_received;

  std::chrono::milliseconds least_gap = kRetryFirst;
  switch (c.fault) {
    case Fault::kClose:
      peer.closeGracefully();
      break;
    case Fault::kResetMidPacket: {
      // Half a block of a revolution that never ends.
      Bytes half = LidarPeer::blockOf(101, 1);
      half.resize(half.size() / 2);
      peer.write(half);
      // The device has those bytes in hand when the connection goes.
      EXPECT_TRUE(tavi_test::waitUntil([&] {
        return device->getStatistics().channels.at(0u).bytes_received ==
               received_before + half.size();
      }));
      peer.reset();
      break;
    }
    case Fault::kRefuseForAWhile:
      // Several refused attempts, the later ones at the longest wait.
      least_gap = 10 * kRetryMax;
      peer.refuseFor(least_gap);
      break;
  }
  ASSERT_TRUE(peer.waitForConnection(2)) << "no reconnection";
  // libuv's timers count whole milliseconds of a cached loop time.
  EXPECT_GE(peer.acceptedAt(2) - peer.lastEnded(), least_gap - 5ms);

  const std::string where =
      std::string("TCP connection to ") + c.ip + ":" + std::to_string(peer.port());
  if (c.recover) {
    // The same recovery as over UDP, on the new connection.
    const Bytes on{0, 0, 0, 1};
    ASSERT_TRUE(peer.waitForRequest(2, code(LidarCommandInterface::ENABLE_STREAMING), &on));
    std::vector<uint16_t> codes;
    for (const Request& request : peer.requests(2)) {
      codes.push_back(request.code);
    }
    EXPECT_EQ(codes,
              (std::vector<uint16_t>{code(LidarCommandInterface::SET_INITIATE_DEVICE_CONNECTION),
                                     code(LidarCommandInterface::GET_SERIAL_NUMBER),
                                     code(LidarCommandInterface::GET_FIRMWARE_VERSION),
                                     code(LidarCommandInterface::GET_FPGA_VERSION),
                                     code(LidarCommandInterface::GET_PRODUCT_MODEL),
                                     code(LidarCommandInterface::GET_WORK_MODE),
                                     code(LidarCommandInterface::ENABLE_STREAMING),
                                     code(LidarCommandInterface::ENABLE_STREAMING)}));
    EXPECT_TRUE(tavi_test::waitUntil([&] { return device->getStatistics().recoveries == 1; }));
    EXPECT_TRUE(log.waitFor("Device reconnecting recovered"));
  } else {
    // Nothing of the device's own on the new connection. A sleep: what is
    // checked is that nothing comes, and no event marks that; the window is
    // far longer than a recovery takes to send its first request.
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(peer.requests(2).empty());
  }

  // Exchanges and scans work again; the half block of the old stream is gone.
  EXPECT_EQ(device->getIntOption(LidarOption::SCAN_SPEED), 900);
  expectRevolution(*device, peer, 102);
  if (!c.recover) {
    const auto requests = peer.requests(2);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].code, code(LidarCommandInterface::GET_SCAN_SPEED));
    EXPECT_EQ(device->getStatistics().recoveries, 0u);
  }
  EXPECT_EQ(log.count("Timeout waiting for response"), 0u);
  EXPECT_EQ(countStartingWith(log, "Unexpected bytes in the TCP stream"), 0u);
  EXPECT_EQ(countStartingWith(log, where + " lost ("), 1u);
  EXPECT_EQ(log.count(where + " re-established"), 1u);
  EXPECT_EQ(countStartingWith(log, where + " failed"), 0u);
  EXPECT_EQ(device->stop(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, TcpReconnect,
    ::testing::Values(Case{"CloseRecoveryOff", Fault::kClose, false, "127.0.0.41"},
                      Case{"CloseRecoveryOn", Fault::kClose, true, "127.0.0.42"},
                      Case{"ResetMidPacketRecoveryOff", Fault::kResetMidPacket, false,
                           "127.0.0.43"},
                      Case{"ResetMidPacketRecoveryOn", Fault::kResetMidPacket, true, "127.0.0.44"},
                      Case{"RefuseRecoveryOff", Fault::kRefuseForAWhile, false, "127.0.0.45"},
                      Case{"RefuseRecoveryOn", Fault::kRefuseForAWhile, true, "127.0.0.46"}),
    [](const auto& test) { return std::string(test.param.name); });

// A stop() that fails because the connection is down still says what the
// host wants: the recovery on the new connection switches the stream off
// instead of back on.
TEST(TcpReconnectRecovery, AStopThatFailedDuringTheOutageIsKept) {
  LidarPeer peer("127.0.0.49");
  tavi_test::LogCapture log;
  auto device = deviceOn(peer, "127.0.0.49", true);
  ASSERT_TRUE(peer.waitForConnection(1));
  ASSERT_EQ(device->start(), 0);
  peer.refuseFor(1h);  // until the stop has given up waiting for its answer
  EXPECT_NE(device->stop(), 0);
  peer.listenAgain();
  ASSERT_TRUE(peer.waitForConnection(2));
  const Bytes off{0, 0, 0, 0};
  ASSERT_TRUE(peer.waitForRequest(2, code(LidarCommandInterface::ENABLE_STREAMING), &off));
  EXPECT_TRUE(log.waitFor("Device reconnecting recovered"));
  const Bytes on{0, 0, 0, 1};
  for (const Request& request : peer.requests(2)) {
    EXPECT_FALSE(request.code == code(LidarCommandInterface::ENABLE_STREAMING) &&
                 request.payload == on)
        << "the stream was switched back on";
  }
  EXPECT_EQ(device->stop(), 0);  // already off: nothing to do
}

// Teardown while the channel waits for its next attempt, and while a
// recovery is under way against a lidar that no longer answers: neither
// hangs, and the device's threads are joined.
TEST(TcpReconnectTeardown, DeviceGoesAwayWhileWaitingOrRecovering) {
  {
    LidarPeer peer("127.0.0.47");
    tavi_test::LogCapture log;
    auto device = deviceOn(peer, "127.0.0.47", true);
    ASSERT_TRUE(peer.waitForConnection(1));
    peer.refuseFor(1h);
    // Lost: the channel waits for its next attempt, which is refused.
    const std::string lost =
        "TCP connection to 127.0.0.47:" + std::to_string(peer.port()) + " lost";
    ASSERT_TRUE(tavi_test::waitUntil([&] { return countStartingWith(log, lost) == 1; }));
    device.reset();
  }
  {
    LidarPeer peer("127.0.0.48");
    auto device = deviceOn(peer, "127.0.0.48", true);
    ASSERT_TRUE(peer.waitForConnection(1));
    peer.setSilent(true);
    peer.closeGracefully();
    ASSERT_TRUE(peer.waitForConnection(2));
    // The recovery's handshake waits for an answer that does not come.
    ASSERT_TRUE(
        peer.waitForRequest(2, code(LidarCommandInterface::SET_INITIATE_DEVICE_CONNECTION)));
    const auto start = Clock::now();
    device.reset();
    // About one exchange's wait (3 s), not the whole recovery's (18 s).
    EXPECT_LT(Clock::now() - start, 10s);
  }
}

}  // namespace
}  // namespace tavi_lidar
