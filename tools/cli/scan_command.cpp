/*
 * Takes one revolution from a lidar and writes it as a PNG picture. runScan checks the output
 * directory, starts the stream and polls for frames until a full revolution arrives, time runs out
 * or Ctrl-C is pressed, holding on to the fullest scan so far. The device is stopped before that
 * scan is drawn and written.
 */
#include <tavi_lidar/stream_config.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>

#include "cli_error.h"
#include "commands.h"
#include "interrupt.h"
#include "png_file.h"
#include "scan_frequency.h"
#include "scan_picture.h"
#include "stream_figures.h"

namespace tavi_cli {
namespace {

// Fails before any streaming when the picture could not be written anyway.
void checkWritable(const std::string& path) {
  // Made absolute first because a bare name such as scan.png has an empty parent path; its parent
  // then becomes the current directory.
  const std::filesystem::path parent = std::filesystem::absolute(path).parent_path();
  if (::access(parent.c_str(), W_OK) != 0) {
    throw CliError("cannot write " + path + ": " + parent.string() +
                   " is not a writable directory");
  }
}

}  // namespace

int runScan(const DeviceTarget& target, const ScanOptions& options) {
  if (options.png_path.empty()) {
    throw CliError("scan needs --png FILE");
  }
  checkWritable(options.png_path);
  const auto device = openDevice(target);
  if (device->start(streamRequest(options.frequency_hz), nullptr) != 0) {
    throw CliError("the lidar did not start streaming " + frequencyText(options.frequency_hz));
  }

  // The first full revolution; the fullest one seen when none is full in time.
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::milliseconds(static_cast<int64_t>(options.wait_s * 1000));
  tavi_lidar::LidarScan best;
  uint16_t best_id = 0;
  bool have_scan = false;
  while (!interrupted() && std::chrono::steady_clock::now() < deadline) {
    // Can reach 0 or less if the deadline passes after the loop's check; the clamp below turns
    // that into a 1 ms wait.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // In slices, so that Ctrl-C is seen within one.
    auto frame = std::dynamic_pointer_cast<tavi_lidar::ScanFrame>(device->waitForFrame(
        std::clamp(left, std::chrono::milliseconds(1), std::chrono::milliseconds(100))));
    if (!frame) {
      continue;
    }
    tavi_lidar::LidarScan scan = frame->toScan();
    if (!have_scan || scan.ranges.size() > best.ranges.size()) {
      best = std::move(scan);
      best_id = frame->frameId();
      have_scan = true;
    }
    // A result of 0 means no full count is known, so the loop runs on and keeps the fullest scan.
    const uint64_t full = pointsPerTurn(best.angle_resolution);
    if (full != 0 && best.ranges.size() >= full) {
      break;
    }
  }
  device->stop();
  if (!have_scan) {
    // Ctrl-C after a revolution has arrived still writes the picture; without one the status is
    // 130, the shell's 128 + SIGINT (2).
    if (interrupted()) {
      return 130;
    }
    char waited[32];
    std::snprintf(waited, sizeof(waited), "%g", options.wait_s);
    throw CliError(std::string("no revolution arrived within ") + waited + " s");
  }

  const ScanPicture picture = drawScan(best, {options.size_px, options.max_range_m});
  writePng(options.png_path, picture.image, pictureDescription(picture));
  std::printf(
      "wrote %s: revolution %u, %zu points (%llu returns drawn), rings every %g m out to "
      "%.1f m, 0 deg up, counter-clockwise\n",
      options.png_path.c_str(), best_id, best.ranges.size(),
      static_cast<unsigned long long>(picture.points_drawn), picture.ring_step_m,
      picture.max_range_m);
  std::fflush(stdout);
  return 0;
}

}  // namespace tavi_cli
