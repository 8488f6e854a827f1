/*
 * Runs the stream and stats commands. For a stream, frames are counted into a shared StreamFigures
 * while this thread loops, watching for silence and refreshing the status line. After the loop the
 * lidar is stopped, the summary is written, and only then is the outcome decided, since that last
 * step may throw or end the process. The stats command streams for a while if asked to and prints
 * the device's own counters.
 */
#include <tavi_lidar/stream_config.h>

#include <atomic>
#include <chrono>
#include <cstdio>

#include "cli_error.h"
#include "commands.h"
#include "counted_stream.h"
#include "interrupt.h"
#include "json_output.h"
#include "live_loop.h"
#include "scan_frequency.h"
#include "statistics_text.h"
#include "status_line.h"
#include "stream_figures.h"
#include "stream_stop.h"
#include "stream_watch.h"

namespace tavi_cli {
namespace {

using Clock = std::chrono::steady_clock;

// Uses the steady clock, so a change of the system time does not disturb the durations.
double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The text summary at the end of a stream.
void printStreamSummary(const StreamSnapshot& total, double elapsed,
                        const tavi_lidar::DeviceStatistics& statistics) {
  // Two separate counts are printed: first what this program counted from the frames it received,
  // then what the library recorded, so losses can be told apart.
  std::printf(
      "streamed %llu revolutions in %.1f s (%.1f rev/s), %llu points, %llu missing, %llu "
      "incomplete\n",
      static_cast<unsigned long long>(total.revolutions), elapsed,
      elapsed > 0 ? static_cast<double>(total.revolutions) / elapsed : 0.0,
      static_cast<unsigned long long>(total.points), static_cast<unsigned long long>(total.missing),
      static_cast<unsigned long long>(total.incomplete));
  const long long drops = kernelDrops(statistics);
  std::printf("library: %llu published, %llu incomplete, %llu missing, kernel drops %s\n",
              static_cast<unsigned long long>(statistics.revolutions_published),
              static_cast<unsigned long long>(statistics.revolutions_incomplete),
              static_cast<unsigned long long>(statistics.revolutions_missing),
              drops < 0 ? "n/a" : std::to_string(drops).c_str());
  std::fflush(stdout);
}

}  // namespace

int runStream(const DeviceTarget& target, const StreamOptions& options) {
  const auto device = openDevice(target);
  const auto figures = std::make_shared<StreamFigures>();
  startCounting(*device, options.frequency_hz, figures);

  // With --json, standard output holds the document alone.
  StatusLine status(options.json ? stderr : stdout);
  StreamWatch watch(*device, options.timeout_s);
  uint64_t last_revolutions = 0;
  // The baseline for the library's rate. The device already streams here, so starting from 0 could
  // credit earlier revolutions to the first update.
  uint64_t last_published = device->getStatistics().revolutions_published;
  LiveLoop loop;
  loop.duration_s = options.duration_s;
  loop.ended = [&] { return watch.timedOut(); };
  // The watch gets the status line as well, because it must end a live line before it writes its
  // own message.
  loop.each_look = [&] { watch.update(figures->snapshot().revolutions, status); };
  loop.each_second = [&](double elapsed_s, double since_update) {
    const StreamSnapshot now = figures->snapshot();
    const tavi_lidar::DeviceStatistics statistics = device->getStatistics();
    // Both rates are differences since the last update over the time that really passed; the two
    // last_ values must therefore be renewed at the end of each update.
    std::vector<StatusField> line = statusFields(
        now, elapsed_s, static_cast<double>(now.revolutions - last_revolutions) / since_update);
    const auto library = liveStatisticsFields(
        statistics,
        static_cast<double>(statistics.revolutions_published - last_published) / since_update);
    line.insert(line.end(), library.begin(), library.end());
    status.update(line);
    last_revolutions = now.revolutions;
    last_published = statistics.revolutions_published;
  };
  loop.run();
  // quiet() is asked before the stop and picks how long to wait for the lidar. The object is
  // declared after the device, so its destructor joins any helper thread before this function's
  // reference to the device goes.
  const StreamStop stop(device, watch.quiet());
  const double elapsed = loop.elapsed();
  const StreamSnapshot total = figures->snapshot();
  status.finish();
  if (options.json) {
    printJson(streamSummaryJson(total, elapsed, device->getStatistics()));
  } else {
    printStreamSummary(total, elapsed, device->getStatistics());
  }
  std::string failure = watch.failure();
  // A failure found by the watch is more specific, so it takes precedence over this general one.
  if (failure.empty() && total.revolutions == 0) {
    failure = "no revolutions arrived; is the lidar streaming to this host?";
  }
  // Must stay last: it may leave through an exception or end the process without running
  // destructors, and the summary has to be out by then.
  stop.finish(failure);
  return 0;
}

int runStats(const DeviceTarget& target, const StatsOptions& options) {
  const auto device = openDevice(target);
  // With a duration of 0 no stream is started, and the counters are reported as they stand.
  if (options.duration_s > 0) {
    if (device->start(streamRequest(options.frequency_hz), {}) != 0) {
      throw CliError("the lidar did not start streaming " + frequencyText(options.frequency_hz));
    }
    // Takes every frame from the device's queue, as a host does: a queue
    // left full would count each later frame as dropped from it.
    const Clock::time_point start = Clock::now();
    while (!interrupted() && secondsSince(start) < options.duration_s) {
      // The limit of 50 ms lets the loop notice Ctrl-C or the end of the duration even when no
      // frame comes.
      device->waitForFrame(std::chrono::milliseconds(50));
    }
    device->stop();
  }
  if (options.json) {
    printJson(statisticsJson(device->getStatistics()));
    return 0;
  }
  std::fputs(formatStatisticsReport(device->getStatistics()).c_str(), stdout);
  std::fflush(stdout);
  return 0;
}

}  // namespace tavi_cli
