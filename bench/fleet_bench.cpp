// Fleet figures: N simulated lidars streaming 30 Hz revolutions in work mode 3
// (90 packets each, 2,700 datagrams/s per lidar) on 127.0.0.1, received
// either by one Device each, built by a DeviceManager from a generated TOML
// file, or by a bare receiver (one epoll thread, N plain sockets) on the same
// traffic, the modes of one N taking turns within each repeat.
//
// The traffic (fleet/lidar_process.h): a child process holds N simulators
// (tavi_lidar_sim) that answer the receivers' commands without streaming,
// and a paced sender (fleet/paced_sender.h) of a few threads that streams
// every lidar's revolutions with the simulator's packet encoder, each lidar
// at its own random phase (fixed seed), packets spread evenly over the
// revolution at absolute deadlines, sent with sendmmsg. The child is pinned
// to --sender-cpus; this process pins itself to --receiver-cpus before it
// builds anything, so every receiving thread (the library's loop threads
// inherit it) runs apart from the sender, and getrusage of this process
// counts the receiving side only.
//
// Per mode and N: revolutions sent (whole) / delivered complete / lost,
// kernel UDP drops on this process's sockets, receiver CPU (user + system, and the user part)
// per datagram and against the bare receivers ("x bare": the cheapest
// per-event bare receiver of the run that reads as the library does, that is
// with kernel timestamps; "x ideal": bare-batched in that form; the
// line before each N's rows names both), % of a core, context
// switches per datagram, resident memory per lidar, and the latency of a
// revolution (p50/p99/p999): from the sender's CLOCK_REALTIME stamp, taken
// right before the sendmmsg that carries the revolution's last packet
// (fleet/send_stamps.h), to the frame callback (bare: to the moment the last
// block is read). The library modes measure from the sender stamp too, so
// that every mode shares one starting point;
// the bare receivers' "-ts" forms read SO_TIMESTAMPNS of the last packet as
// well and report the latency from it and kernel stamp minus sender stamp, which
// shows how close the stand-in is (on loopback the kernel stamps the
// datagram inside the sender's call: a few microseconds).
//
//   fleet_bench [--quick] [--repeats R] [--seconds S] [--lidars 1,8,32,128,256]
//               [--modes bare-recvfrom,bare,bare-batched,bare-recvfrom-ts,bare-ts,
//                        bare-batched-ts,shared,batched,default,small-pool,fleet]
//               [--threads K] [--pool-bytes B] [--batch-us U] [--slow-ms M]
//               [--library-stamps on|off]
//               [--receiver-cpus 0-5] [--sender-cpus 6-11] [--sender-threads T]
//               [--sender-nice -10] [--seed X]
//
// Modes: the bare receivers of fleet/bare_receiver.h, each without and with
// ("-ts") kernel timestamps: bare-recvfrom (epoll, one recvfrom per ready
// socket per event), bare (one recvmmsg per ready socket per event),
// bare-batched (the ideal batched receiver: woken at most every U µs, reads
// every ready socket until a batch is not full); the library modes of
// fleet/library_receiver.h. --slow-ms makes the frame callback of the first
// device sleep M ms per frame, to show what a slow callback does to the
// others.
//
// The sender runs one thread per sender CPU unless --sender-threads says
// otherwise. Each row ends with the share of 30 Hz the sender reached (its
// datagrams against the schedule's) and, for the library modes, the
// descriptors and threads of the receiving process while it streamed; a
// trial whose sender fell short of 30 Hz is named with the share it reached
// and the revolutions it skipped (fleet/paced_sender.h): its figures are at
// that rate, not at 30 Hz.
//
// Every socket is on 127.0.0.1; every sending loop is bounded by --seconds.

#include <malloc.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fleet/bare_receiver.h"
#include "fleet/library_receiver.h"
#include "fleet/measure.h"
#include "fleet/send_stamps.h"
#include "fleet/system.h"

namespace {

using fleet::Trial;

struct Options {
  std::vector<uint32_t> lidars{1, 8, 32, 128, 256};
  std::vector<std::string> modes{"bare-recvfrom",    "bare",    "bare-batched",
                                 "bare-recvfrom-ts", "bare-ts", "bare-batched-ts",
                                 "shared",           "batched"};
  int repeats = 3;
  double seconds = 5;
  fleet::LibrarySettings library;
  std::string receiver_cpus = "0-5";
  std::string sender_cpus = "6-11";
  uint32_t sender_threads = 0;  // 0: one per sender CPU
  uint64_t seed = 1;
  int sender_nice = -10;
};

std::vector<std::string> split(const std::string& text) {
  std::vector<std::string> parts;
  std::stringstream stream(text);
  std::string part;
  while (std::getline(stream, part, ',')) {
    if (!part.empty()) {
      parts.push_back(part);
    }
  }
  return parts;
}

[[noreturn]] void usage() {
  std::fprintf(stderr,
               "usage: fleet_bench [--quick] [--repeats R] [--seconds S] [--lidars 1,8,...]\n"
               "       [--modes bare-recvfrom,bare,bare-batched,bare-recvfrom-ts,bare-ts,\n"
               "                bare-batched-ts,shared,batched,default,small-pool,fleet]\n"
               "       [--threads K] [--pool-bytes B] [--batch-us U] [--slow-ms M]\n"
               "       [--library-stamps on|off]\n"
               "       [--receiver-cpus LIST] [--sender-cpus LIST] [--sender-threads T]\n"
               "       [--sender-nice V] [--seed X]\n");
  std::exit(2);
}

Options parse(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "%s needs a value\n", arg.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    if (arg == "--quick") {
      options.lidars = {1, 8};
      options.repeats = 1;
      options.seconds = 1.5;
    } else if (arg == "--repeats") {
      options.repeats = std::max(1, std::atoi(next().c_str()));
    } else if (arg == "--seconds") {
      options.seconds = std::clamp(std::atof(next().c_str()), 0.5, 60.0);
    } else if (arg == "--lidars") {
      options.lidars.clear();
      for (const auto& part : split(next())) {
        options.lidars.push_back(
            static_cast<uint32_t>(std::clamp(std::atoi(part.c_str()), 1, 1024)));
      }
    } else if (arg == "--modes") {
      options.modes = split(next());
      for (const auto& mode : options.modes) {
        if (!fleet::bareModeNamed(mode) && !fleet::isLibraryMode(mode)) {
          std::fprintf(stderr, "unknown mode: %s\n", mode.c_str());
          usage();
        }
      }
    } else if (arg == "--threads") {
      options.library.threads = static_cast<uint32_t>(std::clamp(std::atoi(next().c_str()), 1, 64));
    } else if (arg == "--pool-bytes") {
      options.library.pool_bytes = std::strtoull(next().c_str(), nullptr, 10);
    } else if (arg == "--batch-us") {
      options.library.batch_us =
          static_cast<uint32_t>(std::clamp(std::atoi(next().c_str()), 0, 100000));
    } else if (arg == "--slow-ms") {
      options.library.slow_ms = std::clamp(std::atoi(next().c_str()), 0, 1000);
    } else if (arg == "--library-stamps") {
      const std::string value = next();
      if (value != "on" && value != "off") {
        usage();
      }
      options.library.receive_stamps = value == "on";
    } else if (arg == "--receiver-cpus") {
      options.receiver_cpus = next();
    } else if (arg == "--sender-cpus") {
      options.sender_cpus = next();
    } else if (arg == "--sender-threads") {
      options.sender_threads = static_cast<uint32_t>(std::clamp(std::atoi(next().c_str()), 1, 64));
    } else if (arg == "--sender-nice") {
      options.sender_nice = std::clamp(std::atoi(next().c_str()), -20, 19);
    } else if (arg == "--seed") {
      options.seed = std::strtoull(next().c_str(), nullptr, 10);
    } else {
      usage();
    }
  }
  return options;
}

// ---- report ----

double medianOf(const std::vector<Trial>& trials, double Trial::*field) {
  std::vector<double> values;
  for (const auto& trial : trials) {
    values.push_back(trial.*field);
  }
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

template <typename Get>
std::string show(const std::vector<Trial>& trials, Get get, const char* format, bool range = true) {
  std::vector<double> values;
  for (const auto& trial : trials) {
    values.push_back(get(trial));
  }
  std::sort(values.begin(), values.end());
  char median[32];
  char low[32];
  char high[32];
  std::snprintf(median, sizeof(median), format, values[values.size() / 2]);
  if (!range || values.size() == 1) {
    return median;
  }
  std::snprintf(low, sizeof(low), format, values.front());
  std::snprintf(high, sizeof(high), format, values.back());
  return std::string(median) + " (" + low + "-" + high + ")";
}

std::string showPercentiles(const std::vector<Trial>& trials, fleet::Percentiles Trial::*field) {
  return show(
             trials, [&](const Trial& t) { return (t.*field).p50; }, "%.0f", false) +
         "/" +
         show(
             trials, [&](const Trial& t) { return (t.*field).p99; }, "%.0f", false) +
         "/" +
         show(
             trials, [&](const Trial& t) { return (t.*field).p999; }, "%.0f", false);
}

void printHeader() {
  std::printf(
      "%-16s %4s | %7s %7s %5s %5s | %-20s %6s %6s %6s | %6s | %8s | %-11s | %-16s | %-16s %-9s | "
      "%s\n",
      "mode", "N", "sent", "complete", "lost", "drops", "CPU ns/datagram", "user", "x bare",
      "x ideal", "% core", "sw/dgram", "RSS MB i/s", "lat p50/p99/p999", "kernel p50/99/999",
      "k-s 50/99", "sender late p99/max us, busiest %");
}

void printRow(const std::string& mode, uint32_t lidars, const std::vector<Trial>& trials,
              double bare_ns, double ideal_ns, bool slow) {
  const auto bare_mode = fleet::bareModeNamed(mode);
  const bool is_bare = bare_mode.has_value();
  const bool stamped = is_bare && bare_mode->timestamps;
  const double ns = medianOf(trials, &Trial::cpu_ns_per_datagram);
  char versus_bare[16] = "-";
  char versus_ideal[16] = "-";
  if (bare_ns > 0) {
    std::snprintf(versus_bare, sizeof(versus_bare), "%.2f", ns / bare_ns);
  }
  if (ideal_ns > 0) {
    std::snprintf(versus_ideal, sizeof(versus_ideal), "%.2f", ns / ideal_ns);
  }
  auto count = [&](uint64_t Trial::*field) {
    return show(
        trials, [&](const Trial& t) { return static_cast<double>(t.*field); }, "%.0f", false);
  };
  const std::string kernel =
      stamped ? showPercentiles(trials, &Trial::kernel_latency) : std::string("-");
  const std::string kernel_minus_sender =
      stamped
          ? show(
                trials, [](const Trial& t) { return t.kernel_minus_sender.p50; }, "%.1f", false) +
                "/" +
                show(
                    trials, [](const Trial& t) { return t.kernel_minus_sender.p99; }, "%.1f", false)
          : std::string("-");
  std::printf(
      "%-16s %4u | %7s %7s %5s %5s | %-20s %6s %6s %6s | %6s | %8s | %-11s | %-16s | %-16s %-9s | "
      "%s/%s "
      "%s",
      mode.c_str(), lidars, count(&Trial::sent).c_str(), count(&Trial::complete).c_str(),
      show(
          trials, [](const Trial& t) { return static_cast<double>(t.lost); }, "%.0f")
          .c_str(),
      count(&Trial::kernel_drops).c_str(),
      show(
          trials, [](const Trial& t) { return t.cpu_ns_per_datagram; }, "%.0f")
          .c_str(),
      show(
          trials, [](const Trial& t) { return t.user_ns_per_datagram; }, "%.0f", false)
          .c_str(),
      versus_bare, versus_ideal,
      show(
          trials, [](const Trial& t) { return t.cpu_share_total * 100; }, "%.1f", false)
          .c_str(),
      show(
          trials, [](const Trial& t) { return t.switches_per_datagram; }, "%.3f", false)
          .c_str(),
      ((is_bare
            ? std::string("-")
            : show(
                  trials, [](const Trial& t) { return t.rss_idle_mb_per_lidar; }, "%.2f", false)) +
       "/" +
       show(
           trials, [](const Trial& t) { return t.rss_mb_per_lidar; }, "%.2f", false))
          .c_str(),
      showPercentiles(trials, &Trial::latency).c_str(), kernel.c_str(), kernel_minus_sender.c_str(),
      show(
          trials, [](const Trial& t) { return t.sender_late_p99_us; }, "%.0f", false)
          .c_str(),
      show(
          trials, [](const Trial& t) { return t.sender_late_max_us; }, "%.0f", false)
          .c_str(),
      show(
          trials, [](const Trial& t) { return t.sender_busiest * 100; }, "%.0f", false)
          .c_str());
  if (slow && !is_bare) {
    std::printf(" | others p99 %s lost %s",
                show(
                    trials, [](const Trial& t) { return t.others_p99_us; }, "%.0f")
                    .c_str(),
                count(&Trial::others_lost).c_str());
  }
  const auto share = [](const Trial& t) {
    return t.scheduled_packets > 0
               ? 100.0 * static_cast<double>(t.packets) / static_cast<double>(t.scheduled_packets)
               : 0.0;
  };
  std::printf(" | 30 Hz share %s %%", show(trials, share, "%.1f").c_str());
  if (!is_bare) {
    std::printf(" | fds %s threads %s", count(&Trial::descriptors).c_str(),
                count(&Trial::threads).c_str());
  }
  int short_trials = 0;
  uint64_t skipped = 0;
  for (const auto& trial : trials) {
    // Half a revolution's datagrams of one lidar in a thousand: rounding.
    short_trials += share(trial) < 99.5 ? 1 : 0;
    skipped += trial.skipped;
  }
  if (short_trials > 0) {
    std::printf(" | sender short of 30 Hz in %d trial(s), %llu revolutions skipped", short_trials,
                static_cast<unsigned long long>(skipped));
  }
  uint64_t unstamped = 0;
  int behind = 0;
  for (const auto& trial : trials) {
    unstamped += trial.unstamped;
    // A sender thread a revolution behind its schedule: the machine stalled
    // it, or it cannot keep up (then it skips revolutions, named above).
    behind += trial.sender_late_max_us > 1e6 / 30 ? 1 : 0;
  }
  if (behind > 0) {
    std::printf(" | sender more than a revolution late in %d trial(s)", behind);
  }
  if (unstamped > 0) {
    std::printf(" | %llu without a sender stamp", static_cast<unsigned long long>(unstamped));
  }
  std::printf("\n");
}

// The library reads each UDP datagram's kernel receive timestamp (from the
// control messages of its reads): it is compared with the bare receivers that
// do so too.
constexpr bool kLibraryReadsTimestamps = true;

struct Reference {
  std::string mode;
  double ns = 0;

  std::string describe() const {
    if (mode.empty()) {
      return "- (not run)";
    }
    char figure[48];
    std::snprintf(figure, sizeof(figure), " (%.0f ns/datagram)", ns);
    return mode + figure;
  }
};

// The cheapest bare receiver of the run (median CPU per datagram) that reads
// as the library does: per event, or the ideal batched one when `batched`.
// Where the run has no such form, the cheapest of the other form.
Reference cheapestBare(const std::vector<std::string>& modes,
                       const std::vector<std::vector<Trial>>& trials, bool batched) {
  Reference matching;
  Reference other;
  for (size_t m = 0; m < modes.size(); ++m) {
    const auto bare = fleet::bareModeNamed(modes[m]);
    if (!bare || (bare->read == fleet::BareMode::Read::kBatched) != batched) {
      continue;
    }
    Reference& pick = bare->timestamps == kLibraryReadsTimestamps ? matching : other;
    const double ns = medianOf(trials[m], &Trial::cpu_ns_per_datagram);
    if (pick.mode.empty() || ns < pick.ns) {
      pick = Reference{modes[m], ns};
    }
  }
  return matching.mode.empty() ? other : matching;
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = parse(argc, argv);
  // Large blocks always come from mmap and go back to the system when freed,
  // so that each trial's resident memory is its own (glibc would otherwise
  // raise the threshold after the first free and keep later pools on the
  // heap).
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  const uint32_t max_lidars = *std::max_element(options.lidars.begin(), options.lidars.end());
  // The stamp table is shared with every lidar process forked later.
  fleet::SendStamps stamps(max_lidars);
  const auto receiver_cpus = fleet::parseCpuList(options.receiver_cpus);
  const auto sender_cpus = fleet::parseCpuList(options.sender_cpus);
  for (const int cpu : sender_cpus) {
    if (std::find(receiver_cpus.begin(), receiver_cpus.end(), cpu) != receiver_cpus.end()) {
      std::fprintf(stderr,
                   "warning: CPU %d is both a receiver and a sender CPU; the sender's loopback "
                   "work then competes with the receivers\n",
                   cpu);
    }
  }
  fleet::pinTo(receiver_cpus, "receiver");
  // A device's channel, loop and timers, or a bare socket, per lidar.
  fleet::raiseDescriptorLimit(uint64_t{max_lidars} * 16 + 256);

  std::printf(
      "fleet_bench: %.1f s per trial, %d repeat(s), 30 Hz, work mode 3, %u cores; receivers on "
      "CPUs %s, the lidars' process (simulators and %u sender threads at nice %d) on CPUs %s, seed "
      "%llu\n",
      options.seconds, options.repeats, std::thread::hardware_concurrency(),
      options.receiver_cpus.c_str(),
      options.sender_threads > 0 ? options.sender_threads
                                 : static_cast<uint32_t>(sender_cpus.size()),
      options.sender_nice, options.sender_cpus.c_str(),
      static_cast<unsigned long long>(options.seed));
  std::printf(
      "shared/fleet/batched: transport_threads %u; small-pool/fleet/batched: receive_pool_bytes "
      "%llu; batched: receive_batch_us %u, bare-batched: woken every %u us%s\n",
      options.library.threads, static_cast<unsigned long long>(options.library.pool_bytes),
      options.library.batch_us, options.library.batch_us,
      options.library.slow_ms > 0 ? "; first device's callback sleeps per frame" : "");
  std::printf(
      "figures: median (min-max) over the repeats; user: the user-space part of the CPU per "
      "datagram; RSS MB i/s: resident memory per lidar, idle (built, connected) and at the end "
      "of the stream; x bare / x ideal: CPU per datagram against "
      "the cheapest per-event bare receiver and against bare-batched, in the form that reads as "
      "the library does (%s kernel timestamps), named before each N's rows; latency in us from "
      "the sender's stamp of the last packet; kernel: from its SO_TIMESTAMPNS (-ts forms only); "
      "k-s: kernel stamp minus sender stamp; the library modes %s the kernel receive stamps\n\n",
      kLibraryReadsTimestamps ? "with" : "without",
      options.library.receive_stamps ? "read" : "do not read (--library-stamps off)");
  printHeader();
  for (const uint32_t lidars : options.lidars) {
    fleet::LidarProcessConfig config;
    config.lidars = lidars;
    config.seconds = options.seconds;
    config.sender_threads = options.sender_threads > 0 ? options.sender_threads
                                                       : static_cast<uint32_t>(sender_cpus.size());
    config.sender_cpus = sender_cpus;
    config.seed = options.seed;
    config.sender_nice = options.sender_nice;
    config.stamps = &stamps;
    std::vector<std::vector<Trial>> trials(options.modes.size());
    for (int r = 0; r < options.repeats; ++r) {
      for (size_t m = 0; m < options.modes.size(); ++m) {
        const std::string& mode = options.modes[m];
        stamps.clear();
        if (const auto bare = fleet::bareModeNamed(mode)) {
          trials[m].push_back(
              fleet::runBare(config, *bare, int64_t{options.library.batch_us} * 1000));
        } else {
          trials[m].push_back(fleet::runLibrary(config, mode, options.library));
        }
      }
    }
    const Reference bare = cheapestBare(options.modes, trials, false);
    const Reference ideal = cheapestBare(options.modes, trials, true);
    std::printf("N = %u: x bare against %s, x ideal against %s\n", lidars, bare.describe().c_str(),
                ideal.describe().c_str());
    for (size_t m = 0; m < options.modes.size(); ++m) {
      printRow(options.modes[m], lidars, trials[m], bare.ns, ideal.ns, options.library.slow_ms > 0);
    }
    std::fflush(stdout);
  }
  return 0;
}
