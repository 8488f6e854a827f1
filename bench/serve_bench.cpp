// tavi-lidar serve's Foxglove server at 30 Hz: a device streams from the
// simulator on 127.0.0.1 (3600 points per revolution) into the server, with
// 0, 1 and 8 WebSocket clients on loopback subscribed to its channel and
// reading everything. Prints the CPU time of the server's thread per
// revolution and, beyond the no-client case, per client and revolution,
// with the messages sent and skipped. Then the server's memory (the
// process's resident size, sampled) under three attacks with the default
// options: a ping flood from a client that never reads (reconnecting each
// time it is let go), 16 stalled clients each asking for 64 subscriptions,
// and every slot taken by idle connections while a newcomer keeps trying.
// Usage: serve_bench [seconds] (default 5).
//
// serve_bench SECONDS N [N ...]: instead, a fleet as `serve --manager` runs
// it: N simulated lidars, each through its own device into one server with
// a channel per lidar, and every channel subscribed (by one client, or more
// where the per-client limit of subscriptions calls for them). Prints
// the server's threads, the CPU of its thread per revolution, and the CPU of
// the devices' own threads (those that appeared when the devices were made:
// the receive path) per revolution, from /proc/self/task/<tid>/schedstat.
#include <poll.h>
#include <spdlog/spdlog.h>
#include <sys/socket.h>
#include <tavi_lidar/device.h>
#include <tavi_lidar/stream_config.h>
#include <tavi_lidar_sim/lidar_simulator.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "serve/foxglove_protocol.h"
#include "serve/foxglove_server.h"
#include "serve/raw_websocket.h"

namespace {

using namespace tavi_lidar;
using Clock = std::chrono::steady_clock;

// Reads and discards everything the clients receive, counting bytes.
class Readers {
 public:
  // Copies only the descriptors, not the sockets, so the clients must outlive this object. Both
  // callers declare their Readers after the vector of sockets, which makes it the first of the two
  // to be destroyed.
  explicit Readers(const std::vector<std::unique_ptr<tavi_test::RawWebSocket>>& clients) {
    for (const auto& client : clients) {
      fds_.push_back({client->fd(), POLLIN, 0});
    }
    // Started last, once the descriptor list is complete: from here on only the thread touches
    // fds_, so the list needs no lock.
    thread_ = std::thread([this] { run(); });
  }
  // The thread sees the flag after its current poll or sleep, each limited to 50 ms, so the join
  // is short even when no data arrives.
  ~Readers() {
    stop_ = true;
    thread_.join();
  }
  uint64_t bytes() const { return bytes_.load(); }

 private:
  void run() {
    std::vector<char> buffer(1 << 20);
    while (!stop_) {
      // A timeout or a poll error leads back to the check of stop_. With no clients poll isn't
      // called at all, and the sleep below keeps the loop from spinning, which would take CPU from
      // the very case used as the baseline.
      if (fds_.empty() || ::poll(fds_.data(), fds_.size(), 50) <= 0) {
        if (fds_.empty()) {
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        continue;
      }
      for (auto& entry : fds_) {
        if ((entry.revents & POLLIN) != 0) {
          // One read per ready socket and pass, without blocking, so that a busy client can't hold
          // up the others. Whatever is left makes the next poll return at once. The buffer is
          // overwritten each time, as only the length counts.
          const ssize_t n = ::recv(entry.fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
          // The check also keeps a result of -1 from being cast to a huge unsigned count.
          if (n > 0) {
            bytes_ += static_cast<uint64_t>(n);
          }
        }
      }
    }
  }

  std::vector<pollfd> fds_;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> bytes_{0};
  std::thread thread_;
};

struct Figures {
  double revolutions_per_s = 0;
  double cpu_per_revolution_us = 0;
  double cpu_share = 0;  // of one core
  uint64_t sent = 0;
  uint64_t skipped = 0;
  uint64_t dropped = 0;
  double received_mb_per_s = 0;
};

// Runs simulator, device, server and clients in this one process and measures in the steady state:
// start everything, let it warm up, read the counters, sleep, read them again, and only then stop.
// The simulator and reader threads don't distort the CPU figure, because that comes from the
// server's own thread time.
Figures measure(int clients, int seconds) {
  tavi_lidar_sim::SimulatorConfig config;  // 127.0.0.1, a free port
  tavi_lidar_sim::LidarSimulator simulator(config);
  simulator.start();
  auto network = std::make_shared<NetworkConfig>(LidarType::SINGLE_LINE, LidarProtocolType::UDP,
                                                 "127.0.0.1", simulator.port());
  auto device_config =
      std::make_shared<DeviceConfig>("bench", LidarType::SINGLE_LINE, LidarProtocolType::UDP);
  device_config->setNetworkConfig(network);
  auto device = DeviceFactory::create(device_config);

  tavi_cli::FoxgloveServerOptions options;
  // Port 0 lets the system pick a free port, and start() returns the one the clients then connect
  // to.
  options.port = 0;
  auto server = std::make_shared<tavi_cli::FoxgloveServer>(options);
  server->addChannel("bench");
  const uint16_t port = server->start();

  std::vector<std::unique_ptr<tavi_test::RawWebSocket>> sockets;
  for (int i = 0; i < clients; ++i) {
    auto socket = std::make_unique<tavi_test::RawWebSocket>(port);
    socket->handshake("127.0.0.1:" + std::to_string(port), tavi_cli::foxglove::kSubprotocol);
    // "id" is the client's own name for the subscription, while "channelId" has to match the
    // number passed to publish() below, which is 1 for the only channel.
    socket->sendText(R"({"op":"subscribe","subscriptions":[{"id":1,"channelId":1}]})");
    sockets.push_back(std::move(socket));
  }
  // Reading begins before the device is started, so the clients have no backlog when the first
  // frames arrive.
  Readers readers(sockets);

  auto streams = std::make_shared<StreamConfig>();
  streams->enableStream(LidarStreamType::SCAN, 30.0);
  // The callback holds its own shared reference to the server, so the server exists for as long as
  // the callback does.
  device->start(streams, [server](std::shared_ptr<Frame> frame) { server->publish(1, frame); });
  std::this_thread::sleep_for(std::chrono::seconds(1));  // warm-up

  const auto before = server->counters();
  const auto cpu_before = server->threadCpuTime();
  const uint64_t bytes_before = readers.bytes();
  const auto start = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  // The second readings come before the stop calls, which keeps the cost of shutting down out of
  // the figures.
  const auto cpu_after = server->threadCpuTime();
  const auto after = server->counters();
  // Measured rather than taken from the argument, since sleep_for may last longer than asked.
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();
  const uint64_t bytes_after = readers.bytes();
  // The source stops before the sink, so the server isn't shut down while the device is still
  // streaming into it.
  device->stop();
  server->stop();

  Figures f;
  const auto revolutions = static_cast<double>(after.revolutions - before.revolutions);
  const double cpu_s = std::chrono::duration<double>(cpu_after - cpu_before).count();
  f.revolutions_per_s = revolutions / wall;
  // For example, 0.015 s of CPU over 150 revolutions (5 s at 30 Hz) gives 100 us per revolution
  // and, over 5 s of wall time, a share of 0.003. With no revolutions the figure is 0 instead of a
  // division by zero.
  f.cpu_per_revolution_us = revolutions > 0 ? cpu_s / revolutions * 1e6 : 0;
  f.cpu_share = cpu_s / wall;
  f.sent = after.messages_sent - before.messages_sent;
  f.skipped = after.skipped - before.skipped;
  f.dropped = after.handoff_dropped - before.handoff_dropped;
  f.received_mb_per_s = static_cast<double>(bytes_after - bytes_before) / wall / 1e6;
  return f;
}

// Linux lists each thread of the process as a directory under /proc/self/task whose name is the
// thread id.
std::set<int> threadIds() {
  std::set<int> ids;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    ids.insert(std::stoi(entry.path().filename().string()));
  }
  return ids;
}

// CPU time of threads of this process so far, in nanoseconds.
uint64_t cpuNsOf(const std::set<int>& threads) {
  uint64_t total = 0;
  for (int tid : threads) {
    // The first field of schedstat is the time the thread has spent on a CPU, in nanoseconds; the
    // remaining fields aren't read. For a thread that has ended the file can't be opened and ns
    // stays 0, so both readings have to be taken while the threads are alive.
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/schedstat");
    uint64_t ns = 0;
    in >> ns;
    total += ns;
  }
  return total;
}

// Ids present now but not in the earlier snapshot: with {10, 11} before and {10, 12} now the
// result is {12}. Threads that have ended in between are ignored.
std::set<int> newSince(const std::set<int>& before) {
  std::set<int> added;
  for (int tid : threadIds()) {
    if (before.count(tid) == 0) {
      added.insert(tid);
    }
  }
  return added;
}

// Threads are told apart purely by when they appear, so the order of construction matters:
// simulators, snapshot, devices, snapshot, server, count, and only then the clients and their
// reader. Moving a step across a snapshot would book its threads to the wrong group.
void measureFleet(size_t lidars, int seconds) {
  std::vector<std::unique_ptr<tavi_lidar_sim::LidarSimulator>> simulators;
  for (size_t i = 0; i < lidars; ++i) {
    tavi_lidar_sim::SimulatorConfig config;  // 127.0.0.1, a free port
    simulators.push_back(std::make_unique<tavi_lidar_sim::LidarSimulator>(config));
    simulators.back()->start();
  }
  // Taken after all simulators have started, so that their threads count neither for the devices
  // nor for the server.
  const std::set<int> before_devices = threadIds();
  std::vector<std::shared_ptr<Device>> devices;
  for (size_t i = 0; i < lidars; ++i) {
    const std::string name = "lidar" + std::to_string(i);
    auto network = std::make_shared<NetworkConfig>(LidarType::SINGLE_LINE, LidarProtocolType::UDP,
                                                   "127.0.0.1", simulators[i]->port());
    auto device_config =
        std::make_shared<DeviceConfig>(name, LidarType::SINGLE_LINE, LidarProtocolType::UDP);
    device_config->setNetworkConfig(network);
    devices.push_back(DeviceFactory::create(device_config));
  }
  // Closes the devices' group and opens the server's: what is new since before_devices belongs to
  // the devices, what appears after this to the server.
  const std::set<int> before_server = threadIds();
  tavi_cli::FoxgloveServerOptions options;
  options.port = 0;
  auto server = std::make_shared<tavi_cli::FoxgloveServer>(options);
  for (size_t i = 0; i < lidars; ++i) {
    // Channels are added in the order of the lidars and later addressed from 1, so lidar0 is
    // channel 1 and lidar i is channel i + 1.
    server->addChannel("lidar" + std::to_string(i));
  }
  const uint16_t port = server->start();
  // Counted before the Readers thread exists, which would otherwise be taken for one of the
  // server's.
  const size_t server_threads = newSince(before_server).size();

  // Every channel subscribed, by as few clients as the per-client limit of
  // subscriptions allows.
  std::vector<std::unique_ptr<tavi_test::RawWebSocket>> sockets;
  // Walks the channel ids in steps of the limit. With 7 lidars and a limit of 3, the clients would
  // take channels 1-3, 4-6 and 7.
  for (size_t first = 1; first <= lidars; first += options.max_subscriptions) {
    sockets.push_back(std::make_unique<tavi_test::RawWebSocket>(port));
    sockets.back()->handshake("127.0.0.1:" + std::to_string(port),
                              tavi_cli::foxglove::kSubprotocol);
    std::string subscribe = R"({"op":"subscribe","subscriptions":[)";
    const size_t last = std::min(lidars, first + options.max_subscriptions - 1);
    for (size_t i = first; i <= last; ++i) {
      // The explicit std::string makes this a string concatenation, as two literals can't be
      // added. The comma goes before every entry but the first, so ids 2 and 3 following 1 give
      // {"id":1,"channelId":1},{"id":2,"channelId":2},{"id":3,"channelId":3}.
      subscribe += (i > first ? "," : "") + std::string(R"({"id":)") + std::to_string(i) +
                   R"(,"channelId":)" + std::to_string(i) + "}";
    }
    subscribe += "]}";
    sockets.back()->sendText(subscribe);
  }
  Readers readers(sockets);

  for (size_t i = 0; i < lidars; ++i) {
    auto streams = std::make_shared<StreamConfig>();
    streams->enableStream(LidarStreamType::SCAN, 30.0);
    const auto channel = static_cast<uint32_t>(i + 1);
    // The channel number is captured by value, because the callback runs long after this pass of
    // the loop has ended.
    devices[i]->start(streams, [server, channel](std::shared_ptr<Frame> frame) {
      server->publish(channel, frame);
    });
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));  // warm-up
  // The difference between the two earlier snapshots. A fresh list of threads here would also
  // contain those of the server and the reader.
  std::set<int> receiving;
  for (int tid : before_server) {
    if (before_devices.count(tid) == 0) {
      receiving.insert(tid);
    }
  }
  const auto before = server->counters();
  const auto cpu_before = server->threadCpuTime();
  // Both readings of the devices' CPU lie before device->stop(), while their threads still have a
  // schedstat file.
  const uint64_t receiving_before = cpuNsOf(receiving);
  const auto start = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const auto cpu_after = server->threadCpuTime();
  const uint64_t receiving_after = cpuNsOf(receiving);
  const auto after = server->counters();
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();
  for (auto& device : devices) {
    device->stop();
  }
  server->stop();

  const auto revolutions = static_cast<double>(after.revolutions - before.revolutions);
  // With no revolutions the divisor is 1, so the row shows the total CPU of the window rather than
  // a division by zero.
  const double per = revolutions > 0 ? revolutions : 1.0;
  const double server_s = std::chrono::duration<double>(cpu_after - cpu_before).count();
  // Both CPU columns are in microseconds: the server's from seconds (times 1e6), the devices' from
  // nanoseconds (divided by 1e3). Both are divided by the server's count of revolutions, not by
  // one taken from the devices.
  std::printf("%6zu %8.1f %8zu %8zu %14.1f %16.1f %10.1f%% %8llu %8llu %8llu\n", lidars,
              revolutions / wall, server_threads, receiving.size(), server_s / per * 1e6,
              static_cast<double>(receiving_after - receiving_before) / 1e3 / per,
              server_s / wall * 100.0,
              static_cast<unsigned long long>(after.messages_sent - before.messages_sent),
              static_cast<unsigned long long>(after.skipped - before.skipped),
              static_cast<unsigned long long>(after.handoff_dropped - before.handoff_dropped));
}

// The process's resident set size in MB.
double residentMb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) {
      // Skips the six characters of "VmRSS:"; atof then passes over the blanks and stops at the
      // unit. The value is in kB, so 12288 becomes 12.0.
      return std::atof(line.c_str() + 6) / 1024.0;
    }
  }
  return 0;
}

// The largest resident size seen while it runs.
class PeakMemory {
 public:
  // The first sample is taken here, before the thread runs, so the peak is at least the size at
  // construction however late the thread gets going.
  PeakMemory() : peak_(residentMb()) {
    thread_ = std::thread([this] {
      while (!stop_) {
        double now = residentMb();
        double seen = peak_.load();
        // Raises the stored peak and never lowers it. A failed exchange, which the weak form may
        // report without cause, reloads seen, and the loop ends once the stored value is no longer
        // below now.
        while (now > seen && !peak_.compare_exchange_weak(seen, now)) {
        }
        // Sampling every 20 ms means that a shorter spike can go unseen.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
  }
  ~PeakMemory() {
    stop_ = true;
    thread_.join();
  }
  double peak() const { return peak_.load(); }

 private:
  std::atomic<double> peak_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The running setup shared by the three memory scenarios: the constructor brings up simulator,
// device and server and starts streaming, the destructor stops them. All of it lives in this
// process, so the resident sizes include the simulator and the device; what matters is the change
// between the columns.
struct Streaming {
  Streaming() {
    tavi_lidar_sim::SimulatorConfig config;
    simulator = std::make_unique<tavi_lidar_sim::LidarSimulator>(config);
    simulator->start();
    auto network = std::make_shared<NetworkConfig>(LidarType::SINGLE_LINE, LidarProtocolType::UDP,
                                                   "127.0.0.1", simulator->port());
    auto device_config =
        std::make_shared<DeviceConfig>("bench", LidarType::SINGLE_LINE, LidarProtocolType::UDP);
    device_config->setNetworkConfig(network);
    device = DeviceFactory::create(device_config);
    tavi_cli::FoxgloveServerOptions options;
    options.port = 0;
    server = std::make_shared<tavi_cli::FoxgloveServer>(options);
    server->addChannel("bench");
    port = server->start();
    auto streams = std::make_shared<StreamConfig>();
    streams->enableStream(LidarStreamType::SCAN, 30.0);
    // A local copy for the lambda to capture. Naming the member inside the lambda would capture
    // this instead of a reference of its own to the server.
    auto target = server;
    device->start(streams, [target](std::shared_ptr<Frame> frame) { target->publish(1, frame); });
  }
  // The device stops first so that frames cease before the server goes. The members are then
  // released in reverse order of declaration, the simulator last.
  ~Streaming() {
    device->stop();
    server->stop();
  }
  std::string host() const { return "127.0.0.1:" + std::to_string(port); }

  std::unique_ptr<tavi_lidar_sim::LidarSimulator> simulator;
  std::shared_ptr<Device> device;
  std::shared_ptr<tavi_cli::FoxgloveServer> server;
  uint16_t port = 0;
};

void printAttack(const char* name, double before, double peak, double after,
                 const std::string& what) {
  std::printf("%-34s %10.1f %10.1f %10.1f   %s\n", name, before, peak, after, what.c_str());
}

// The outer loop opens one connection after another until the time is up, the inner one sends
// pings on it as fast as the socket takes them. Nothing is read after the handshake, so answers to
// the pings pile up on the way back.
void pingFlood(int seconds) {
  Streaming live;
  // Lets streaming settle, so that the "before" figure already contains the memory of normal
  // operation.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const double before = residentMb();
  PeakMemory peak;
  // 125 bytes is the largest payload the WebSocket protocol allows in a control frame such as a
  // ping.
  const std::string payload(125, 'p');
  uint64_t bytes = 0;
  int connections = 0;
  const auto end = Clock::now() + std::chrono::seconds(seconds);
  while (Clock::now() < end) {
    tavi_test::RawWebSocket flooder(live.port, 2048);
    ++connections;
    // rfind with position 0 tests only the start of the reply. Anything but status 101 means that
    // the upgrade was refused, and after a short pause the next pass tries again with a new
    // socket.
    if (flooder.handshake(live.host(), tavi_cli::foxglove::kSubprotocol).rfind("HTTP/1.1 101", 0) !=
        0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    bool gone = false;
    while (!gone && Clock::now() < end) {
      if (flooder.sendPingNow(payload, &gone)) {
        // The 6 bytes are the frame's header (2) and the mask (4) that a client has to send, so
        // each ping counts as 131 bytes.
        bytes += payload.size() + 6;
      } else if (!gone) {
        // A ping that couldn't be sent on a connection not reported gone: wait up to 200 ms for
        // room. A timeout alone isn't taken as the end, since a full socket looks the same; the
        // server must also report no open client before a new connection is made.
        pollfd entry{flooder.fd(), POLLOUT, 0};
        // Let go by the server: its reading stops, and so do our sends.
        if (::poll(&entry, 1, 200) == 0 && live.server->counters().clients_open == 0) {
          break;
        }
      }
    }
  }
  const auto counters = live.server->counters();
  // The memory sampler keeps running through this pause, and the "after" size is read at its end,
  // so it shows what remains once the connections are gone.
  std::this_thread::sleep_for(std::chrono::seconds(2));  // closing handshakes time out
  char what[200];
  std::snprintf(what, sizeof(what),
                "%.0f MB of pings over %d connections, %llu let go, most held for one %.0f KB",
                static_cast<double>(bytes) / 1e6, connections,
                static_cast<unsigned long long>(counters.clients_over_budget),
                static_cast<double>(counters.max_held_bytes) / 1024.0);
  printAttack("ping flood, never reading", before, peak.peak(), residentMb(), what);
}

// The clients subscribe and then read nothing for the whole run. They are kept in the vector until
// the function returns, so "after" is here the size with all 16 still connected, unlike in the
// ping flood.
void stalledClients(int seconds) {
  Streaming live;
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const double before = residentMb();
  PeakMemory peak;
  std::vector<std::unique_ptr<tavi_test::RawWebSocket>> stalled;
  for (int c = 0; c < 16; ++c) {
    auto client = std::make_unique<tavi_test::RawWebSocket>(live.port, 2048);
    client->handshake(live.host(), tavi_cli::foxglove::kSubprotocol);
    std::string request = R"({"op":"subscribe","subscriptions":[)";
    for (int s = 0; s < 64; ++s) {
      // Ids 1 to 64 all name channel 1, so each client asks for the same stream 64 times over.
      request += (s == 0 ? "" : ",") + std::string(R"({"id":)") + std::to_string(s + 1) +
                 R"(,"channelId":1})";
    }
    client->sendText(request + "]}");
    stalled.push_back(std::move(client));
  }
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const auto counters = live.server->counters();
  const double at_end = residentMb();
  char what[200];
  std::snprintf(what, sizeof(what),
                "16 clients, %llu revolutions skipped, most held for one %.0f KB",
                static_cast<unsigned long long>(counters.skipped),
                static_cast<double>(counters.max_held_bytes) / 1024.0);
  printAttack("16 stalled, 64 subscriptions each", before, peak.peak(), at_end, what);
}

// The 16 connections complete the handshake and then send nothing, not even a subscription. The
// time until a newcomer gets in shows how long they can keep the slots; the tries end after 30 s
// if none succeeds.
void idleSlots() {
  Streaming live;
  const double before = residentMb();
  PeakMemory peak;
  std::vector<std::unique_ptr<tavi_test::RawWebSocket>> idle;
  for (int c = 0; c < 16; ++c) {
    // Held in the vector so that the connections stay open while the newcomer tries.
    idle.push_back(std::make_unique<tavi_test::RawWebSocket>(live.port));
    idle.back()->handshake(live.host(), tavi_cli::foxglove::kSubprotocol);
  }
  const auto start = Clock::now();
  int attempts = 0;
  bool admitted = false;
  while (!admitted && Clock::now() - start < std::chrono::seconds(30)) {
    // Each try uses a new connection, which is dropped at the end of the pass, whether it was
    // admitted or refused.
    tavi_test::RawWebSocket newcomer(live.port);
    ++attempts;
    admitted = newcomer.handshake(live.host(), tavi_cli::foxglove::kSubprotocol)
                   .rfind("HTTP/1.1 101", 0) == 0;
    if (!admitted) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  char what[200];
  std::snprintf(what, sizeof(what), "16 idle of 16 slots: newcomer %s after %.1f s (%d tries)",
                admitted ? "admitted" : "still refused",
                std::chrono::duration<double>(Clock::now() - start).count(), attempts);
  printAttack("idle connections in every slot", before, peak.peak(), residentMb(), what);
}

}  // namespace

int main(int argc, char** argv) {
  // atoi returns 0 for text that isn't a number, so "abc" and "0" both end up as 1 s.
  const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  spdlog::set_level(spdlog::level::warn);
  if (argc > 2) {
    std::printf(
        "Foxglove server, N lidars at 30 Hz (3600 points), one client subscribed to "
        "all, %d s per row\n",
        seconds);
    std::printf("%6s %8s %8s %8s %14s %16s %11s %8s %8s %8s\n", "N", "rev/s", "server", "device",
                "server CPU/rev", "devices CPU/rev", "server CPU", "sent", "skipped", "dropped");
    std::printf("%6s %8s %8s %8s %14s %16s %11s\n", "", "", "threads", "threads", "(us)", "(us)",
                "share");
    for (int i = 2; i < argc; ++i) {
      // Raised to at least 1 before the cast, because a negative number would turn into an
      // enormous size_t.
      measureFleet(static_cast<size_t>(std::max(1, std::atoi(argv[i]))), seconds);
    }
    return 0;
  }
  std::printf("Foxglove server, one lidar at 30 Hz (3600 points), %d s per row\n", seconds);
  std::printf("%8s %8s %14s %16s %10s %8s %8s %8s %10s\n", "clients", "rev/s", "CPU/rev (us)",
              "CPU/client (us)", "CPU share", "sent", "skipped", "dropped", "recv MB/s");
  double baseline = 0;
  // The case without clients has to come first, as it sets the baseline for the others.
  for (const int clients : {0, 1, 8}) {
    const Figures f = measure(clients, seconds);
    if (clients == 0) {
      baseline = f.cpu_per_revolution_us;
    }
    // With a baseline of 40 us and 120 us for 8 clients, each client costs (120 - 40) / 8 = 10 us
    // per revolution. Noise between the runs can push a small figure below zero.
    const double per_client = clients > 0 ? (f.cpu_per_revolution_us - baseline) / clients : 0.0;
    std::printf("%8d %8.1f %14.1f %16.1f %9.2f%% %8llu %8llu %8llu %10.2f\n", clients,
                f.revolutions_per_s, f.cpu_per_revolution_us, per_client, f.cpu_share * 100.0,
                static_cast<unsigned long long>(f.sent), static_cast<unsigned long long>(f.skipped),
                static_cast<unsigned long long>(f.dropped), f.received_mb_per_s);
  }
  std::printf("\nServer memory under attack (resident MB of the process: before, peak, after)\n");
  std::printf("%-34s %10s %10s %10s\n", "attack", "before", "peak", "after");
  // The three scenarios run one after another in the same process, so a later "before" may include
  // memory that the allocator kept from an earlier one. The flood lasts at least 10 s even when
  // shorter rows were asked for.
  pingFlood(std::max(seconds, 10));
  stalledClients(seconds);
  idleSlots();
  return 0;
}
