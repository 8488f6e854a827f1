// Pull revolutions from the device's frame queue on your own thread.
//
//   example_wait_for_frame [ip] [port]
//
// The device keeps the 10 newest frames; waitForFrame hands out the oldest
// one, or a NullFrame when none arrives in time.
#include <tavi_lidar/device.h>
#include <tavi_lidar/device_config_builder.h>
#include <tavi_lidar/frame.h>
#include <tavi_lidar/stream_config.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "example_args.h"

int main(int argc, char** argv) {
  using namespace tavi_lidar;
  const ExampleTarget target = exampleTarget(argc, argv);
  try {
    auto device = DeviceFactory::create(DeviceConfigBuilder()
                                            .setDeviceName("front")
                                            .setType("single_line")
                                            .setProtocolType("udp")
                                            .setIP(target.ip)
                                            .setPort(target.port)
                                            .build());
    auto streams = std::make_shared<StreamConfig>();
    streams->enableStream(LidarStreamType::SCAN, 15.0);
    if (device->start(streams, nullptr) != 0) {  // no callback: frames only queue
      std::fprintf(stderr, "the lidar did not start streaming\n");
      return 1;
    }

    int received = 0;
    for (int i = 0; i < 10; ++i) {
      std::shared_ptr<Frame> frame = device->waitForFrame(std::chrono::milliseconds(500));
      auto scan_frame = std::dynamic_pointer_cast<ScanFrame>(frame);
      if (!scan_frame) {  // a NullFrame: nothing within the wait
        std::printf("no revolution within 500 ms\n");
        continue;
      }
      const LidarScan scan = scan_frame->toScan();
      // Ranges are millimetres, 0 = no return; point i lies at
      // start_angle + i * angle_resolution degrees.
      const auto nearest =
          std::min_element(scan.ranges.begin(), scan.ranges.end(), [](uint16_t a, uint16_t b) {
            return (a == 0 ? UINT16_MAX : a) < (b == 0 ? UINT16_MAX : b);
          });
      if (nearest != scan.ranges.end()) {
        const double angle = scan.start_angle + static_cast<double>(nearest - scan.ranges.begin()) *
                                                    scan.angle_resolution;
        std::printf("frame %5u: %zu points, nearest return %u mm at %.1f deg\n", frame->frameId(),
                    scan.ranges.size(), *nearest, angle);
      }
      ++received;
    }
    device->stop();
    return received > 0 ? 0 : 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "failed: %s\n", e.what());
    return 1;
  }
}
