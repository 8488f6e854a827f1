#pragma once

// The host thread of the streaming commands (stream, record, view, serve,
// publish): look every 50 ms, refresh the live line once a second, until
// Ctrl-C, the --duration or the command's own end.

#include <chrono>
#include <functional>

namespace tavi_cli {

struct LiveLoop {
  using Clock = std::chrono::steady_clock;

  Clock::time_point start = Clock::now();
  double duration_s = 0.0;      // 0: until Ctrl-C (or `ended`)
  std::function<bool()> ended;  // checked before each look; may be empty
  // Every 50 ms; may be empty.
  std::function<void()> each_look;
  // About once a second: the seconds since `start` and since the last call
  // (for rates).
  std::function<void(double elapsed_s, double since_update_s)> each_second;

  // Seconds since `start`.
  double elapsed() const;
  // Runs the loop on this thread and returns when it ends.
  void run() const;
};

}  // namespace tavi_cli
