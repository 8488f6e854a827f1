#pragma once

#include <tavi_lidar_sim/lidar_simulator.h>

#include <cstdint>
#include <mutex>
#include <utility>

#include "option_store.h"

namespace tavi_lidar_sim::detail {

// What the simulated lidar is set to, shared by the public methods and the
// loop thread: option values, faults, the streaming switch and what shapes
// the next revolution. All of it behind one mutex, reached only through
// locked(), which runs a function on the settings with the mutex held (the
// function must not call back into the simulator).
class LidarState {
 public:
  struct Settings {
    OptionStore store;
    FaultConfig faults;
    bool streaming = false;
    // Bumped by every switch of streaming (on or off), so the loop abandons
    // the revolution in flight and starts afresh.
    uint64_t stream_generation = 0;
    RevolutionHook hook;
    RevolutionObserver observer;
    uint16_t next_frame_id = 0;
    uint32_t start_block = 1;  // of the next revolution sent
  };

  LidarState(const SimulatorConfig& config, uint16_t command_port)
      : settings_{OptionStore(config, command_port),
                  config.faults,
                  config.streaming,
                  0,
                  {},
                  {},
                  config.first_frame_id,
                  config.first_block} {}

  template <typename F>
  decltype(auto) locked(F&& fn) {
    std::lock_guard lock(mutex_);
    return std::forward<F>(fn)(settings_);
  }
  template <typename F>
  decltype(auto) locked(F&& fn) const {
    std::lock_guard lock(mutex_);
    return std::forward<F>(fn)(std::as_const(settings_));
  }

 private:
  mutable std::mutex mutex_;
  Settings settings_;
};

}  // namespace tavi_lidar_sim::detail
