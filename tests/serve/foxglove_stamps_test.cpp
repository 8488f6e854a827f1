// The Foxglove server fed by a lidar whose clock drifts and wraps: each
// message's time (the Message Data receive timestamp) and its point cloud's
// timestamp, as the published client decodes them, are the frame's
// acquisition time, near the host time of the revolution's first ray that
// the simulator logged.
#include <gtest/gtest.h>
#include <tavi_lidar/device.h>
#include <tavi_lidar/stream_config.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foxglove_agent.h"
#include "serve/foxglove_server.h"
#include "serve_support.h"
#include "support/sent_revolutions.h"
#include "support/sim_device.h"

namespace {

using tavi_test::FoxgloveAgent;
using tavi_test::isEvent;
using tavi_test::isMessageOn;

int64_t integer(const nlohmann::json& value) {
  return value.is_string() ? std::stoll(value.get<std::string>()) : value.get<int64_t>();
}

TEST(FoxgloveStamps, MessagesCarryTheAcquisitionTimeOfTheirFirstRay) {
  TAVI_REQUIRE_FOXGLOVE_CLIENT();
  // 30 revolutions a second on a microsecond counter 100 ppm slow that
  // wraps a second after the simulator starts.
  tavi_lidar_sim::SimulatorConfig config;
  config.rpm = 1800;
  config.clock.tick_ns = 1000;
  config.clock.start = 0xFFFFFFFFU - 1'000'000;
  config.clock.drift_ppm = -100.0;
  tavi_test::SentRevolutions sent;  // outlives the simulator
  auto simulator = tavi_test::startSimulator(config);
  // The frame id in the first point's intensity tells the revolutions apart.
  simulator->setRevolutionHook([](tavi_lidar_sim::Revolution& revolution) {
    for (auto& range : revolution.raw_ranges) {
      range = 500;
    }
    revolution.intensities.resize(revolution.raw_ranges.size());
    revolution.intensities[0] = revolution.frame_id;
  });
  sent.observe(*simulator);

  tavi_cli::FoxgloveServerOptions options;
  options.port = 0;
  auto server = std::make_shared<tavi_cli::FoxgloveServer>(options);
  const uint32_t channel = server->addChannel("front");
  server->start();
  const std::string topic = "/front/points";

  std::mutex mutex;
  std::map<uint16_t, int64_t> acquired;  // by frame id, as the device made it
  auto device =
      tavi_lidar::DeviceFactory::create(tavi_test::simulatorDeviceConfig(*simulator, "front"));
  auto streams = std::make_shared<tavi_lidar::StreamConfig>();
  streams->enableStream(tavi_lidar::LidarStreamType::SCAN, 30.0);
  ASSERT_EQ(device->start(streams,
                          [&](std::shared_ptr<tavi_lidar::Frame> frame) {
                            {
                              std::lock_guard<std::mutex> lock(mutex);
                              acquired[frame->frameId()] = frame->acquisitionTime().count();
                            }
                            server->publish(channel, std::move(frame));
                          }),
            0);

  FoxgloveAgent agent(server->url());
  ASSERT_TRUE(agent.waitFor(isEvent("advertise"))) << agent.errors();
  agent.subscribe(topic);
  // Across the counter's wrap.
  ASSERT_TRUE(agent.waitForCount(isMessageOn(topic), 60, std::chrono::seconds(20)))
      << agent.errors();
  ASSERT_EQ(device->stop(), 0);
  agent.close();
  EXPECT_EQ(agent.count(isEvent("error")), 0u) << agent.errors();

  std::vector<nlohmann::json> messages;
  for (const auto& event : agent.events()) {
    if (isMessageOn(topic)(event)) {
      messages.push_back(event);
    }
  }
  const auto points = agent.points();
  ASSERT_EQ(points.size(), messages.size());
  ASSERT_GE(messages.size(), 60u);

  // One block at 1800 rpm is 1.85 ms: a stamp a block (or a period) late is
  // caught.
  constexpr int64_t kBoundNs = 2'000'000;
  std::lock_guard<std::mutex> lock(mutex);
  size_t close = 0;
  int64_t previous = 0;
  for (size_t k = 0; k < messages.size(); ++k) {
    const std::vector<float> floats = tavi_test::decodeFloats(points[k].data);
    ASSERT_GE(floats.size(), 4u);
    const auto frame_id = static_cast<uint16_t>(floats[3]);
    SCOPED_TRACE("frame " + std::to_string(frame_id));
    const auto revolution = sent.find(frame_id);
    ASSERT_TRUE(revolution.has_value()) << "the simulator sent no such revolution";
    ASSERT_EQ(acquired.count(frame_id), 1u);
    const int64_t stamp = integer(messages[k]["stamp"]);
    EXPECT_EQ(stamp, acquired.at(frame_id));
    EXPECT_EQ(integer(messages[k]["receive"]), stamp);
    EXPECT_GT(stamp, previous);
    previous = stamp;
    const int64_t error = stamp - revolution->first_ray_ns;
    EXPECT_GE(error, -kBoundNs) << "stamped well before its first ray";
    close += std::llabs(error) <= kBoundNs ? 1U : 0U;
  }
  // All but a few held up by the machine's load while the clock is learnt.
  EXPECT_GE(close * 10, messages.size() * 9) << close << " of " << messages.size();
  server->stop();
}

}  // namespace
