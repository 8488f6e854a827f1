/*
 * Turns the text given after --frequency into an optional scan speed, then that optional into a
 * stream request and a phrase for messages. The validator sees the raw text before the callback
 * stores the converted number, so the callback stores nothing but entries of kScanFrequencies. The
 * check, its error and the help text draw on that one array.
 */
#include "scan_frequency.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <cstdlib>

namespace tavi_cli {
namespace {

std::string hertz(double frequency) {
  char text[32];
  std::snprintf(text, sizeof(text), "%g", frequency);
  return text;
}

std::string supportedList() {
  std::string list;
  for (size_t i = 0; i < kScanFrequencies.size(); ++i) {
    list += (i == 0                             ? ""
             : i + 1 == kScanFrequencies.size() ? " or "
                                                : ", ") +
            hertz(kScanFrequencies[i]);
  }
  return list + " Hz";
}

// Empty when `text` is one of the supported frequencies, else the reason.
std::string checkFrequency(const std::string& text) {
  char* end = nullptr;
  errno = 0;
  const double value = std::strtod(text.c_str(), &end);
  // strtod stops at the first character it cannot use, so the end test refuses "20Hz", and errno
  // refuses an overflow such as 1e999. Empty text needs its own test because there the start is
  // also the end.
  const bool parsed = !text.empty() && end == text.c_str() + text.size() && errno == 0;
  // Exact comparison works here: "20", "20.0" and "2e1" give the same double.
  if (parsed && std::find(kScanFrequencies.begin(), kScanFrequencies.end(), value) !=
                    kScanFrequencies.end()) {
    return {};
  }
  return "'" + text + "' is not a scan frequency of the lidar; it streams at " + supportedList();
}

}  // namespace

void addFrequencyOption(CLI::App& command, std::optional<double>& frequency_hz) {
  command
      .add_option_function<double>(
          "--frequency", [&frequency_hz](const double& value) { frequency_hz = value; },
          "scan frequency in Hz: " + supportedList() +
              "; without it the lidar keeps its current scan speed")
      ->check(CLI::Validator(checkFrequency, "HZ"));
}

std::shared_ptr<tavi_lidar::StreamConfig> streamRequest(const std::optional<double>& frequency_hz) {
  auto streams = std::make_shared<tavi_lidar::StreamConfig>();
  if (frequency_hz) {
    streams->enableStream(tavi_lidar::LidarStreamType::SCAN, *frequency_hz);
  }
  return streams;
}

std::string frequencyText(const std::optional<double>& frequency_hz) {
  return frequency_hz ? "at " + hertz(*frequency_hz) + " Hz" : "at its current scan speed";
}

}  // namespace tavi_cli
