// tavi-lidar-sim: a simulated lidar on the loopback interface. See --help.

#include <signal.h>
#include <tavi_lidar/version.h>
#include <tavi_lidar_sim/command_line.h>
#include <tavi_lidar_sim/lidar_simulator.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "channel_replay.h"
#include "recording_replay.h"

namespace {

using tavi_lidar_sim::Counters;
using tavi_lidar_sim::LidarSimulator;

// Copies the counters once, so the whole line is built from that copy, while the streaming state,
// speed and mode are asked of the simulator separately.
void printStatus(const LidarSimulator& sim, const std::string& label = "status") {
  const Counters c = sim.counters();
  // The mDNS part is a temporary string. It lives until the end of this full printf call, which is
  // why passing its c_str() works here; a pointer kept for later would dangle.
  std::printf(
      "%s: streaming %s, %u rpm, work mode %u (%u blocks); requests %llu (invalid %llu, "
      "unanswered %llu), responses %llu, revolutions %llu, scan packets %llu (dropped %llu, "
      "not sent %llu), tcp connections %llu%s\n",
      label.c_str(), sim.streaming() ? "on" : "off", sim.rpm(), sim.workMode(), sim.blockCount(),
      static_cast<unsigned long long>(c.requests),
      static_cast<unsigned long long>(c.invalid_requests),
      static_cast<unsigned long long>(c.unanswered), static_cast<unsigned long long>(c.responses),
      static_cast<unsigned long long>(c.revolutions),
      static_cast<unsigned long long>(c.scan_packets),
      static_cast<unsigned long long>(c.scan_packets_dropped),
      static_cast<unsigned long long>(c.send_overflows),
      static_cast<unsigned long long>(c.tcp_connections),
      sim.config().mdns ? (", mDNS answers " + std::to_string(c.mdns_answers)).c_str() : "");
  // Output to a pipe or file is fully buffered, so without the flush a program watching the status
  // would see it late.
  std::fflush(stdout);
}

// --replay FILE --each-channel: one lidar per point-cloud channel, until a
// signal in `signals` (blocked by the caller) arrives.
int replayEachChannel(const tavi_lidar_sim::ProgramOptions& options, const sigset_t& signals) {
  // Declared outside the try blocks so that opening the file and starting the lidars can fail with
  // different messages.
  std::unique_ptr<tavi_lidar_sim::ChannelReplay> replay;
  try {
    replay = std::make_unique<tavi_lidar_sim::ChannelReplay>(
        options.replay_path, options.config,
        tavi_lidar_sim::ReplayOptions{options.replay_loop, options.replay_rate});
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tavi-lidar-sim: cannot replay: %s\n", e.what());
    return 1;
  }
  try {
    // If one simulator fails to start, start() has already stopped the others before the exception
    // arrives here.
    replay->start();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tavi-lidar-sim: cannot start: %s\n", e.what());
    return 1;
  }
  const auto& lidars = replay->lidars();
  // People see lidars numbered from 1, while the vectors count from 0.
  const auto label = [](size_t i) { return "lidar " + std::to_string(i + 1); };
  std::printf("tavi-lidar-sim: %zu lidars, one per point-cloud channel of %s\n", lidars.size(),
              options.replay_path.c_str());
  for (size_t i = 0; i < lidars.size(); ++i) {
    const LidarSimulator& sim = *lidars[i].simulator;
    std::printf("%s listening: %s, replaying %s\n", label(i).c_str(),
                tavi_lidar_sim::describeEndpoints(sim.config(), sim.ports()).c_str(),
                lidars[i].description.c_str());
  }
  std::printf("serial %s, model %s, %u rpm, work mode %u; Ctrl-C stops\n",
              options.config.serial_number.c_str(), options.config.product_model.c_str(),
              options.config.rpm, options.config.work_mode);
  std::printf("replaying at %gx%s, when a client streams\n", options.replay_rate,
              options.replay_loop ? ", looping" : "");
  std::fflush(stdout);

  using Clock = std::chrono::steady_clock;
  auto next_status = Clock::now() + options.status_interval;
  // One flag per lidar, so that each player's end is reported once although finished() stays true
  // on later ticks.
  std::vector<bool> announced(lidars.size(), false);
  while (true) {
    const timespec tick{0, 50 * 1000 * 1000};
    // This wait is also the loop's clock: after 50 ms without a signal it returns -1, which
    // matches neither signal, and the polling below runs.
    const int sig = sigtimedwait(&signals, nullptr, &tick);
    if (sig == SIGINT || sig == SIGTERM) {
      std::printf("stopping (%s)\n", sig == SIGINT ? "SIGINT" : "SIGTERM");
      break;
    }
    for (size_t i = 0; i < lidars.size(); ++i) {
      // Every lidar has a player here, because start() returned without throwing.
      const auto& player = *lidars[i].player;
      if (announced[i] || !player.finished()) {
        continue;
      }
      // The player stores its error before it sets the finished flag, so an error read after
      // finished() is complete.
      if (const std::string error = player.error(); !error.empty()) {
        std::fprintf(stderr, "tavi-lidar-sim: replay of %s stopped: %s\n", label(i).c_str(),
                     error.c_str());
      }
      std::printf("replay finished on %s (topic \"%s\"): %llu revolutions sent\n", label(i).c_str(),
                  lidars[i].topic.c_str(), static_cast<unsigned long long>(player.sent()));
      std::fflush(stdout);
      announced[i] = true;
    }
    if (options.status_interval.count() > 0 && Clock::now() >= next_status) {
      for (size_t i = 0; i < lidars.size(); ++i) {
        printStatus(*lidars[i].simulator, "status of " + label(i));
      }
      // Steps from the previous deadline and not from now, so a tick that comes up to 50 ms late
      // does not shift the later ones. An interval of 0 turns the periodic status off.
      next_status += options.status_interval;
    }
  }
  replay->stop();
  for (size_t i = 0; i < lidars.size(); ++i) {
    printStatus(*lidars[i].simulator, "status of " + label(i));
  }
  return 0;
}

}  // namespace

// Exit codes are 2 for a bad command line, 1 when a file cannot be opened or a simulator cannot
// start, and 0 after help, version or a stop by signal.
int main(int argc, char** argv) {
  tavi_lidar_sim::ProgramOptions options;
  try {
    options = tavi_lidar_sim::parseCommandLine(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tavi-lidar-sim: %s\n", e.what());
    return 2;
  }
  if (options.help) {
    std::fputs(tavi_lidar_sim::usageText().c_str(), stdout);
    return 0;
  }
  if (options.version) {
    std::printf("tavi-lidar-sim %s\n", TAVI_LIDAR_VERSION_STRING);
    return 0;
  }

  // Signals are taken synchronously by this thread; the simulator's thread
  // inherits the blocked mask.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  // Must come before any simulator or player thread is created. A thread started earlier would
  // leave the signals unblocked, and SIGINT could then end the process by its default action
  // instead of reaching sigtimedwait().
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  if (options.replay_each_channel) {
    return replayEachChannel(options, signals);
  }

  // The recording is opened before the simulator starts, so an unusable file is reported before
  // anything is served.
  std::unique_ptr<tavi_lidar_sim::RecordingSource> recording;
  if (!options.replay_path.empty()) {
    try {
      recording = std::make_unique<tavi_lidar_sim::RecordingSource>(options.replay_path,
                                                                    options.replay_topic);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "tavi-lidar-sim: cannot replay: %s\n", e.what());
      return 1;
    }
  }

  // Closed after the simulator has stopped calling its observer.
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> truth_log(nullptr, &std::fclose);
  // Declared after truth_log on purpose: locals are destroyed in reverse order, so the simulator
  // goes first and the file its observer writes to is closed afterwards, on the early returns too.
  LidarSimulator sim(options.config);
  if (!options.truth_log_path.empty()) {
    // Append mode keeps the lines of earlier runs.
    truth_log.reset(std::fopen(options.truth_log_path.c_str(), "a"));
    if (!truth_log) {
      std::fprintf(stderr, "tavi-lidar-sim: cannot open %s\n", options.truth_log_path.c_str());
      return 1;
    }
    // The observer borrows the raw FILE pointer, and truth_log keeps ownership. It is installed
    // before start() so that the first revolution is logged too. Each line is flushed, so the log
    // can be followed while the simulator runs.
    sim.setRevolutionObserver([file = truth_log.get()](const tavi_lidar_sim::Revolution& r) {
      std::fprintf(file, "%u %u %lld\n", static_cast<unsigned>(r.frame_id),
                   static_cast<unsigned>(r.timestamp), static_cast<long long>(r.first_ray_ns));
      std::fflush(file);
    });
  }
  try {
    sim.start();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tavi-lidar-sim: cannot start: %s\n", e.what());
    return 1;
  }
  std::printf("tavi-lidar-sim listening: %s\n",
              tavi_lidar_sim::describeEndpoints(sim.config(), sim.ports()).c_str());
  std::printf("serial %s, model %s, %u rpm, work mode %u; Ctrl-C stops\n",
              options.config.serial_number.c_str(), options.config.product_model.c_str(), sim.rpm(),
              sim.workMode());
  std::fflush(stdout);

  // Declared after sim, which the player refers to, so the player is destroyed and its thread
  // joined while the simulator still exists.
  std::unique_ptr<tavi_lidar_sim::ReplayPlayer> replay;
  if (recording) {
    // The text must be made before the source is moved into the player, as recording is null after
    // that.
    const std::string what =
        tavi_lidar_sim::describeReplay(*recording, !options.replay_topic.empty());
    replay = std::make_unique<tavi_lidar_sim::ReplayPlayer>(
        sim, std::move(recording),
        tavi_lidar_sim::ReplayOptions{options.replay_loop, options.replay_rate});
    replay->start();
    std::printf("replaying %s at %gx%s, when a client streams\n", what.c_str(), options.replay_rate,
                options.replay_loop ? ", looping" : "");
  }
  std::fflush(stdout);

  using Clock = std::chrono::steady_clock;
  auto next_status = Clock::now() + options.status_interval;
  // Remembers the state at the last tick, so that a blast is started only on a change from off to
  // on and not on every tick of a streaming client.
  bool was_streaming = sim.streaming();
  bool replay_announced = false;
  while (true) {
    const timespec tick{0, 50 * 1000 * 1000};
    const int sig = sigtimedwait(&signals, nullptr, &tick);
    if (sig == SIGINT || sig == SIGTERM) {
      std::printf("stopping (%s)\n", sig == SIGINT ? "SIGINT" : "SIGTERM");
      break;
    }
    const bool streaming = sim.streaming();
    if (options.blast && streaming && !was_streaming) {
      // There is one attempt per change: was_streaming is updated below whether or not the blast
      // started.
      if (!sim.startBlast(*options.blast)) {
        std::printf("blast: no client yet\n");
      }
    }
    was_streaming = streaming;
    // The end of a replay does not end the program; the simulator goes on running until a signal
    // comes.
    if (replay && !replay_announced && replay->finished()) {
      if (const std::string error = replay->error(); !error.empty()) {
        std::fprintf(stderr, "tavi-lidar-sim: replay stopped: %s\n", error.c_str());
      }
      std::printf("replay finished: %llu revolutions sent; Ctrl-C stops\n",
                  static_cast<unsigned long long>(replay->sent()));
      std::fflush(stdout);
      replay_announced = true;
    }
    if (options.status_interval.count() > 0 && Clock::now() >= next_status) {
      printStatus(sim);
      next_status += options.status_interval;
    }
  }
  // The player goes first because its thread calls into the simulator. Its stop() joins that
  // thread and removes the hook before the simulator is stopped.
  if (replay) {
    replay->stop();
  }
  sim.stop();
  printStatus(sim);
  return 0;
}
