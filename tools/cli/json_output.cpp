/*
 * Builds the JSON documents of the commands and writes them to standard output. statisticsJson
 * lets the library enumerate its counters and uses their names as keys, while streamSummaryJson
 * puts the tool's own counts beside the device's and borrows the clock section from
 * statisticsJson. The builders only return values; printJson does the writing.
 */
#include "json_output.h"

#include <tavi_lidar/types.h>

#include <algorithm>
#include <cstdio>

#include "statistics_text.h"

namespace tavi_cli {
namespace {

using nlohmann::json;

// The channel's name as a key-like word ("single_port", "point_cloud", ...).
std::string channelKey(const tavi_lidar::ChannelStatistics& channel) {
  std::string key = channelName(channel);
  std::replace(key.begin(), key.end(), ' ', '_');
  return key;
}

}  // namespace

void printJson(const json& document) {
  // With the replace handler, invalid UTF-8 is substituted; the default handler would throw and no
  // document would be printed.
  const std::string text = document.dump(2, ' ', false, json::error_handler_t::replace);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

json optionValueJson(const OptionEntry& entry, const std::string& text) {
  if (entry.kind == ValueKind::kInteger) {
    try {
      // An integer option read as "42" becomes the number 42, while any other kind keeps the
      // string. Text that does not start as a number, or is too large for 64 bits, throws and
      // falls through to the text.
      return std::stoull(text);
    } catch (const std::exception&) {
      // Not a number after all: kept as the text shown.
    }
  }
  return text;
}

json statisticsJson(const tavi_lidar::DeviceStatistics& s) {
  // Starts as an array so that a device without channels gives [] and not null.
  json channels = json::array();
  for (const auto& channel : s.channels) {
    json entry = {{"channel", channelKey(channel)}};
    tavi_lidar::forEachChannelCounter(
        channel, [&entry](const tavi_lidar::ChannelCounterValue& counter) {
          // An unavailable counter becomes null, which a script can tell from a measured 0.
          entry[counter.name] = counter.available ? json(counter.value) : json();
        });
    channels.push_back(std::move(entry));
  }
  json out = {{"channels", channels}};
  // The library's counter names are the keys, so renaming a counter there changes what scripts
  // read.
  tavi_lidar::forEachCounter(
      s, [&out](const tavi_lidar::CounterValue& counter) { out[counter.name] = counter.value; });
  out["clock"] = {
      {"time_source", tavi_lidar::timeSourceName(s.clock.time_source)},
      {"source_in_use", tavi_lidar::timeSourceName(s.clock.source_in_use)},
      {"state", tavi_lidar::clockStateName(s.clock.state)},
      {"rate_hz", s.clock.rate_hz},
      {"drift_ppm", s.clock.drift_ppm},
      {"jitter_us", s.clock.jitter_us},
      {"relearns", s.clock.relearns},
  };
  return out;
}

// 20 revolutions in 2 s give 10.0 per second. A zero elapsed time gives 0.0, avoiding a division
// whose result JSON cannot represent.
json streamFiguresJson(const StreamSnapshot& total, double elapsed_s) {
  return {
      {"revolutions", total.revolutions},
      {"seconds", elapsed_s},
      {"revolutions_per_second",
       elapsed_s > 0 ? static_cast<double>(total.revolutions) / elapsed_s : 0.0},
      {"points", total.points},
      {"missing", total.missing},
      {"incomplete", total.incomplete},
  };
}

json streamSummaryJson(const StreamSnapshot& total, double elapsed_s,
                       const tavi_lidar::DeviceStatistics& statistics) {
  json summary = streamFiguresJson(total, elapsed_s);
  json drops;  // null: no socket reports them
  for (const auto& channel : statistics.channels) {
    if (channel.kernel_drops_available) {
      // Sums only the channels that report drops: 3, unavailable and 4 give 7. One channel
      // reporting 0 is enough to turn null into 0.
      drops = (drops.is_null() ? 0 : drops.get<uint64_t>()) + channel.kernel_drops;
    }
  }
  summary["library"] = {
      {"revolutions_published", statistics.revolutions_published},
      {"revolutions_incomplete", statistics.revolutions_incomplete},
      {"revolutions_missing", statistics.revolutions_missing},
      {"kernel_drops", drops},
  };
  summary["last_frame_times"] = {
      {"acquisition_ns", total.last_acquisition_ns},
      {"first_packet_receive_ns", total.last_first_receive_ns},
      {"last_packet_receive_ns", total.last_last_receive_ns},
      {"scan_period_ns", total.last_period_ns},
      {"time_source", tavi_lidar::timeSourceName(total.last_time_source)},
  };
  // Taken from the full statistics so that both documents describe the clock with the same keys.
  summary["clock"] = statisticsJson(statistics)["clock"];
  return summary;
}

}  // namespace tavi_cli
