/*
 * Builds the status JSON for the page. takeDeviceStatistics first puts the device's counts into a
 * ViewStatus; viewStatusJson then prefers them to the frame counts and quotes text through
 * jsonString. No state is kept between calls.
 */
#include "view/view_status.h"

#include <cmath>
#include <cstdio>

namespace tavi_cli {

std::string jsonString(const std::string& text) {
  std::string out = "\"";
  for (const char ch : text) {
    // Where char is signed, bytes from 0x80 up would be negative, pass the < 0x20 test and be
    // escaped, breaking UTF-8 text.
    const auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += ch;
    } else if (c < 0x20 || c == 0x7F) {
      char escaped[8];
      std::snprintf(escaped, sizeof(escaped), "\\u%04x", c);
      out += escaped;
    } else {
      out += ch;
    }
  }
  return out + "\"";
}

void takeDeviceStatistics(ViewStatus& status, const tavi_lidar::DeviceStatistics& statistics) {
  status.incomplete = statistics.revolutions_incomplete;
  status.missing = statistics.revolutions_missing;
  // Stays empty until a channel reports, so unknown differs from zero: 3, unreported, 2 gives 5.
  std::optional<uint64_t> drops;
  for (const auto& channel : statistics.channels) {
    if (channel.kernel_drops_available) {
      drops = drops.value_or(0) + channel.kernel_drops;
    }
  }
  status.kernel_drops = drops;
}

std::string viewStatusJson(const ViewStatus& s) {
  const auto& id = s.identity;
  char rate[32];
  // JSON has no NaN or infinity; printing either would make the whole object unparsable.
  std::snprintf(rate, sizeof(rate), "%.3f", std::isfinite(s.rate) ? s.rate : 0.0);
  std::string json = "{\"identity\":{";
  json += "\"model\":" + jsonString(id.model);
  json += ",\"serial\":" + jsonString(id.serial_number);
  json += ",\"firmware\":" + jsonString(id.firmware_version);
  json += ",\"fpga\":" + jsonString(id.fpga_version);
  json += ",\"address\":" + jsonString(id.ip + ":" + std::to_string(id.port));
  json += "},\"source\":" + jsonString(s.source);
  json += ",\"revolutions\":" + std::to_string(s.figures.revolutions);
  json += ",\"rate\":" + std::string(rate);
  json += ",\"points_per_rev\":" + std::to_string(s.figures.last_points);
  json += ",\"incomplete\":" + std::to_string(s.incomplete.value_or(s.figures.incomplete));
  json += ",\"missing\":" + std::to_string(s.missing.value_or(s.figures.missing));
  json += ",\"kernel_drops\":" +
          (s.kernel_drops ? std::to_string(*s.kernel_drops) : std::string("null"));
  return json + "}";
}

}  // namespace tavi_cli
