/*
 * Detects a silent lidar by comparing the revolution count from one update() to the next. A
 * changed count resets a steady-clock time stamp, and quiet(), timedOut() and failure() measure
 * from that stamp. It starts at construction, so a lidar that never sends is noticed too.
 */
#include "stream_watch.h"

#include <CLI/CLI.hpp>
#include <cstdio>

#include "seconds_check.h"
#include "status_line.h"

namespace tavi_cli {
namespace {

std::string seconds(double value) {
  char text[32];
  std::snprintf(text, sizeof(text), "%.1f s", value);
  return text;
}

std::string number(double value) {
  char text[32];
  std::snprintf(text, sizeof(text), "%g", value);
  return text;
}

}  // namespace

void addTimeoutOption(CLI::App& command, double& timeout_s) {
  command
      .add_option("--timeout", timeout_s,
                  "give up (exit 1) after this many seconds without data; 0 waits for ever")
      ->check(secondsCheck(true))
      ->capture_default_str();
}

StreamWatch::StreamWatch(const tavi_lidar::Device& device, double timeout_s)
    : lidar_(device.getInfo().ip + ":" + std::to_string(device.getInfo().port)),
      timeout_s_(timeout_s) {}

void StreamWatch::update(uint64_t revolutions, StatusLine& status, bool expect_data) {
  const bool data = revolutions != revolutions_;
  revolutions_ = revolutions;
  // While no data is expected the stamp keeps moving, so neither the quiet report nor the time-out
  // can build up.
  if (data || !expect_data) {
    last_data_ = Clock::now();
  }
  std::string line;
  if (data && reported_) {
    reported_ = false;
    line = "tavi-lidar: the lidar at " + lidar_ + " sends data again";
  } else if (!reported_ && quiet()) {
    reported_ = true;
    line = "tavi-lidar: the lidar at " + lidar_ + " has sent no data for " +
           seconds(silentSeconds()) + " (still waiting; Ctrl-C stops)";
  }
  if (!line.empty()) {
    // Ends the live line and flushes it first, so that the message does not land in the middle of
    // it on a shared terminal.
    status.finish();
    std::fflush(stdout);
    std::fprintf(stderr, "%s\n", line.c_str());
    std::fflush(stderr);
  }
}

double StreamWatch::silentSeconds() const {
  return std::chrono::duration<double>(Clock::now() - last_data_).count();
}

bool StreamWatch::quiet() const {
  return Clock::now() - last_data_ >= kQuietAfter;
}

bool StreamWatch::timedOut() const {
  return timeout_s_ > 0 && silentSeconds() >= timeout_s_;
}

std::string StreamWatch::failure() const {
  // The time-out is tested first because both conditions can hold: after 12 s of silence with a 10
  // s limit, the limit is the reason given.
  if (timedOut()) {
    return "the lidar at " + lidar_ + " sent no data for " + number(timeout_s_) + " s (--timeout)";
  }
  if (quiet()) {
    return "the lidar at " + lidar_ + " sent no data for the last " + seconds(silentSeconds());
  }
  return {};
}

}  // namespace tavi_cli
