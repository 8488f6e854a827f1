#pragma once

// Watches a stream for silence from the host thread of stream, record and
// view: a lidar that is switched off or unplugged sends nothing, and the
// device itself does not notice (no command is under way).

#include <tavi_lidar/device.h>

#include <chrono>
#include <cstdint>
#include <string>

namespace CLI {
class App;
}  // namespace CLI

namespace tavi_cli {

class StatusLine;

// Adds --timeout S: give up, exit 1, after S seconds without data.
void addTimeoutOption(CLI::App& command, double& timeout_s);

class StreamWatch {
 public:
  using Clock = std::chrono::steady_clock;
  // Silence this long is reported (at 15 Hz, 30 revolutions).
  static constexpr std::chrono::seconds kQuietAfter{2};

  // Messages name the device's lidar ("127.0.0.1:2401"); `timeout_s` 0:
  // never.
  StreamWatch(const tavi_lidar::Device& device, double timeout_s);

  // Called from the command's loop with the revolutions counted so far. Says
  // on standard error, one line each, when the lidar has gone quiet and when
  // it sends again (ending a live status line first). `expect_data` false
  // (a replay that has ended) counts no silence.
  void update(uint64_t revolutions, StatusLine& status, bool expect_data = true);

  // No data for kQuietAfter or longer.
  bool quiet() const;
  // --timeout is up.
  bool timedOut() const;
  // Why the run failed, when it ends now: the timeout or a quiet lidar;
  // empty while data flows.
  std::string failure() const;

 private:
  double silentSeconds() const;

  const std::string lidar_;
  const double timeout_s_;
  uint64_t revolutions_ = 0;
  Clock::time_point last_data_ = Clock::now();
  bool reported_ = false;
};

}  // namespace tavi_cli
