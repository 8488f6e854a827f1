#include "statistics_text.h"

#include <tavi_lidar/types.h>

#include <cstdio>
#include <utility>
#include <vector>

namespace tavi_cli {
namespace {

const char* channelName(const tavi_lidar::ChannelStatistics& channel) {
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

void line(std::string& out, const char* name, unsigned long long value) {
  char text[96];
  std::snprintf(text, sizeof(text), "  %-34s %llu\n", name, value);
  out += text;
}

}  // namespace

long long kernelDrops(const tavi_lidar::DeviceStatistics& statistics) {
  long long total = -1;
  for (const auto& channel : statistics.channels) {
    if (channel.kernel_drops_available) {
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
    line(out, "datagrams received", channel.datagrams_received);
    line(out, "bytes received", channel.bytes_received);
    if (channel.kernel_drops_available) {
      line(out, "kernel drops", channel.kernel_drops);
    } else {
      out += "  kernel drops                       n/a\n";
    }
    line(out, "receive buffer (bytes)", channel.receive_buffer_bytes);
  }
  const std::vector<std::pair<const char*, std::vector<std::pair<const char*, uint64_t>>>> groups =
      {
          {"scan packets",
           {{"accepted", s.scan_packets_accepted},
            {"too small", s.scan_packets_too_small},
            {"payload past received bytes", s.scan_packets_past_received},
            {"assembly buffer overflow", s.scan_packets_overflow}}},
          {"revolutions",
           {{"published", s.revolutions_published},
            {"published incomplete", s.revolutions_incomplete},
            {"discarded by overflow", s.revolutions_overflowed},
            {"missing (frame ids)", s.revolutions_missing},
            {"dropped incomplete", s.revolutions_dropped_incomplete},
            {"dropped duplicated", s.revolutions_dropped_duplicated},
            {"dropped out of order", s.revolutions_dropped_out_of_order}}},
          {"command exchanges",
           {{"sent", s.commands_sent},
            {"answered", s.commands_answered},
            {"timed out", s.commands_timed_out},
            {"failed fast (lidar away)", s.commands_failed_fast},
            {"refused: unknown marker", s.packets_refused_marker},
            {"refused: CRC", s.answers_refused_crc},
            {"refused: length", s.answers_refused_length}}},
          {"device",
           {{"heartbeat misses", s.heartbeat_misses},
            {"frames dropped from the queue", s.frames_dropped_from_queue},
            {"recoveries", s.recoveries},
            {"stream restarts", s.stream_restarts}}},
      };
  for (const auto& [heading, counters] : groups) {
    out += std::string(heading) + "\n";
    for (const auto& [name, value] : counters) {
      line(out, name, value);
    }
  }
  return out;
}

}  // namespace tavi_cli
