// Stream revolutions through a start callback.
//
//   example_stream_callback [ip] [port]
//
// The callback runs on the device's transport thread for every completed
// revolution. Keep it short: count, copy or hand the frame to your own
// thread. It must not call waitForFrame or read options on the same device.
#include <tavi_lidar/device.h>
#include <tavi_lidar/device_config_builder.h>
#include <tavi_lidar/frame.h>
#include <tavi_lidar/stream_config.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "example_args.h"

int main(int argc, char** argv) {
  using namespace tavi_lidar;
  const ExampleTarget target = exampleTarget(argc, argv);
  try {
    auto config = DeviceConfigBuilder()
                      .setDeviceName("front")
                      .setType("single_line")
                      .setProtocolType("udp")
                      .setIP(target.ip)
                      .setPort(target.port)
                      .build();
    // Connects and reads the identity before it returns.
    std::shared_ptr<Device> device = DeviceFactory::create(config);

    std::atomic<int> revolutions{0};
    std::atomic<size_t> last_points{0};
    auto streams = std::make_shared<StreamConfig>();
    streams->enableStream(LidarStreamType::SCAN, 15.0);  // 15 Hz = 900 rpm
    const int started = device->start(streams, [&](std::shared_ptr<Frame> frame) {
      if (auto scan = std::dynamic_pointer_cast<ScanFrame>(frame)) {
        last_points = scan->toScan().ranges.size();
        ++revolutions;
      }
    });
    if (started != 0) {
      std::fprintf(stderr, "the lidar did not start streaming\n");
      return 1;
    }

    std::this_thread::sleep_for(std::chrono::seconds(2));
    // Once stop() returns, the callback does not run any more.
    device->stop();
    std::printf("%d revolutions in 2 s, %zu points in the last one\n", revolutions.load(),
                last_points.load());
    return revolutions > 0 ? 0 : 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "failed: %s\n", e.what());
    return 1;
  }
}
