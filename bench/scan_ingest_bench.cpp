// Scan ingestion on loopback:
//  1. revolutions per second that one device assembles and publishes from a
//     blasting simulator, beside a bare blocking socket receiving the same
//     blast (the ceiling of the machine's loopback path);
//  2. delay from handing the last packet of a revolution to the simulator
//     until the start callback runs (median, 99th percentile);
//  3. the framer and assembler alone on byte vectors (no sockets), and each
//     datagram's way from the receive slot to its revolution's frame: the
//     copy into the receive buffer, assembly, and the frame built;
//  4. revolutions per second over TCP, with the simulator writing one packet
//     per write, whole revolutions per write, and 1000-byte writes.
// Prints its figures; every blast is bounded in count and time.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <spdlog/spdlog.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <tavi_lidar/device.h>
#include <tavi_lidar/frame.h>
#include <tavi_lidar_sim/lidar_simulator.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "detail/device/device_impl.h"
#include "detail/device/scan_assembler.h"
#include "detail/protocol/command_packet.h"
#include "detail/protocol/tcp_stream_framer.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace tavi_lidar;

constexpr uint64_t kBlastRevolutions = 3000;
constexpr int kInProcessRuns = 15;

std::shared_ptr<Device> makeDevice(const tavi_lidar_sim::LidarSimulator& simulator) {
  const auto protocol = simulator.config().transport == tavi_lidar_sim::Transport::kTcp
                            ? LidarProtocolType::TCP
                            : LidarProtocolType::UDP;
  auto network = std::make_shared<NetworkConfig>(LidarType::SINGLE_LINE, protocol, "127.0.0.1",
                                                 simulator.port());
  auto config = std::make_shared<DeviceConfig>("bench", LidarType::SINGLE_LINE, protocol);
  config->setNetworkConfig(network);
  return DeviceFactory::create(config);
}

tavi_lidar_sim::SimulatorConfig manualConfig() {
  tavi_lidar_sim::SimulatorConfig config;
  config.pacing = tavi_lidar_sim::Pacing::kManual;
  return config;
}

// A plain blocking socket that registers itself as the simulator's client and
// counts the revolutions of a blast (packets whose block index is the last).
double bareSocketRevolutionsPerSecond() {
  tavi_lidar_sim::LidarSimulator simulator(manualConfig());
  simulator.start();
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  int buffer = 8 << 20;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof(buffer));
  timeval timeout{0, 200000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_port = htons(simulator.port());
  inet_pton(AF_INET, "127.0.0.1", &peer.sin_addr);
  const uint8_t payload[64] = {};
  const auto request = detail::buildCommandRequest(0x209, payload, sizeof(payload));
  sendto(fd, request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&peer), sizeof(peer));
  uint8_t datagram[2048];
  recv(fd, datagram, sizeof(datagram), 0);  // the answer

  tavi_lidar_sim::BlastOptions blast;
  blast.revolutions = kBlastRevolutions;
  blast.duration = std::chrono::seconds(20);
  const auto begin = Clock::now();
  simulator.startBlast(blast);
  uint64_t revolutions = 0;
  auto last = begin;
  while (true) {
    const ssize_t n = recv(fd, datagram, sizeof(datagram), 0);
    if (n < 0) {
      break;  // the blast is over
    }
    if (n >= 40 && datagram[0] == 'T' && datagram[15] == 18) {
      ++revolutions;
      last = Clock::now();
    }
  }
  close(fd);
  return static_cast<double>(revolutions) / std::chrono::duration<double>(last - begin).count();
}

int64_t threadCpuNs(bool user) {
  rusage usage{};
  getrusage(RUSAGE_THREAD, &usage);
  const timeval& time = user ? usage.ru_utime : usage.ru_stime;
  return static_cast<int64_t>(time.tv_sec) * 1000000000 + static_cast<int64_t>(time.tv_usec) * 1000;
}

// CPU of the device's receiving thread (user, system) between its first and
// its last frame, per revolution: taken in the frame callback, which runs on
// that thread. Independent of how fast the simulator manages to send.
struct LoopThreadCpu {
  double user_us = 0;
  double system_us = 0;
};

double deviceRevolutionsPerSecond(uint64_t& received, uint64_t& sent,
                                  tavi_lidar_sim::SimulatorConfig config = manualConfig(),
                                  LoopThreadCpu* cpu = nullptr) {
  tavi_lidar_sim::LidarSimulator simulator(config);
  simulator.start();
  auto device = makeDevice(simulator);
  std::atomic<uint64_t> frames{0};
  std::atomic<int64_t> last_ns{0};
  int64_t first_user = 0;
  int64_t first_system = 0;
  std::atomic<int64_t> last_user{0};
  std::atomic<int64_t> last_system{0};
  auto streams = std::make_shared<StreamConfig>();
  device->start(streams, [&](std::shared_ptr<Frame>) {
    if (frames.fetch_add(1) == 0) {
      first_user = threadCpuNs(true);
      first_system = threadCpuNs(false);
    } else {
      last_user = threadCpuNs(true);
      last_system = threadCpuNs(false);
    }
    last_ns = Clock::now().time_since_epoch().count();
  });
  tavi_lidar_sim::BlastOptions blast;
  blast.revolutions = kBlastRevolutions;
  blast.duration = std::chrono::seconds(20);
  const auto begin = Clock::now();
  simulator.startBlast(blast);
  simulator.waitForBlast(std::chrono::seconds(30));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // let the last packets land
  device->stop();
  received = frames;
  sent = simulator.counters().revolutions;
  if (cpu != nullptr && received > 1) {
    cpu->user_us =
        static_cast<double>(last_user - first_user) / 1e3 / static_cast<double>(received - 1);
    cpu->system_us =
        static_cast<double>(last_system - first_system) / 1e3 / static_cast<double>(received - 1);
  }
  const auto end = Clock::time_point(Clock::duration(last_ns.load()));
  return static_cast<double>(frames.load()) / std::chrono::duration<double>(end - begin).count();
}

// One revolution of 18 blocks of 200 points (raw ranges without marker
// bytes), written out once.
std::vector<std::vector<uint8_t>> revolutionPackets() {
  std::vector<std::vector<uint8_t>> packets;
  for (uint8_t block = 1; block <= 18; ++block) {
    std::vector<uint8_t> packet(40 + 800 + 4, 0);
    packet[0] = 'T';
    packet[1] = 'Q';
    packet[6] = static_cast<uint8_t>(packet.size() >> 8);
    packet[7] = static_cast<uint8_t>(packet.size());
    packet[15] = block;
    for (size_t i = 40; i + 4 < packet.size(); i += 4) {
      packet[i + 1] = static_cast<uint8_t>(i);
    }
    packets.push_back(packet);
  }
  return packets;
}

void callbackLatency() {
  tavi_lidar_sim::LidarSimulator simulator(manualConfig());
  simulator.start();
  auto device = makeDevice(simulator);
  std::mutex mutex;
  std::condition_variable called;
  Clock::time_point callback_time;
  bool done = false;
  auto streams = std::make_shared<StreamConfig>();
  device->start(streams, [&](std::shared_ptr<Frame>) {
    std::lock_guard<std::mutex> lock(mutex);
    callback_time = Clock::now();
    done = true;
    called.notify_one();
  });

  const auto packets = revolutionPackets();
  std::vector<double> micros;
  for (int round = 0; round < 2000; ++round) {
    for (size_t i = 0; i + 1 < packets.size(); ++i) {
      simulator.sendRaw(packets[i]);
    }
    std::unique_lock<std::mutex> lock(mutex);
    done = false;
    lock.unlock();
    const auto t0 = Clock::now();
    simulator.sendRaw(packets.back());
    lock.lock();
    if (!called.wait_for(lock, std::chrono::seconds(1), [&] { return done; })) {
      continue;  // a lost datagram; not a latency sample
    }
    micros.push_back(std::chrono::duration<double, std::micro>(callback_time - t0).count());
  }
  std::sort(micros.begin(), micros.end());
  if (micros.empty()) {
    std::printf("latency: no samples\n");
    return;
  }
  std::printf("last packet -> start callback (%zu samples): median %.1f us, p99 %.1f us\n",
              micros.size(), micros[micros.size() / 2], micros[micros.size() * 99 / 100]);
}

// The receive path's own cost, without sockets: packets framed out of a
// merged TCP stream and assembled, on this thread.
void inProcessIngest() {
  std::vector<uint8_t> stream;
  for (const auto& packet : revolutionPackets()) {
    stream.insert(stream.end(), packet.begin(), packet.end());
  }
  detail::ScanAssembler assembler;
  assembler.setBlockCount(18);
  detail::TcpStreamFramer framer;
  uint64_t revolutions = 0;
  auto assemble = [&](const uint8_t* data, size_t size) {
    revolutions += assembler.add(data, size) != nullptr;
  };
  // The best of several runs: the figure of an undisturbed core.
  constexpr int kRounds = 2000;
  double seconds = 1e9;
  for (int run = 0; run < kInProcessRuns; ++run) {
    const auto begin = Clock::now();
    for (int round = 0; round < kRounds; ++round) {
      framer.push(stream.data(), stream.size(), assemble);
    }
    seconds = std::min(seconds, std::chrono::duration<double>(Clock::now() - begin).count());
  }
  const double packets = 18.0 * kRounds;
  std::printf(
      "in process (framer + assembler, one thread): %.0f revolutions/s, %.0f ns per packet "
      "(best of %d)\n",
      kRounds / seconds, seconds * 1e9 / packets, kInProcessRuns);
}

// One thread, no sockets: each datagram copied from a receive slot into the
// receive buffer (as the channel does), assembled, and every revolution built
// into its frame the way the device does, then dropped.
void inProcessToFrames() {
  const auto packets = revolutionPackets();
  detail::ScanAssembler assembler;
  assembler.setBlockCount(18);
  std::vector<uint8_t> receive_buffer;
  uint64_t checksum = 0;
  constexpr int kRounds = 2000;
  double seconds = 1e9;
  for (int run = 0; run < kInProcessRuns; ++run) {
    const auto begin = Clock::now();
    for (int round = 0; round < kRounds; ++round) {
      for (const auto& packet : packets) {
        receive_buffer.assign(packet.begin(), packet.end());
        auto* revolution = assembler.add(receive_buffer.data(), receive_buffer.size());
        if (revolution != nullptr) {
          const auto frame = detail::DeviceImpl::buildScanFrame(*revolution);
          checksum += frame->data()[frame->size() / 2];
        }
      }
    }
    seconds = std::min(seconds, std::chrono::duration<double>(Clock::now() - begin).count());
  }
  std::printf(
      "in process (receive buffer + assembler + frame, one thread): %.0f revolutions/s, %.0f ns "
      "per packet (best of %d; checksum %llu)\n",
      kRounds / seconds, seconds * 1e9 / (18.0 * kRounds), kInProcessRuns,
      static_cast<unsigned long long>(checksum % 10));
}

}  // namespace

int main(int argc, char** argv) {
  spdlog::set_level(spdlog::level::warn);
  // --in-process: the stages without sockets only (for a profiler or
  // counters such as perf stat).
  if (argc > 1 && std::string_view(argv[1]) == "--in-process") {
    inProcessIngest();
    inProcessToFrames();
    return 0;
  }
  std::printf("bare socket: %.0f revolutions/s (18 packets of 844 bytes each)\n",
              bareSocketRevolutionsPerSecond());
  uint64_t received = 0;
  uint64_t sent = 0;
  LoopThreadCpu cpu;
  const double rate = deviceRevolutionsPerSecond(received, sent, manualConfig(), &cpu);
  std::printf("device: %.0f revolutions/s assembled and published (%llu of %llu sent)\n", rate,
              static_cast<unsigned long long>(received), static_cast<unsigned long long>(sent));
  std::printf(
      "device's receiving thread: %.1f us CPU per revolution (user %.1f, system %.1f), "
      "%.0f revolutions/s per core\n",
      cpu.user_us + cpu.system_us, cpu.user_us, cpu.system_us, 1e6 / (cpu.user_us + cpu.system_us));
  callbackLatency();
  inProcessIngest();
  inProcessToFrames();

  // The same blast over TCP: one write per packet, and whole revolutions in
  // one write (the device cuts the stream into packets).
  for (auto writes :
       {tavi_lidar_sim::TcpScanWrites::kPerPacket, tavi_lidar_sim::TcpScanWrites::kBackToBack,
        tavi_lidar_sim::TcpScanWrites::kSplit}) {
    auto config = manualConfig();
    config.transport = tavi_lidar_sim::Transport::kTcp;
    config.faults.tcp_scan_writes = writes;
    config.faults.tcp_split_bytes = 1000;
    const char* name = writes == tavi_lidar_sim::TcpScanWrites::kPerPacket    ? "per packet"
                       : writes == tavi_lidar_sim::TcpScanWrites::kBackToBack ? "back to back"
                                                                              : "1000-byte writes";
    const double tcp_rate = deviceRevolutionsPerSecond(received, sent, config);
    std::printf("device over TCP (%s): %.0f revolutions/s (%llu of %llu sent)\n", name, tcp_rate,
                static_cast<unsigned long long>(received), static_cast<unsigned long long>(sent));
  }
  return 0;
}
