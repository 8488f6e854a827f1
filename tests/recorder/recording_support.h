#pragma once

// What the recorder tests share: the check of a recorded message against the
// revolution the simulator sent.

#include <gtest/gtest.h>
#include <tavi_lidar_sim/lidar_simulator.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "independent_mcap_reader.h"
#include "support/sent_revolutions.h"

namespace tavi_test {

// The message's points (x, y, z, intensity as little-endian floats, in scan
// order) against the revolution: range = raw * 2 mm at i * resolution degrees.
inline void expectPointsOf(const DecodedPoints& recorded, const tavi_lidar_sim::Revolution& sent) {
  const std::vector<float> expected = expectedPoints(sent);
  ASSERT_EQ(recorded.data.size(), expected.size() * sizeof(float));
  std::vector<float> got(expected.size());
  std::memcpy(got.data(), recorded.data.data(), recorded.data.size());
  size_t wrong = 0;
  for (size_t k = 0; k < got.size(); ++k) {
    wrong += std::abs(got[k] - expected[k]) > 1e-4F;
  }
  EXPECT_EQ(wrong, 0u) << "of " << got.size() / 4 << " points of frame " << sent.frame_id;
}

}  // namespace tavi_test
