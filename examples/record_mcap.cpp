// Record revolutions into an MCAP file, one foxglove.PointCloud message each.
//
//   example_record_mcap [ip] [port]      (writes scans.mcap)
//
// The recorder observes the device and writes on a thread of its own; the
// file is complete and indexed once the recorder is destroyed. Open it in any
// MCAP viewer.
#include <tavi_lidar/device.h>
#include <tavi_lidar/device_config_builder.h>
#include <tavi_lidar/recorder.h>
#include <tavi_lidar/stream_config.h>

#include <chrono>
#include <cstdio>
#include <thread>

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
    {
      Recorder recorder(device, "scans.mcap");  // throws when the file cannot be created
      recorder.start();                         // observe the device

      auto streams = std::make_shared<StreamConfig>();
      streams->enableStream(LidarStreamType::SCAN, 15.0);
      if (device->start(streams, nullptr) != 0) {
        std::fprintf(stderr, "the lidar did not start streaming\n");
        return 1;
      }
      std::this_thread::sleep_for(std::chrono::seconds(3));
      device->stop();
    }  // the recorder writes what is queued and finishes the file here
    std::printf("wrote scans.mcap\n");
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "failed: %s\n", e.what());
    return 1;
  }
}
