#pragma once

// The --frequency option of the streaming commands.

#include <tavi_lidar/stream_config.h>

#include <array>
#include <memory>
#include <optional>
#include <string>

namespace CLI {
class App;
}  // namespace CLI

namespace tavi_cli {

// The scan frequencies the single-line lidar streams at, in Hz (its
// capability table); the library leaves the scan speed unchanged for any
// other value.
inline constexpr std::array<double, 4> kScanFrequencies = {15.0, 20.0, 25.0, 30.0};

// Adds --frequency HZ to a command. A value not in kScanFrequencies is a
// command-line error naming the supported ones; without the option the
// command keeps the lidar's current scan speed.
void addFrequencyOption(CLI::App& command, std::optional<double>& frequency_hz);

// The start request: the scan stream at `frequency_hz`, or, without one, no
// stream frequency at all, so that start() writes no scan speed.
std::shared_ptr<tavi_lidar::StreamConfig> streamRequest(const std::optional<double>& frequency_hz);

// "at 20 Hz", or "at its current scan speed" (for messages).
std::string frequencyText(const std::optional<double>& frequency_hz);

}  // namespace tavi_cli
