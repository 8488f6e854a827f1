// The viewer page in a real (headless) browser, fed by the simulator through
// the library: it loads, connects, draws, and comes back after the server
// restarts.

#include <gtest/gtest.h>
#include <tavi_lidar/device.h>
#include <tavi_lidar/frame.h>
#include <tavi_lidar/stream_config.h>

#include <atomic>
#include <cmath>
#include <fstream>
#include <memory>
#include <thread>

#include "headless_browser.h"
#include "support/sim_device.h"
#include "view/view_server.h"

namespace {

using namespace std::chrono_literals;
using tavi_test::HeadlessBrowser;

constexpr const char* kFramesDrawn = "Number(document.getElementById('frames').textContent)";

// Pixels that can only be drawn points: bright and coloured. The rings,
// axes, labels and the sensor are dim or grey.
size_t pointPixels(const tavi_test::RgbImage& image, int top) {
  size_t count = 0;
  for (int y = top; y < image.height; ++y) {
    for (int x = 0; x < image.width; ++x) {
      const uint8_t* p = &image.rgb[(static_cast<size_t>(y) * static_cast<size_t>(image.width) +
                                     static_cast<size_t>(x)) *
                                    3];
      const int hi = std::max({p[0], p[1], p[2]});
      const int lo = std::min({p[0], p[1], p[2]});
      if (hi >= 150 && hi - lo >= 60) {
        ++count;
      }
    }
  }
  return count;
}

class ViewerInBrowser : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = HeadlessBrowser::unavailable()) {
      TAVI_BROWSER_UNAVAILABLE(*why);
    }
    simulator_ = tavi_test::startSimulator();  // real-time pacing, 15 rev/s
    device_ = tavi_lidar::DeviceFactory::create(tavi_test::simulatorDeviceConfig(*simulator_));
    server_ = std::make_shared<tavi_cli::ViewServer>();
    server_->start(0);
    server_->publishStatus(R"({"identity":{"model":"TQ410"},"rate":15.0,"incomplete":0,)"
                           R"("missing":0,"kernel_drops":null})");
    auto streams = std::make_shared<tavi_lidar::StreamConfig>();
    streams->enableStream(tavi_lidar::LidarStreamType::SCAN, 15.0);
    auto server = server_;
    ASSERT_EQ(
        device_->start(streams,
                       [server](std::shared_ptr<tavi_lidar::Frame> frame) {
                         if (auto scan = std::dynamic_pointer_cast<tavi_lidar::ScanFrame>(frame)) {
                           server->publishScan(scan->toScan(), scan->frameId());
                         }
                       }),
        0);
  }
  void TearDown() override {
    if (device_) {
      device_->stop();
    }
    if (server_) {
      server_->stop();
    }
  }

  std::unique_ptr<tavi_lidar_sim::LidarSimulator> simulator_;
  std::shared_ptr<tavi_lidar::Device> device_;
  std::shared_ptr<tavi_cli::ViewServer> server_;
};

TEST_F(ViewerInBrowser, DrawsRevolutionsAndComesBackAfterTheServerRestarts) {
  HeadlessBrowser browser;
  if (auto why = browser.open(server_->url())) {
    TAVI_BROWSER_UNAVAILABLE(*why);
  }
  ASSERT_TRUE(browser.waitUntilTrue(std::string(kFramesDrawn) + " >= 10", 15s))
      << "frames drawn: " << browser.evaluate(kFramesDrawn);
  EXPECT_EQ(browser.evaluate("document.getElementById('state').textContent"), "live");
  EXPECT_EQ(browser.evaluate("document.getElementById('identity').textContent"), "TQ410");

  const std::vector<uint8_t> png = browser.screenshot();
  ASSERT_FALSE(png.empty());
  // Kept in the build tree for CI to collect.
  std::ofstream("viewer_screenshot.png", std::ios::binary)
      .write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
  const tavi_test::RgbImage image = tavi_test::decodePng(png);
  ASSERT_GT(image.width, 0);
  // Below the status bar, the drawn points of the room.
  EXPECT_GT(pointPixels(image, 60), 500U);

  // The server goes away and comes back on the same port; the page
  // reconnects by itself and draws again.
  const uint16_t port = server_->port();
  server_->stop();
  ASSERT_TRUE(browser.waitUntilTrue(
      "document.getElementById('state').textContent === 'reconnecting'", 10s));
  // A retry or two against a closed port. A sleep: the page counts none of
  // its attempts, and the browser's own retries show nowhere.
  std::this_thread::sleep_for(1500ms);
  const double drawn_before = browser.evaluate(kFramesDrawn).get<double>();
  ASSERT_EQ(server_->start(port), port);
  EXPECT_TRUE(browser.waitUntilTrue(
      std::string(kFramesDrawn) + " >= " + std::to_string(drawn_before + 10), 20s))
      << "frames drawn: " << browser.evaluate(kFramesDrawn);
  EXPECT_EQ(browser.evaluate("document.getElementById('state').textContent"), "live");
}

TEST_F(ViewerInBrowser, PauseHoldsTheDrawing) {
  HeadlessBrowser browser;
  if (auto why = browser.open(server_->url())) {
    TAVI_BROWSER_UNAVAILABLE(*why);
  }
  ASSERT_TRUE(browser.waitUntilTrue(std::string(kFramesDrawn) + " >= 3", 15s));
  browser.evaluate("document.getElementById('pause').click()");
  // A frame in flight at the click may still land: two received after it.
  const auto at_click = browser.evaluate("window.taviViewer.framesReceived").get<double>();
  ASSERT_TRUE(browser.waitUntilTrue(
      "window.taviViewer.framesReceived >= " + std::to_string(at_click + 2), 10s));
  const auto held = browser.evaluate(kFramesDrawn);
  const auto received = browser.evaluate("window.taviViewer.framesReceived").get<double>();
  ASSERT_TRUE(browser.waitUntilTrue(
      "window.taviViewer.framesReceived >= " + std::to_string(received + 5), 10s));
  EXPECT_EQ(browser.evaluate(kFramesDrawn), held);
  browser.evaluate("document.getElementById('pause').click()");
  EXPECT_TRUE(browser.waitUntilTrue(std::string(kFramesDrawn) + " > " + held.dump(), 10s));
}

// 30 revolutions a second for a while: the page draws them and its heap
// stays where it was.
TEST(ViewerPage, KeepsUpAtThirtyHertzWithoutGrowing) {
  if (auto why = HeadlessBrowser::unavailable()) {
    TAVI_BROWSER_UNAVAILABLE(*why);
  }
  tavi_cli::ViewServer server;
  server.start(0);
  std::atomic<bool> running{true};
  std::thread publisher([&] {
    tavi_lidar::LidarScan scan;
    scan.angle_resolution = 0.1;
    scan.ranges.resize(3600);
    scan.intensities.resize(3600);
    // Bounded: at most two minutes, whatever happens to the test.
    for (uint16_t id = 0; running && id < 3600; ++id) {
      for (size_t i = 0; i < scan.ranges.size(); ++i) {
        scan.ranges[i] =
            static_cast<uint16_t>(3000 + 1000 * std::sin(static_cast<double>(i) * 0.01 + id * 0.1));
        scan.intensities[i] = static_cast<uint16_t>((i + id) % 256);
      }
      server.publishScan(scan, id);
      std::this_thread::sleep_for(33ms);
    }
  });
  struct Join {
    std::atomic<bool>& running;
    std::thread& thread;
    ~Join() {
      running = false;
      thread.join();
    }
  } join{running, publisher};

  HeadlessBrowser browser;
  if (auto why = browser.open(server.url())) {
    TAVI_BROWSER_UNAVAILABLE(*why);
  }
  ASSERT_TRUE(browser.waitUntilTrue(std::string(kFramesDrawn) + " >= 30", 15s));
  const auto heap_before = browser.heapUsedAfterGc();
  ASSERT_TRUE(heap_before.has_value());
  const double drawn_before = browser.evaluate(kFramesDrawn).get<double>();
  ASSERT_TRUE(browser.waitUntilTrue(
      std::string(kFramesDrawn) + " >= " + std::to_string(drawn_before + 150), 30s));
  const auto heap_after = browser.heapUsedAfterGc();
  ASSERT_TRUE(heap_after.has_value());
  EXPECT_LT(*heap_after - *heap_before, 2.0 * 1024 * 1024)
      << "heap " << *heap_before << " -> " << *heap_after << " bytes";
  RecordProperty("heap_before_bytes", std::to_string(*heap_before));
  RecordProperty("heap_after_bytes", std::to_string(*heap_after));
}

}  // namespace
