#include "view/view_status.h"

#include <cmath>
#include <cstdio>

namespace tavi_cli {

std::string jsonString(const std::string& text) {
  std::string out = "\"";
  for (const char ch : text) {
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

std::string viewStatusJson(const ViewStatus& s) {
  const auto& id = s.identity;
  char rate[32];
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
  json += ",\"incomplete\":" + std::to_string(s.figures.incomplete);
  json += ",\"missing\":" + std::to_string(s.figures.dropped);
  json += ",\"kernel_drops\":" +
          (s.kernel_drops ? std::to_string(*s.kernel_drops) : std::string("null"));
  return json + "}";
}

}  // namespace tavi_cli
