#pragma once

// What the serve tests share: a simulated lidar whose revolutions are told
// apart by their points, the revolutions it sent, and the check of a decoded
// message against the revolution it carries (computed here from the raw wire
// ranges, not by the library's conversion).

#include <gtest/gtest.h>
#include <tavi_lidar/device.h>
#include <tavi_lidar/stream_config.h>
#include <tavi_lidar_sim/lidar_simulator.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foxglove_agent.h"
#include "serve/foxglove_server.h"
#include "support/sent_revolutions.h"
#include "support/sim_device.h"

namespace tavi_test {

// A simulator on `address` whose revolution with frame id f carries
// intensity f at its second point (its first range is 0, as is every 97th),
// and ranges `base` + i % 100 (wire units) so that two lidars differ.
class SimulatedLidar {
 public:
  SimulatedLidar(const std::string& address, uint16_t base, uint16_t port = 0)
      : address_(address), base_(base) {
    start(port);
  }

  void start(uint16_t port = 0) {
    tavi_lidar_sim::SimulatorConfig config;
    config.bind_ip = address_;
    config.port = port;
    simulator_ = startSimulator(config);
    const uint16_t base = base_;
    simulator_->setRevolutionHook([base](tavi_lidar_sim::Revolution& revolution) {
      for (size_t i = 0; i < revolution.raw_ranges.size(); ++i) {
        revolution.raw_ranges[i] = i % 97 == 0 ? 0 : static_cast<uint16_t>(base + i % 100);
      }
      revolution.intensities.resize(revolution.raw_ranges.size());
      revolution.intensities[1] = revolution.frame_id;
    });
    sent_.observe(*simulator_);
  }
  void stop() { simulator_->stop(); }
  uint16_t port() const { return simulator_->port(); }
  tavi_lidar_sim::LidarSimulator& simulator() { return *simulator_; }

  std::optional<tavi_lidar_sim::Revolution> sent(uint16_t frame_id) const {
    return sent_.find(frame_id);
  }

 private:
  std::string address_;
  uint16_t base_;
  SentRevolutions sent_;
  // Last: stopped and destroyed first, while what its observer fills exists.
  std::unique_ptr<tavi_lidar_sim::LidarSimulator> simulator_;
};

inline std::vector<float> decodeFloats(const std::vector<uint8_t>& data) {
  std::vector<float> values(data.size() / sizeof(float));
  std::memcpy(values.data(), data.data(), values.size() * sizeof(float));
  return values;
}

// The revolution a decoded message carries, by the frame id in its first
// point's intensity, checked point by point: range = raw * 2 mm at
// i * resolution degrees, z = 0, the intensity sent.
inline void expectRevolution(const ClientPoints& received, const SimulatedLidar& lidar) {
  const std::vector<float> got = decodeFloats(received.data);
  ASSERT_GE(got.size(), 4u);
  const auto frame_id = static_cast<uint16_t>(got[3]);
  const auto sent = lidar.sent(frame_id);
  ASSERT_TRUE(sent.has_value()) << "no revolution " << frame_id << " was sent";
  const std::vector<float> expected = expectedPoints(*sent);
  ASSERT_EQ(got.size(), expected.size()) << "points of frame " << frame_id;
  size_t wrong = 0;
  for (size_t k = 0; k < got.size(); ++k) {
    wrong += std::abs(got[k] - expected[k]) > 1e-4F;
  }
  EXPECT_EQ(wrong, 0u) << "of " << got.size() / 4 << " points of frame " << frame_id;
}

// Streams the device at 30 Hz into the server's channel, counting what the
// device published.
inline void streamInto(const std::shared_ptr<tavi_lidar::Device>& device,
                       const std::shared_ptr<tavi_cli::FoxgloveServer>& server, uint32_t channel,
                       const std::shared_ptr<std::atomic<uint64_t>>& published) {
  auto streams = std::make_shared<tavi_lidar::StreamConfig>();
  streams->enableStream(tavi_lidar::LidarStreamType::SCAN, 30.0);
  ASSERT_EQ(device->start(streams,
                          [server, channel, published](std::shared_ptr<tavi_lidar::Frame> frame) {
                            ++*published;
                            server->publish(channel, std::move(frame));
                          }),
            0);
}

// A device-manager file in `dir` naming the two lidars "front" (on
// 127.0.0.1) and "rear" (on 127.0.0.2).
inline std::string managerFile(const std::filesystem::path& dir, const SimulatedLidar& front,
                               const SimulatedLidar& rear) {
  const auto path = dir / "lidars.toml";
  std::ofstream(path) << "[logging]\nlog_to_file = false\n"
                      << "[device.front]\nname = \"front\"\nmodel = \"single_line\"\n"
                      << "[device.front.network]\nip = \"127.0.0.1\"\nport = " << front.port()
                      << "\n[device.rear]\nname = \"rear\"\nmodel = \"single_line\"\n"
                      << "[device.rear.network]\nip = \"127.0.0.2\"\nport = " << rear.port()
                      << "\n";
  return path.string();
}

}  // namespace tavi_test
