/*
 * Turns a device's statistics into text in two forms: ranked fields for a live status line, and a
 * multi-line report. The live forms share one field list, which formatLiveStatistics() joins after
 * removing its separator. The report is built by appending to one string through small line
 * helpers that keep the values in a common column. Counters the kernel does not supply appear as
 * "n/a" rather than as zero.
 */
#include "statistics_text.h"

#include <tavi_lidar/types.h>

#include <cstdio>
#include <vector>

namespace tavi_cli {
namespace {

// The label is padded to 34 characters so that values line up; a longer label is not cut but
// pushes its value to the right.
void line(std::string& out, const char* name, unsigned long long value) {
  char text[96];
  std::snprintf(text, sizeof(text), "  %-34s %llu\n", name, value);
  out += text;
}

void notAvailable(std::string& out, const char* name) {
  char text[96];
  std::snprintf(text, sizeof(text), "  %-34s n/a\n", name);
  out += text;
}

void textLine(std::string& out, const char* name, const std::string& value) {
  char text[128];
  std::snprintf(text, sizeof(text), "  %-34s %s\n", name, value.c_str());
  out += text;
}

// Formats in two steps so that textLine() does the alignment. The format must take exactly one
// double, and its result is cut at 47 characters.
void figureLine(std::string& out, const char* name, double value, const char* format) {
  char figure[48];
  std::snprintf(figure, sizeof(figure), format, value);
  textLine(out, name, figure);
}

}  // namespace

const char* channelName(const tavi_lidar::ChannelStatistics& channel) {
  // Tested before the channel type, because a socket that carries everything on one port has no
  // single type to name.
  if (channel.single_port) {
    return "single port";
  }
  switch (channel.channel) {
    case tavi_lidar::LidarChannelType::COMMAND:
      return "command";
    case tavi_lidar::LidarChannelType::POINT_CLOUD:
      return "point cloud";
    case tavi_lidar::LidarChannelType::IMU:
      return "imu";
    case tavi_lidar::LidarChannelType::LOG:
      return "log";
    default:
      return "reserved";
  }
}

long long kernelDrops(const tavi_lidar::DeviceStatistics& statistics) {
  long long total = -1;
  for (const auto& channel : statistics.channels) {
    if (channel.kernel_drops_available) {
      // The first available counter replaces the -1, so it does not lower the sum: n/a, 0, 3 gives
      // -1, 0, 3. A result of 0 thus means "reported, none dropped", unlike -1.
      total = (total < 0 ? 0 : total) + static_cast<long long>(channel.kernel_drops);
    }
  }
  return total;
}

std::vector<StatusField> liveStatisticsFields(const tavi_lidar::DeviceStatistics& statistics,
                                              double revolutions_per_s) {
  const long long drops = kernelDrops(statistics);
  char rate[48];
  std::snprintf(rate, sizeof(rate), "library %5.1f rev/s", revolutions_per_s);
  // The separator must stay first, since formatLiveStatistics() erases the first field. The ranks
  // interleave with those of statusFields(): the library rate (30) gives way before the stream's
  // revolution total (40), while kernel drops (65) outlast both.
  return {
      {"|", 0, true},
      {rate, 30},
      {"incomplete " + std::to_string(statistics.revolutions_incomplete), 50},
      {"missing " + std::to_string(statistics.revolutions_missing), 60},
      {std::string("kernel drops ") + (drops < 0 ? "n/a" : std::to_string(drops)), 65},
  };
}

std::string formatLiveStatistics(const tavi_lidar::DeviceStatistics& statistics,
                                 double revolutions_per_s) {
  auto fields = liveStatisticsFields(statistics, revolutions_per_s);
  fields.erase(fields.begin());  // the separator
  return joinStatusFields(fields);
}

std::string formatStatisticsReport(const tavi_lidar::DeviceStatistics& s) {
  std::string out;
  for (const auto& channel : s.channels) {
    out += std::string("socket ") + channelName(channel) + "\n";
    tavi_lidar::forEachChannelCounter(channel, [&](const tavi_lidar::ChannelCounterValue& counter) {
      if (counter.available) {
        line(out, counter.label, counter.value);
      } else {
        notAvailable(out, counter.label);
      }
    });
  }
  // One heading per group of consecutive rows of the counter table.
  std::string group;
  tavi_lidar::forEachCounter(s, [&](const tavi_lidar::CounterValue& counter) {
    // A heading is written whenever the group name changes, so rows of one group must be adjacent:
    // A, A, B gives two headings, but A, B, A would give three.
    if (group != counter.group) {
      group = counter.group;
      out += group + "\n";
    }
    line(out, counter.label, counter.value);
  });
  const auto& clock = s.clock;
  out += "time stamps\n";
  textLine(out, "time source", tavi_lidar::timeSourceName(clock.time_source));
  textLine(out, "source in use", tavi_lidar::timeSourceName(clock.source_in_use));
  textLine(out, "lidar clock", tavi_lidar::clockStateName(clock.state));
  figureLine(out, "clock rate (ticks/s)", clock.rate_hz, "%.3f");
  figureLine(out, "clock drift (ppm)", clock.drift_ppm, "%.2f");
  figureLine(out, "clock jitter (us)", clock.jitter_us, "%.1f");
  line(out, "clock relearns", clock.relearns);
  return out;
}

}  // namespace tavi_cli
