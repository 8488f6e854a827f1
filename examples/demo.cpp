// Demo: connect to a lidar (or the simulator), read its identity and a few
// options, stream a handful of revolutions at 20 Hz and print what arrives.
//
//   example_demo [ip] [port]      (defaults: 127.0.0.1 2401)
//
// Only ever point it at a lidar you own; the demo script runs it against the
// simulator on loopback.
#include <tavi_lidar/device.h>
#include <tavi_lidar/device_config_builder.h>
#include <tavi_lidar/frame.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

// Exits with 0 only when all ten waits delivered a scan; a setup failure or a single missed frame
// gives 1.
int main(int argc, char** argv) {
  using namespace tavi_lidar;
  const std::string ip = argc > 1 ? argv[1] : "127.0.0.1";
  // atoi gives 0 for text that is not a number.
  const int port = argc > 2 ? std::atoi(argv[2]) : 2401;

  std::shared_ptr<Device> device;
  try {
    auto config = DeviceConfigBuilder()
                      .setDeviceName("demo-lidar")
                      .setType("single_line")
                      .setProtocolType("udp")
                      .setIP(ip)
                      .setPort(static_cast<uint16_t>(port))
                      .build();
    device = DeviceFactory::create(config);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "cannot create the device: %s\n", e.what());
    return 1;
  }

  const DeviceInfo info = device->getInfo();
  std::printf("\n== %s (%s) at %s:%u\n", info.name.c_str(), info.type.c_str(), info.ip.c_str(),
              info.port);
  std::printf("   model %s, serial %s, firmware %s, FPGA %s\n", info.model.c_str(),
              info.serial_number.c_str(), info.firmware_version.c_str(), info.fpga_version.c_str());
  // Creating the device does not prove that a lidar is there; an empty serial number is taken as
  // no answer, and the demo ends before streaming.
  if (info.serial_number.empty()) {
    std::fprintf(stderr, "the lidar did not answer\n");
    return 1;
  }
  // The three reads are arguments of one printf, so if one throws, none of the values is printed.
  // The demo reports it and goes on to stream.
  try {
    std::printf("   scan speed %d rpm, work mode %d, MCU temperature %d C\n",
                device->getIntOption(LidarOption::SCAN_SPEED),
                device->getIntOption(LidarOption::WORK_MODE),
                device->getIntOption(LidarOption::MCU_TEMPERATURE));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "option read failed: %s\n", e.what());
  }

  // Revolutions arrive on the device's transport thread; keep the callback short.
  std::atomic<int> callbacks{0};
  auto streams = std::make_shared<StreamConfig>();
  streams->enableStream(LidarStreamType::SCAN, 20.0);
  // The lambda holds callbacks by reference, so streaming has to end before main returns. The
  // counter is atomic because it is incremented on another thread. A non-zero result means the
  // start failed.
  if (device->start(streams, [&](std::shared_ptr<Frame>) { ++callbacks; }) != 0) {
    std::fprintf(stderr, "cannot start streaming\n");
    return 1;
  }

  constexpr int kFrames = 10;
  int received = 0;
  for (int i = 0; i < kFrames; ++i) {
    // Frames are also fetched here, independently of the callback. With nothing arriving, the ten
    // waits take about 20 s in total.
    auto frame = device->waitForFrame(std::chrono::seconds(2));
    // Casting a null pointer gives null, so the one check below covers both a timeout and a frame
    // that is not a scan.
    auto scan_frame = std::dynamic_pointer_cast<ScanFrame>(frame);
    if (!scan_frame) {
      std::printf("   no frame within 2 s\n");
      continue;
    }
    ++received;
    LidarScan scan = scan_frame->toScan();
    // On an empty scan both iterators equal end(), so the printf checks for empty before it
    // dereferences them. A ray without a return counts as 0, which makes low 0.
    const auto [low, high] = std::minmax_element(scan.ranges.begin(), scan.ranges.end());
    // The filter works on a copy, so raw and smoothed values can be printed side by side.
    std::vector<uint16_t> smoothed = scan.ranges;
    scan_frame->filterScanSmoothly(smoothed, 5);
    const size_t middle = scan.ranges.size() / 2;
    std::printf(
        "   frame %5u: %zu points, %.1f..%.1f deg, ranges %u..%u mm, "
        "point %zu: %u mm (smoothed %u)\n",
        frame->frameId(), scan.ranges.size(), scan.start_angle, scan.end_angle,
        scan.ranges.empty() ? 0 : *low, scan.ranges.empty() ? 0 : *high, middle,
        scan.ranges.empty() ? 0 : scan.ranges[middle], smoothed.empty() ? 0 : smoothed[middle]);
  }
  device->stop();
  // The two counts may differ, since the callback and waitForFrame are counted separately.
  std::printf("== %d of %d frames received, start callback ran %d times\n\n", received, kFrames,
              callbacks.load());
  return received == kFrames ? 0 : 1;
}
