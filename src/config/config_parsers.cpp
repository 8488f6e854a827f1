#include "config/config_parsers.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <string_view>

namespace tavi_lidar::config_detail {

namespace {

template <typename T>
struct TextEntry {
  std::string_view text;
  T value;
};

constexpr std::array<TextEntry<LidarProtocolType>, 4> kProtocolTexts{{
    {"udp", LidarProtocolType::UDP},
    {"UDP", LidarProtocolType::UDP},
    {"tcp", LidarProtocolType::TCP},
    {"TCP", LidarProtocolType::TCP},
}};

constexpr std::array<TextEntry<LogLevel>, 12> kLogLevelTexts{{
    {"info", LogLevel::INFO},
    {"INFO", LogLevel::INFO},
    {"warning", LogLevel::WARNING},
    {"WARNING", LogLevel::WARNING},
    {"error", LogLevel::ERROR},
    {"ERROR", LogLevel::ERROR},
    {"trace", LogLevel::TRACE},
    {"TRACE", LogLevel::TRACE},
    {"debug", LogLevel::DEBUG},
    {"DEBUG", LogLevel::DEBUG},
    {"critical", LogLevel::CRITICAL},
    {"CRITICAL", LogLevel::CRITICAL},
}};

constexpr std::array<TextEntry<LidarType>, 2> kLidarTypeTexts{{
    {"single_line", LidarType::SINGLE_LINE},
    {"multi_line", LidarType::MULTI_LINE},
}};

template <typename T, size_t N>
T lookup(const std::array<TextEntry<T>, N>& table, std::string_view text, T fallback) {
  for (const auto& entry : table) {
    if (entry.text == text) {
      return entry.value;
    }
  }
  return fallback;
}

}  // namespace

LidarProtocolType parseProtocolType(const std::string& text) {
  return lookup(kProtocolTexts, text, LidarProtocolType::UNKNOWN);
}

LogLevel parseLogLevel(const std::string& text) {
  return lookup(kLogLevelTexts, text, LogLevel::INFO);
}

LidarType parseLidarType(const std::string& text) {
  std::string lower = text;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lookup(kLidarTypeTexts, lower, LidarType::UNKNOWN);
}

}  // namespace tavi_lidar::config_detail
