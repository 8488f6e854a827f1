#pragma once

// What the recorder tests share: the revolutions the simulator sent, and the
// points a recorded message must carry for one of them, computed here from
// the raw wire ranges (not by the recorder's conversion).

#include <gtest/gtest.h>
#include <tavi_lidar_sim/lidar_simulator.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "mcap_reader.h"

namespace tavi_test {

class SentRevolutions {
 public:
  void add(const tavi_lidar_sim::Revolution& revolution) {
    std::lock_guard<std::mutex> lock(mutex_);
    sent_[revolution.frame_id] = revolution;
  }
  std::optional<tavi_lidar_sim::Revolution> find(uint16_t frame_id) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = sent_.find(frame_id);
    return it == sent_.end() ? std::nullopt : std::optional(it->second);
  }

 private:
  mutable std::mutex mutex_;
  std::map<uint16_t, tavi_lidar_sim::Revolution> sent_;
};

// The message's points (x, y, z, intensity as little-endian floats, in scan
// order) against the revolution: range = raw * 2 mm at i * resolution degrees.
inline void expectPointsOf(const DecodedPoints& recorded, const tavi_lidar_sim::Revolution& sent) {
  const double resolution = sent.angle_resolution * 0.001;
  std::vector<float> expected;
  for (size_t i = 0; i < sent.raw_ranges.size(); ++i) {
    const auto range = static_cast<uint16_t>(sent.raw_ranges[i] * 2);
    if (range == 0) {
      continue;
    }
    const double theta = (static_cast<double>(i) * resolution) * M_PI / 180.0;
    expected.push_back(static_cast<float>(std::cos(theta) * range / 1000.0));
    expected.push_back(static_cast<float>(std::sin(theta) * range / 1000.0));
    expected.push_back(0.0F);
    expected.push_back(static_cast<float>(i < sent.intensities.size() ? sent.intensities[i] : 0));
  }
  ASSERT_EQ(recorded.data.size(), expected.size() * sizeof(float));
  std::vector<float> got(expected.size());
  std::memcpy(got.data(), recorded.data.data(), recorded.data.size());
  size_t wrong = 0;
  for (size_t k = 0; k < got.size(); ++k) {
    wrong += std::abs(got[k] - expected[k]) > 1e-4F;
  }
  EXPECT_EQ(wrong, 0u) << "of " << got.size() / 4 << " points of frame " << sent.frame_id;
}

// Polls until the condition holds or the timeout ends; the caller asserts.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace tavi_test
