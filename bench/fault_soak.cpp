// Fault soak: the simulator streams at 30 Hz over UDP and over TCP (one
// simulator and one device each, side by side) while it cycles through every
// fault it has. The library must keep running, keep its resident memory
// flat, answer command exchanges again after each silence, and deliver every
// revolution that was sent intact with exactly the ranges sent: a checksum of
// the ranges is taken where the simulator builds a revolution (its revolution
// observer) and where the device delivers it (the frame callback).
//
//   fault_soak [--seconds N] [--phase-ms M] [--transport udp|tcp|both]
//              [--rss-growth-mb R] [--verbose]
//
//   --seconds        how long the soak runs (default 120); a cycle of every
//                    fault takes about 15 phases
//   --phase-ms       how long each fault stays on (default 2000; phases that
//                    wait for a silent lidar take at least 3.5 s)
//   --transport      which transports to soak (default both, in parallel)
//   --rss-growth-mb  allowed growth of resident memory after the first cycle
//                    (default 16)
//   --verbose        the library's log on the console
//
// Everything runs on 127.0.0.1. Exit status 0 when nothing failed; the
// figures (revolutions sent, delivered intact, delivered damaged, lost) are
// printed for each transport.

#include <spdlog/spdlog.h>
#include <tavi_lidar/command_interface.h>
#include <tavi_lidar/device.h>
#include <tavi_lidar/device_config_builder.h>
#include <tavi_lidar/frame.h>
#include <tavi_lidar/stream_config.h>
#include <tavi_lidar_sim/lidar_simulator.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "refused_settings.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using tavi_lidar_sim::FaultConfig;
using tavi_lidar_sim::LidarSimulator;
using tavi_lidar_sim::Transport;

constexpr uint32_t kRpm = 1800;  // 30 Hz
constexpr uint16_t kScanSpeedRead = 0x205;

struct Options {
  std::chrono::seconds duration{120};
  std::chrono::milliseconds phase{2000};
  bool udp = true;
  bool tcp = true;
  double rss_growth_mb = 16.0;
  bool verbose = false;
};

[[noreturn]] void usage(const char* problem) {
  std::fprintf(stderr,
               "fault_soak: %s\nusage: fault_soak [--seconds N] [--phase-ms M] "
               "[--transport udp|tcp|both] [--rss-growth-mb R] [--verbose]\n",
               problem);
  std::exit(2);
}

Options parseOptions(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        usage(("missing value of " + flag).c_str());
      }
      return argv[++i];
    };
    try {
      if (flag == "--seconds") {
        options.duration = std::chrono::seconds(std::stoul(value()));
      } else if (flag == "--phase-ms") {
        options.phase = std::chrono::milliseconds(std::stoul(value()));
      } else if (flag == "--transport") {
        const std::string t = value();
        options.udp = t == "udp" || t == "both";
        options.tcp = t == "tcp" || t == "both";
        if (!options.udp && !options.tcp) {
          usage("--transport takes udp, tcp or both");
        }
      } else if (flag == "--rss-growth-mb") {
        options.rss_growth_mb = std::stod(value());
      } else if (flag == "--verbose") {
        options.verbose = true;
      } else {
        usage(("unknown flag " + flag).c_str());
      }
    } catch (const std::logic_error&) {
      usage(("bad value for " + flag).c_str());
    }
  }
  return options;
}

double residentMb() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0;
  long resident = 0;
  statm >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / 1048576.0;
}

// FNV-1a over the ranges as the host sees them (millimetres).
uint64_t checksum(const std::vector<uint16_t>& ranges) {
  uint64_t hash = 1469598103934665603ULL;
  for (const uint16_t r : ranges) {
    hash = (hash ^ (r & 0xFFU)) * 1099511628211ULL;
    hash = (hash ^ (r >> 8U)) * 1099511628211ULL;
  }
  return hash ^ ranges.size();
}

// One fault of the cycle.
struct Phase {
  const char* name;
  std::function<void(FaultConfig&)> faults;  // from a clean configuration
  bool damages_scans = false;                // revolutions sent under it are not intact
  bool exchanges_fail = false;               // an exchange is expected to fail
  bool tcp_only = false;
  bool unsolicited = false;  // unsolicited responses and junk via sendRaw
  bool close = false;        // the connection is closed (TCP: the device reconnects)
};

std::vector<Phase> phases() {
  return {
      {"clean", [](FaultConfig&) {}},
      {"junk between packets", [](FaultConfig& f) { f.junk_every = 3; }},
      {"wrong response CRC", [](FaultConfig& f) { f.wrong_crc = true; }, false, true},
      {"truncated scan packets", [](FaultConfig& f) { f.truncate_scan_packets = 9; }, true},
      {"oversized response length", [](FaultConfig& f) { f.oversized_length_field = 300; }, false,
       true},
      {"dropped blocks", [](FaultConfig& f) { f.scan_drop_share = 0.05; }, true},
      {"truncated responses", [](FaultConfig& f) { f.truncate_responses = 3; }, false, true},
      {"duplicated block", [](FaultConfig& f) { f.duplicate_block = 5; }, true},
      {"silence", [](FaultConfig& f) { f.silent = true; }, false, true},
      {"reordered blocks", [](FaultConfig& f) { f.swap_block = 7; }, true},
      {"unsolicited responses", [](FaultConfig&) {}, false, false, false, true},
      {"split TCP writes",
       [](FaultConfig& f) {
         f.tcp_scan_writes = tavi_lidar_sim::TcpScanWrites::kSplit;
         f.tcp_split_bytes = 7;
       },
       false, false, true},
      {"back-to-back TCP writes",
       [](FaultConfig& f) { f.tcp_scan_writes = tavi_lidar_sim::TcpScanWrites::kBackToBack; },
       false, false, true},
      {"slow answers", [](FaultConfig& f) { f.answer_delay = 300ms; }},
      {"connection closed", [](FaultConfig&) {}, true, false, false, false, true},
  };
}

struct Figures {
  uint64_t sent = 0;
  uint64_t sent_intact = 0;
  uint64_t delivered_intact = 0;
  uint64_t delivered_damaged = 0;  // of revolutions sent intact: must stay 0
  uint64_t lost = 0;               // sent intact, never delivered
  uint64_t faulted_delivered = 0;  // deliveries of revolutions sent under a fault
  uint64_t exchanges_ok = 0;
  uint64_t exchanges_failed = 0;   // where they should have worked: must stay 0
  uint64_t exchanges_refused = 0;  // under a response fault, as expected
  uint64_t devices_made = 0;
  uint64_t unknown_frames = 0;  // a frame id never sent
};

class TransportSoak {
 public:
  TransportSoak(Transport transport, const Options& options)
      : transport_(transport), options_(options), phases_(phases()) {}

  const char* name() const { return transport_ == Transport::kTcp ? "tcp" : "udp"; }
  const Figures& figures() const { return figures_; }
  bool failed() const { return failed_; }

  void run(Clock::time_point deadline, const std::function<void(uint64_t)>& on_cycle) {
    try {
      soak(deadline, on_cycle);
    } catch (const std::exception& e) {
      fail(e.what());
      device_.reset();
      if (simulator_) {
        simulator_->stop();
      }
    }
  }

 private:
  void soak(Clock::time_point deadline, const std::function<void(uint64_t)>& on_cycle) {
    tavi_lidar_sim::SimulatorConfig config;
    config.bind_ip = "127.0.0.1";
    config.transport = transport_;
    config.rpm = kRpm;
    simulator_ = std::make_unique<LidarSimulator>(config);
    simulator_->setRevolutionHook([this](tavi_lidar_sim::Revolution& r) { onBuild(r); });
    simulator_->setRevolutionObserver([this](const tavi_lidar_sim::Revolution& r) { onSent(r); });
    simulator_->start();
    makeDevice();

    uint64_t cycle = 0;
    while (Clock::now() < deadline && !failed_) {
      for (size_t i = 0; i < phases_.size() && Clock::now() < deadline && !failed_; ++i) {
        if (phases_[i].tcp_only && transport_ != Transport::kTcp) {
          continue;
        }
        runPhase(i);
      }
      on_cycle(++cycle);
    }
    // What is built from now on is not counted; what is in flight arrives.
    closing_ = true;
    std::this_thread::sleep_for(300ms);
    device_.reset();
    simulator_->stop();
    settle();
  }

  struct Expected {
    uint64_t sum = 0;
    bool intact = false;
    uint64_t deliveries = 0;
    bool damaged = false;
    int phase = -1;  // the phase it was sent in
    size_t points = 0;
    uint64_t serial = 0;  // which send of this frame id
  };

  void fail(const std::string& what) {
    std::fprintf(stderr, "fault_soak %s: FAILED: %s\n", name(), what.c_str());
    failed_ = true;
  }

  void makeDevice() {
    const std::string logging = options_.verbose
                                    ? R"({"log_to_file": false})"
                                    : R"({"log_to_file": false, "log_to_console": false})";
    std::shared_ptr<tavi_lidar::DeviceConfig> config;
    bench_support::readSettingsOrExit("the soak's device configuration", [&] {
      config = tavi_lidar::DeviceConfigBuilder()
                   .setDeviceName(std::string("soak-") + name())
                   .setType("single_line")
                   .setProtocolType(name())
                   .setIP("127.0.0.1")
                   .setPort(simulator_->port())
                   .setLoggerConfigJsonString(logging)
                   // TCP: a closed connection comes back by itself, and
                   // the device switches its stream on again.
                   .setRecoverConnection(transport_ == Transport::kTcp)
                   .build();
    });
    device_ = tavi_lidar::DeviceFactory::create(config);
    ++figures_.devices_made;
    if (!options_.verbose) {
      // Every fault is logged as it is met; only the figures matter here.
      spdlog::set_level(spdlog::level::off);
    }
    auto streams = std::make_shared<tavi_lidar::StreamConfig>();
    streams->enableStream(tavi_lidar::LidarStreamType::SCAN, 30.0);
    if (device_->start(streams, [this](std::shared_ptr<tavi_lidar::Frame> f) { onFrame(f); }) !=
        0) {
      fail("the device did not start streaming");
    }
  }

  // Loop thread of the simulator, before the revolution is encoded: the
  // faults this revolution is sent with were taken just before; a phase
  // change asked for takes effect from the next one.
  void onBuild(tavi_lidar_sim::Revolution&) {
    building_damaged_ = effective_damaged_.load();
    building_phase_ = applied_phase_.load();
    const int wanted = wanted_phase_.load();
    if (wanted >= 0 && wanted != applied_phase_) {
      FaultConfig faults;
      phases_[static_cast<size_t>(wanted)].faults(faults);
      simulator_->setFaults(faults);
      applied_phase_ = wanted;
      effective_damaged_ = phases_[static_cast<size_t>(wanted)].damages_scans;
      ++phase_changes_;
    }
  }

  // Loop thread of the simulator, before the first packet leaves.
  void onSent(const tavi_lidar_sim::Revolution& r) {
    std::vector<uint16_t> ranges(r.raw_ranges.size());
    std::transform(r.raw_ranges.begin(), r.raw_ranges.end(), ranges.begin(),
                   [](uint16_t raw) { return static_cast<uint16_t>(raw * 2U); });
    const bool intact = !building_damaged_ && !closing_.load() && r.first_block == 1;
    std::lock_guard<std::mutex> lock(mutex_);
    const auto [slot, fresh] = expected_.try_emplace(r.frame_id);
    if (!fresh) {
      account(slot->second);  // a frame id used again after the 16-bit wrap
    }
    slot->second =
        Expected{checksum(ranges), intact, 0, false, building_phase_, ranges.size(), figures_.sent};
    // Revolutions sent long enough ago are settled, so that this program's
    // own records stay flat and the memory figure is the library's.
    sent_order_.emplace_back(r.frame_id, figures_.sent);
    if (sent_order_.size() > kSettleAfterRevolutions) {
      const auto [old_id, old_serial] = sent_order_.front();
      sent_order_.pop_front();
      const auto old = expected_.find(old_id);
      if (old != expected_.end() && old->second.serial == old_serial) {
        account(old->second);
        expected_.erase(old);
      }
    }
    ++figures_.sent;
    figures_.sent_intact += intact ? 1 : 0;
  }

  // Loop thread of the device's transport.
  void onFrame(const std::shared_ptr<tavi_lidar::Frame>& frame) {
    const auto scan = std::dynamic_pointer_cast<tavi_lidar::ScanFrame>(frame);
    if (!scan) {
      return;
    }
    const std::vector<uint16_t> ranges = scan->toScan().ranges;
    const uint64_t sum = checksum(ranges);
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = expected_.find(scan->frameId());
    if (it == expected_.end()) {
      ++figures_.unknown_frames;
      return;
    }
    Expected& e = it->second;
    ++e.deliveries;
    if (sum != e.sum) {
      e.damaged = true;
    }
    if (e.intact && (e.damaged || e.deliveries > 1)) {
      std::fprintf(stderr,
                   "fault_soak %s: revolution %u sent intact in phase '%s' delivered %s: %zu "
                   "points of %zu\n",
                   name(), scan->frameId(),
                   e.phase >= 0 ? phases_[static_cast<size_t>(e.phase)].name : "start",
                   e.deliveries > 1 ? "twice" : "damaged", ranges.size(), e.points);
    }
  }

  void account(const Expected& e) {
    if (!e.intact) {
      figures_.faulted_delivered += e.deliveries;
      return;
    }
    if (e.damaged || e.deliveries > 1) {
      ++figures_.delivered_damaged;
    } else if (e.deliveries == 1) {
      ++figures_.delivered_intact;
    } else {
      ++figures_.lost;
    }
  }

  void settle() {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& [id, e] : expected_) {
      account(e);
    }
    expected_.clear();
    sent_order_.clear();
    if (figures_.delivered_damaged != 0) {
      fail(std::to_string(figures_.delivered_damaged) +
           " revolutions sent intact were delivered damaged");
    }
  }

  // Waits until the simulator has switched to phase i (at a revolution).
  void enter(size_t i) {
    if (applied_phase_.load() == static_cast<int>(i)) {
      return;
    }
    const uint64_t before = phase_changes_.load();
    wanted_phase_ = static_cast<int>(i);
    const auto limit = Clock::now() + 2s;
    while (phase_changes_.load() == before && Clock::now() < limit) {
      std::this_thread::sleep_for(1ms);
    }
    if (phase_changes_.load() == before) {
      fail(std::string("the simulator stopped building revolutions in phase ") + phases_[i].name);
    }
  }

  // Reads the scan speed; true when the answer is the speed set. `outcome`
  // says what came back otherwise.
  bool exchange(std::string* outcome = nullptr) {
    std::array<uint8_t, 4> bytes{};
    size_t length = 0;
    const int result = device_->getOption(kScanSpeedRead, bytes.data(), bytes.size(), &length);
    const uint32_t rpm = (uint32_t{bytes[0]} << 24U) | (uint32_t{bytes[1]} << 16U) |
                         (uint32_t{bytes[2]} << 8U) | bytes[3];
    if (outcome != nullptr) {
      *outcome = result != 0 ? "no answer"
                             : "an answer of " + std::to_string(length) + " bytes, " +
                                   std::to_string(rpm) + " rpm";
    }
    return result == 0 && length == 4 && rpm == kRpm;
  }

  void expectExchange(const char* when) {
    std::string outcome;
    if (exchange(&outcome)) {
      ++figures_.exchanges_ok;
    } else {
      ++figures_.exchanges_failed;
      fail(std::string("a command exchange failed ") + when + ": " + outcome);
    }
  }

  void sendUnsolicited() {
    // A well-formed answer nobody asked for, then bytes that are no packet.
    std::vector<uint8_t> answer{0x01, 0xFE, 0x01, 0x00, 0x04, 0x02, 0x05,
                                0x00, 0x00, 0x00, 0x00, 0x03, 0x84};
    answer.push_back(tavi_lidar::calcCrc8(answer.data(), static_cast<uint8_t>(answer.size())));
    for (int i = 0; i < 5; ++i) {
      simulator_->sendRaw(answer);
      simulator_->sendRaw({0xDE, 0xAD, 0xBE, 0xEF});
      simulator_->sendRaw({0x01, 0xFE});
    }
    // Let them arrive before the next request, whose answer slot they would
    // otherwise fill (an answer's code is not compared with the request's).
    // Over TCP the trailing half marker makes the framer hold what follows
    // until the length it reads there has arrived: up to 64 KiB of scan
    // data, about 150 ms at 30 Hz.
    std::this_thread::sleep_for(1s);
  }

  void runPhase(size_t i) {
    const Phase& phase = phases_[i];
    const auto start = Clock::now();
    if (phase.close) {
      // Revolutions built from now on are not counted as intact; the one in
      // flight finishes and arrives first.
      closing_ = true;
      enter(i);
      std::this_thread::sleep_for(100ms);
      simulator_->closeConnection();
      std::this_thread::sleep_for(200ms);
      if (transport_ == Transport::kTcp) {
        // The channel reconnects after its back-off and the device recovers.
        const auto recovered = Clock::now() + 10s;
        while (device_->getStatistics().recoveries == recoveries_ && Clock::now() < recovered) {
          std::this_thread::sleep_for(10ms);
        }
        if (device_->getStatistics().recoveries == recoveries_) {
          fail("the device did not recover after its TCP connection was closed");
        }
        recoveries_ = device_->getStatistics().recoveries;
        closing_ = false;
        expectExchange("on the new connection");
      } else {
        // The next request makes the device the simulator's client again.
        expectExchange("after the client was forgotten");
        closing_ = false;
      }
    } else {
      enter(i);
      if (phase.unsolicited) {
        sendUnsolicited();
      }
      if (phase.exchanges_fail) {
        if (exchange()) {
          fail(std::string("an exchange succeeded under ") + phase.name);
        } else {
          ++figures_.exchanges_refused;
        }
      } else {
        expectExchange(phase.name);
      }
    }
    const auto end = start + options_.phase;
    while (Clock::now() < end && !failed_) {
      std::this_thread::sleep_for(10ms);
    }
    if (phase.exchanges_fail) {
      // Clean answers again; the exchange must work at once.
      enter(0);
      expectExchange((std::string("after ") + phase.name).c_str());
    }
  }

  Transport transport_;
  Options options_;
  std::vector<Phase> phases_;
  std::unique_ptr<LidarSimulator> simulator_;
  std::shared_ptr<tavi_lidar::Device> device_;
  uint64_t recoveries_ = 0;  // TCP: recoveries after closed connections so far

  std::atomic<int> wanted_phase_{-1};   // none yet: the simulator's clean start
  std::atomic<int> applied_phase_{-1};  // written on the simulator's loop thread
  std::atomic<bool> effective_damaged_{false};
  bool building_damaged_ = false;  // simulator loop thread only
  int building_phase_ = -1;        // simulator loop thread only
  std::atomic<bool> closing_{false};
  std::atomic<uint64_t> phase_changes_{0};

  // 10 s at 30 Hz: a delivery later than that counts as an unknown frame.
  static constexpr size_t kSettleAfterRevolutions = 300;
  std::mutex mutex_;
  std::unordered_map<uint16_t, Expected> expected_;
  std::deque<std::pair<uint16_t, uint64_t>> sent_order_;  // (frame id, serial), oldest first
  Figures figures_;
  bool failed_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  const Options options = parseOptions(argc, argv);
  const auto deadline = Clock::now() + options.duration;
  std::printf("fault_soak: %lld s, phases of %lld ms, %s\n",
              static_cast<long long>(options.duration.count()),
              static_cast<long long>(options.phase.count()),
              options.udp && options.tcp ? "udp and tcp" : (options.udp ? "udp" : "tcp"));

  std::vector<std::unique_ptr<TransportSoak>> soaks;
  if (options.udp) {
    soaks.push_back(std::make_unique<TransportSoak>(Transport::kUdp, options));
  }
  if (options.tcp) {
    soaks.push_back(std::make_unique<TransportSoak>(Transport::kTcp, options));
  }

  // Memory: the baseline is taken once every transport finished its first
  // cycle (buffers, pools and logger are made by then).
  std::mutex rss_mutex;
  size_t first_cycles = 0;
  double baseline_mb = 0.0;
  double peak_mb = 0.0;
  auto on_cycle = [&](uint64_t cycle) {
    std::lock_guard<std::mutex> lock(rss_mutex);
    if (cycle == 1 && ++first_cycles == soaks.size()) {
      baseline_mb = residentMb();
    }
  };

  std::vector<std::thread> threads;
  for (auto& soak : soaks) {
    threads.emplace_back([&, s = soak.get()] { s->run(deadline, on_cycle); });
  }
  std::atomic<bool> done{false};
  std::thread sampler([&] {
    while (!done) {
      {
        std::lock_guard<std::mutex> lock(rss_mutex);
        if (baseline_mb > 0.0) {
          peak_mb = std::max(peak_mb, residentMb());
        }
      }
      std::this_thread::sleep_for(200ms);
    }
  });
  for (auto& t : threads) {
    t.join();
  }
  done = true;
  sampler.join();

  bool failed = false;
  for (const auto& soak : soaks) {
    const Figures& f = soak->figures();
    std::printf(
        "fault_soak %s: revolutions sent %llu (intact %llu): delivered intact %llu, delivered "
        "damaged %llu, lost %llu; deliveries of faulted revolutions %llu, unknown frames %llu; "
        "exchanges ok %llu, failed %llu, refused under faults %llu; devices made %llu\n",
        soak->name(), static_cast<unsigned long long>(f.sent),
        static_cast<unsigned long long>(f.sent_intact),
        static_cast<unsigned long long>(f.delivered_intact),
        static_cast<unsigned long long>(f.delivered_damaged),
        static_cast<unsigned long long>(f.lost),
        static_cast<unsigned long long>(f.faulted_delivered),
        static_cast<unsigned long long>(f.unknown_frames),
        static_cast<unsigned long long>(f.exchanges_ok),
        static_cast<unsigned long long>(f.exchanges_failed),
        static_cast<unsigned long long>(f.exchanges_refused),
        static_cast<unsigned long long>(f.devices_made));
    failed = failed || soak->failed() || f.sent_intact == 0;
  }
  if (baseline_mb > 0.0) {
    const double growth = peak_mb - baseline_mb;
    std::printf("fault_soak: resident memory %.1f MB after the first cycle, peak %.1f MB (%+.1f)\n",
                baseline_mb, peak_mb, growth);
    if (growth > options.rss_growth_mb) {
      std::fprintf(stderr, "fault_soak: FAILED: resident memory grew by %.1f MB\n", growth);
      failed = true;
    }
  } else {
    std::printf("fault_soak: too short for a full cycle; no memory figure\n");
  }
  std::printf("fault_soak: %s\n", failed ? "FAILED" : "passed");
  return failed ? 1 : 0;
}
