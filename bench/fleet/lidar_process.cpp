/*
 * Runs the simulated lidars in a forked child, so that their CPU and memory stay out of the
 * receiver's figures. Two pipes join the processes: the child first writes one port per lidar,
 * then answers each 'g' with a start time, the sender's result and the per-lidar counts, and
 * leaves on 'q' or end of file. The point clouds themselves travel over UDP. The parent's calls
 * must follow that order, namely constructor, startStream, collect and destructor, since the pipe
 * carries raw values without any tags.
 */
#include "fleet/lidar_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <tavi_lidar_sim/lidar_simulator.h>
#include <tavi_lidar_sim/sim_wire.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <random>
#include <thread>

#include "fleet/stream_shape.h"
#include "fleet/system.h"

namespace fleet {
namespace {

// Gives the parent time to read the start time and be waiting when the first packet leaves.
constexpr int64_t kStartDelayNs = 50'000'000;  // from "go" to the first packet
constexpr auto kReadyBound = std::chrono::seconds(30);
constexpr size_t kSceneRevolutions = 8;

tavi_lidar_sim::SimulatorConfig simulatorConfig() {
  tavi_lidar_sim::SimulatorConfig config;
  config.bind_ip = "127.0.0.1";
  config.rpm = kRpm;
  config.work_mode = kWorkMode;
  config.pacing = tavi_lidar_sim::Pacing::kManual;  // the sender streams
  return config;
}

// A few revolutions of the simulator's scene, as it renders them: a
// simulator of our own with a client socket of our own, emitting on demand.
std::vector<tavi_lidar_sim::Revolution> captureScene() {
  std::vector<tavi_lidar_sim::Revolution> scene;
  std::mutex mutex;
  tavi_lidar_sim::LidarSimulator simulator(simulatorConfig());
  simulator.start();
  // Installed before any revolution is requested, so none is missed. The lock guards the scene in
  // case the observer runs on another thread.
  simulator.setRevolutionObserver([&](const tavi_lidar_sim::Revolution& revolution) {
    std::lock_guard lock(mutex);
    scene.push_back(revolution);
  });
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
  // The same address served to bind the client socket with port 0; only now does it become the
  // simulator's.
  address.sin_port = htons(simulator.port());
  const auto request = tavi_lidar_sim::encodeRequest(kEnableStreaming, {0, 0, 0, 0});
  ::sendto(fd, request.data(), request.size(), 0, reinterpret_cast<const sockaddr*>(&address),
           sizeof(address));
  // The request travels over UDP and is handled in its own time, so nothing is emitted before it
  // has arrived. If it does not within 5 s, the scene stays empty and the process exits below.
  if (simulator.waitForRequests(1, std::chrono::seconds(5))) {
    for (size_t i = 0; i < kSceneRevolutions; ++i) {
      simulator.emitRevolution();
    }
  }
  simulator.stop();
  ::close(fd);
  std::lock_guard lock(mutex);
  for (const auto& revolution : scene) {
    if (revolution.raw_ranges.size() != size_t{kBlocks} * kPointsPerBlock ||
        revolution.intensities.size() != revolution.raw_ranges.size()) {
      std::fprintf(stderr, "the scene has %zu points, not %u\n", revolution.raw_ranges.size(),
                   kBlocks * kPointsPerBlock);
      // This runs in the forked child: _Exit skips the exit handlers and static destructors
      // inherited from the parent.
      std::_Exit(1);
    }
  }
  if (scene.empty()) {
    std::fprintf(stderr, "no scene revolution captured\n");
    std::_Exit(1);
  }
  return scene;
}

// Every simulator has been told to stream and knows its client; false when
// not within kReadyBound.
bool waitUntilAsked(const std::vector<std::unique_ptr<tavi_lidar_sim::LidarSimulator>>& simulators,
                    std::vector<tavi_lidar_sim::UdpAddress>& clients) {
  // One bound for all simulators together, not 30 s for each. The state is checked before the
  // clock, so a simulator that is already streaming passes even when the time is up.
  const auto bound = std::chrono::steady_clock::now() + kReadyBound;
  clients.assign(simulators.size(), {});
  for (size_t i = 0; i < simulators.size(); ++i) {
    while (true) {
      const auto client = simulators[i]->scanClient();
      if (simulators[i]->streaming() && client) {
        clients[i] = *client;
        break;
      }
      if (std::chrono::steady_clock::now() > bound) {
        std::fprintf(stderr, "lidar %zu was not asked to stream\n", i);
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  return true;
}

// The child's whole life. Its simulators survive from one 'g' to the next, so several streams can
// be run on the same ports.
[[noreturn]] void runChild(const LidarProcessConfig& config, int in, int out) {
  pinTo(config.sender_cpus, "lidar process");
  // For 100 lidars this asks for 656 descriptors.
  raiseDescriptorLimit(uint64_t{config.lidars} * 4 + 256);
  const auto scene = captureScene();
  std::vector<std::unique_ptr<tavi_lidar_sim::LidarSimulator>> simulators;
  for (uint32_t i = 0; i < config.lidars; ++i) {
    simulators.push_back(std::make_unique<tavi_lidar_sim::LidarSimulator>(simulatorConfig()));
    simulators.back()->start();
    const uint16_t port = simulators.back()->port();
    // Written in lidar order as raw host-order bytes; the parent reads them in the same order, so
    // the position in ports_ is the lidar's index.
    writeAll(out, &port, sizeof(port));
  }
  char command = 0;
  // A failed read ends the loop too, so the child does not linger when the parent dies without
  // sending 'q'.
  while (readAll(in, &command, 1) && command != 'q') {
    if (command != 'g') {
      continue;
    }
    std::vector<tavi_lidar_sim::UdpAddress> clients;
    if (!waitUntilAsked(simulators, clients)) {
      // A negative start time is the failure signal that startStream checks for. The child stays
      // ready for another command.
      const int64_t failed = -1;
      writeAll(out, &failed, sizeof(failed));
      continue;
    }
    SenderPlan plan;
    plan.threads = config.sender_threads;
    plan.cpus = config.sender_cpus;
    plan.nice = config.sender_nice;
    plan.scene = &scene;
    // The child fills these stamps and the parent reads them, so they must lie in memory that was
    // shared before the fork.
    plan.stamps = config.stamps;
    // Seeded anew for each stream, so the same seed gives the same phases, frame ids and timestamp
    // origins, provided the order of the draws below is kept.
    std::mt19937_64 random(config.seed);
    std::uniform_int_distribution<int64_t> phase(0, kPeriodNs - 1);
    for (uint32_t i = 0; i < config.lidars; ++i) {
      // The clients asked from 127.0.0.1; never stream anywhere else.
      if ((clients[i].ipv4 >> 24) != 127) {
        std::fprintf(stderr, "lidar %u: client is not on the loopback network\n", i);
        std::_Exit(1);
      }
      SenderLidar lidar;
      lidar.index = i;
      lidar.to.sin_family = AF_INET;
      lidar.to.sin_addr.s_addr = htonl(clients[i].ipv4);
      lidar.to.sin_port = htons(clients[i].port);
      lidar.phase_ns = phase(random);
      lidar.first_frame_id = static_cast<uint16_t>(random());
      lidar.timestamp_origin_us = static_cast<uint32_t>(random());
      plan.lidars.push_back(lidar);
    }
    plan.start_ns = monotonicNs() + kStartDelayNs;
    plan.end_ns = plan.start_ns + static_cast<int64_t>(config.seconds * 1e9);
    // Must be written before the sender runs, which blocks until the stream is over; the parent
    // needs the time while it still lies ahead.
    writeAll(out, &plan.start_ns, sizeof(plan.start_ns));
    std::vector<uint64_t> per_lidar;
    const SenderResult result = runPacedSender(plan, per_lidar);
    // The parent reads exactly one count per lidar. Fewer would leave it waiting, and more would
    // be taken for the next answer.
    per_lidar.resize(config.lidars, 0);
    writeAll(out, &result, sizeof(result));
    writeAll(out, per_lidar.data(), per_lidar.size() * sizeof(uint64_t));
  }
  // _Exit runs no destructors, so the simulators are destroyed explicitly.
  simulators.clear();
  std::_Exit(0);
}

}  // namespace

LidarProcess::LidarProcess(const LidarProcessConfig& config) {
  int down[2];
  int up[2];
  if (::pipe2(down, O_CLOEXEC) != 0 || ::pipe2(up, O_CLOEXEC) != 0) {
    std::perror("pipe");
    std::exit(1);
  }
  // Text still in the stdio buffers would be copied by fork and could be printed twice.
  std::fflush(stdout);
  std::fflush(stderr);
  pid_ = ::fork();
  if (pid_ < 0) {
    std::perror("fork");
    std::exit(1);
  }
  // The child drops its copies of the parent's ends; while it held down[1] itself, it could never
  // see end of file on its command pipe.
  if (pid_ == 0) {
    ::close(down[1]);
    ::close(up[0]);
    runChild(config, down[0], up[1]);
  }
  ::close(down[0]);
  ::close(up[1]);
  to_child_ = down[1];
  from_child_ = up[0];
  ports_.resize(config.lidars);
  // Blocks until the child has captured its scene and started each simulator. If the child dies,
  // its end of the pipe closes and the read fails instead of hanging.
  for (auto& port : ports_) {
    if (!readAll(from_child_, &port, sizeof(port))) {
      std::fprintf(stderr, "the lidars' process failed\n");
      std::exit(1);
    }
  }
}

// Closing the pipe ends the child's loop even if 'q' could not be written. The wait then reaps the
// child, so a stream still running is waited out.
LidarProcess::~LidarProcess() {
  const char command = 'q';
  writeAll(to_child_, &command, 1);
  ::close(to_child_);
  ::close(from_child_);
  int status = 0;
  ::waitpid(pid_, &status, 0);
}

int64_t LidarProcess::startStream() {
  const char command = 'g';
  int64_t start = -1;
  if (!writeAll(to_child_, &command, 1) || !readAll(from_child_, &start, sizeof(start)) ||
      start < 0) {
    std::fprintf(stderr, "the stream did not start\n");
    std::exit(1);
  }
  return start;
}

// Blocks until the sender has finished. Call it once after each startStream; otherwise the unread
// report would be taken for the next start time.
SenderResult LidarProcess::collect(std::vector<uint64_t>& per_lidar) {
  SenderResult result;
  per_lidar.assign(ports_.size(), 0);
  if (!readAll(from_child_, &result, sizeof(result)) ||
      !readAll(from_child_, per_lidar.data(), per_lidar.size() * sizeof(uint64_t))) {
    std::fprintf(stderr, "the sender did not report\n");
    std::exit(1);
  }
  return result;
}

}  // namespace fleet
