#pragma once

#include <chrono>
#include <thread>

namespace tavi_test {

// Polls `condition` every millisecond until it holds or `timeout` passes;
// returns its last value. The bound keeps a failing test from hanging.
template <typename Condition>
bool waitUntil(Condition&& condition, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      return condition();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace tavi_test
