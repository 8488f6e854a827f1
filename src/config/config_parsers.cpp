/*
 * Turns the words that settings use for protocol, log level, model type and console stream into
 * enum values by searching small constant tables. The find functions report a miss as an empty
 * optional. The parse functions build on them: the plain ones replace a miss silently with a
 * fallback, while the Setting variants return the same fallback and also warn, naming the key. The
 * time source has no table here and gets its value through timeSourceFromName().
 */
#include "config/config_parsers.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <string_view>

#include "config/json_config_reader.h"

namespace tavi_lidar::config_detail {

namespace {

template <typename T>
struct TextEntry {
  std::string_view text;
  T value;
};

// In these tables the array size must match the rows: a spare element would be value-initialised
// with an empty text, which an empty setting would then match.
constexpr std::array<TextEntry<LidarProtocolType>, 4> kProtocolTexts{{
    {"udp", LidarProtocolType::UDP},
    {"UDP", LidarProtocolType::UDP},
    {"tcp", LidarProtocolType::TCP},
    {"TCP", LidarProtocolType::TCP},
}};

// "warn" and "off" are the logging library's own names for those levels.
constexpr std::array<TextEntry<LogLevel>, 16> kLogLevelTexts{{
    {"info", LogLevel::INFO},
    {"INFO", LogLevel::INFO},
    {"warning", LogLevel::WARNING},
    {"WARNING", LogLevel::WARNING},
    {"warn", LogLevel::WARNING},
    {"WARN", LogLevel::WARNING},
    {"error", LogLevel::ERROR},
    {"ERROR", LogLevel::ERROR},
    {"trace", LogLevel::TRACE},
    {"TRACE", LogLevel::TRACE},
    {"debug", LogLevel::DEBUG},
    {"DEBUG", LogLevel::DEBUG},
    {"critical", LogLevel::CRITICAL},
    {"CRITICAL", LogLevel::CRITICAL},
    {"off", LogLevel::OFF},
    {"OFF", LogLevel::OFF},
}};

// Lower case only, because findLidarType() folds its input before the search; a row with a capital
// could never match.
constexpr std::array<TextEntry<LidarType>, 2> kLidarTypeTexts{{
    {"single_line", LidarType::SINGLE_LINE},
    {"multi_line", LidarType::MULTI_LINE},
}};

constexpr std::array<TextEntry<ConsoleStream>, 2> kConsoleStreamTexts{{
    {"stdout", ConsoleStream::STDOUT},
    {"stderr", ConsoleStream::STDERR},
}};

// The empty optional keeps a miss apart from a listed value that equals the fallback: "info" and
// "verbose" both end as INFO, but only "verbose" gets a warning.
template <typename T, size_t N>
std::optional<T> lookup(const std::array<TextEntry<T>, N>& table, std::string_view text) {
  for (const auto& entry : table) {
    if (entry.text == text) {
      return entry.value;
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<LidarProtocolType> findProtocolType(const std::string& text) {
  return lookup(kProtocolTexts, text);
}

std::optional<LogLevel> findLogLevel(const std::string& text) {
  return lookup(kLogLevelTexts, text);
}

std::optional<LidarType> findLidarType(const std::string& text) {
  std::string lower = text;
  // The unsigned char parameter matters: std::tolower is undefined for negative values other than
  // EOF, and a plain char holding a non-ASCII byte can be negative.
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lookup(kLidarTypeTexts, lower);
}

std::optional<ConsoleStream> findConsoleStream(const std::string& text) {
  return lookup(kConsoleStreamTexts, text);
}

ConsoleStream parseConsoleStream(const std::string& text) {
  return findConsoleStream(text).value_or(ConsoleStream::STDOUT);
}

LidarProtocolType parseProtocolType(const std::string& text) {
  return findProtocolType(text).value_or(LidarProtocolType::UNKNOWN);
}

LogLevel parseLogLevel(const std::string& text) {
  return findLogLevel(text).value_or(LogLevel::INFO);
}

LidarType parseLidarType(const std::string& text) {
  return findLidarType(text).value_or(LidarType::UNKNOWN);
}

LidarProtocolType parseProtocolSetting(const std::string& text, const std::string& key) {
  if (const auto protocol = findProtocolType(text)) {
    return *protocol;
  }
  // The transport opens TCP channels only for TCP.
  warnUnknownText("protocol", text, key, "UNKNOWN (255), which opens UDP channels");
  return LidarProtocolType::UNKNOWN;
}

LogLevel parseLogLevelSetting(const std::string& text, const std::string& key) {
  if (const auto level = findLogLevel(text)) {
    return *level;
  }
  // The last argument is only wording for the warning, so it has to be kept in step with the value
  // returned below.
  warnUnknownText("log level", text, key, "INFO");
  return LogLevel::INFO;
}

LidarType parseLidarTypeSetting(const std::string& text, const std::string& key) {
  if (const auto type = findLidarType(text)) {
    return *type;
  }
  warnUnknownText("model type", text, key, "UNKNOWN (2)");
  return LidarType::UNKNOWN;
}

LidarTimeSource parseTimeSourceSetting(const std::string& text, const std::string& key) {
  // Set beforehand because it is returned after a miss too; the warning's "lidar_clock" holds as
  // long as timeSourceFromName() leaves it untouched then.
  LidarTimeSource source = LidarTimeSource::LIDAR_CLOCK;
  if (!timeSourceFromName(text, source)) {
    warnUnknownText("time source", text, key, "lidar_clock");
  }
  return source;
}

ConsoleStream parseConsoleStreamSetting(const std::string& text, const std::string& key) {
  if (const auto stream = findConsoleStream(text)) {
    return *stream;
  }
  warnUnknownText("console stream", text, key, "stdout");
  return ConsoleStream::STDOUT;
}

}  // namespace tavi_lidar::config_detail
