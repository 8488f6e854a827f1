// What the viewer page shows, in a real (headless) browser: which way the
// angles go, which source it names, and where the ring labels sit.

#include <gtest/gtest.h>
#include <tavi_lidar/frame.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "headless_browser.h"
#include "view/view_server.h"

namespace {

using namespace std::chrono_literals;
using tavi_test::HeadlessBrowser;

constexpr const char* kFramesDrawn = "Number(document.getElementById('frames').textContent)";

// Publishes one scan again and again (20 a second, at most a minute) until
// destroyed.
class ScanRepeater {
 public:
  ScanRepeater(tavi_cli::ViewServer& server, tavi_lidar::LidarScan scan)
      : thread_([this, &server, scan = std::move(scan)] {
          for (uint16_t id = 0; running_ && id < 1200; ++id) {
            server.publishScan(scan, id);
            std::this_thread::sleep_for(50ms);
          }
        }) {}
  ~ScanRepeater() {
    running_ = false;
    thread_.join();
  }
  ScanRepeater(const ScanRepeater&) = delete;
  ScanRepeater& operator=(const ScanRepeater&) = delete;

 private:
  std::atomic<bool> running_{true};
  std::thread thread_;
};

// 3600 points of 0.1 degree, no returns but the given spans (start degree,
// count of points, range in mm).
tavi_lidar::LidarScan scanWith(std::initializer_list<std::array<int, 3>> spans) {
  tavi_lidar::LidarScan scan;
  scan.angle_resolution = 0.1;
  scan.ranges.assign(3600, 0);
  scan.intensities.assign(3600, 0);
  for (const auto& [degree, count, range_mm] : spans) {
    for (int i = 0; i < count; ++i) {
      const auto at = static_cast<size_t>((degree * 10 + i) % 3600);
      scan.ranges[at] = static_cast<uint16_t>(range_mm);
      scan.intensities[at] = 200;
    }
  }
  return scan;
}

// Bright, coloured pixels (drawn points) inside a box.
size_t pointPixels(const tavi_test::RgbImage& image, int x0, int y0, int x1, int y1) {
  size_t count = 0;
  for (int y = std::max(0, y0); y < std::min(image.height, y1); ++y) {
    for (int x = std::max(0, x0); x < std::min(image.width, x1); ++x) {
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

class ViewerPageLayout : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = HeadlessBrowser::unavailable()) {
      TAVI_BROWSER_UNAVAILABLE(*why);
    }
    server_.start(0);
  }
  void TearDown() override { server_.stop(); }

  tavi_cli::ViewServer server_;
};

// The same convention as the PNG of `scan`: 0 degrees up, 90 to the left.
TEST_F(ViewerPageLayout, DrawsZeroDegreesUpAndNinetyToTheLeft) {
  // Returns at 1.5 m within 5 degrees of 0 and of 90 degrees, and at 3 m
  // around 180 degrees, which set the fitted scale.
  ScanRepeater repeater(server_, scanWith({{355, 100, 1500}, {85, 100, 1500}, {175, 100, 3000}}));
  HeadlessBrowser browser;
  if (auto why = browser.open(server_.url())) {
    TAVI_BROWSER_UNAVAILABLE(*why);
  }
  ASSERT_TRUE(browser.waitUntilTrue(std::string(kFramesDrawn) + " >= 3", 15s));
  const tavi_test::RgbImage image = tavi_test::decodePng(browser.screenshot());
  ASSERT_GT(image.width, 0);
  const int cx = image.width / 2;
  const int cy = image.height / 2;
  // Fitted: 3 m reach 0.45 of the shorter side.
  const int near_px = static_cast<int>(0.45 * std::min(image.width, image.height) / 2.0);
  const int band = 30;
  const size_t up =
      pointPixels(image, cx - band, cy - near_px - band, cx + band, cy - near_px + band);
  const size_t left =
      pointPixels(image, cx - near_px - band, cy - band, cx - near_px + band, cy + band);
  const size_t right =
      pointPixels(image, cx + near_px - band, cy - band, cx + near_px + band, cy + band);
  const size_t down =
      pointPixels(image, cx - band, cy + 2 * near_px - band, cx + band, cy + 2 * near_px + band);
  EXPECT_GT(up, 20u) << "0 degrees";
  EXPECT_GT(left, 20u) << "90 degrees";
  EXPECT_GT(down, 20u) << "180 degrees";
  EXPECT_EQ(right, 0u);
  EXPECT_NE(browser.evaluate("document.getElementById('hint').textContent")
                .get<std::string>()
                .find("0° up"),
            std::string::npos);
}

TEST_F(ViewerPageLayout, NamesAReplayAsReplay) {
  server_.publishStatus(R"({"identity":{"model":"TQ410"},"source":"replay room.mcap"})");
  ScanRepeater repeater(server_, scanWith({{0, 30, 1500}}));
  HeadlessBrowser browser;
  if (auto why = browser.open(server_.url())) {
    TAVI_BROWSER_UNAVAILABLE(*why);
  }
  ASSERT_TRUE(browser.waitUntilTrue(std::string(kFramesDrawn) + " >= 1", 15s));
  EXPECT_TRUE(
      browser.waitUntilTrue("document.getElementById('state').textContent === 'replay'", 5s))
      << browser.evaluate("document.getElementById('state').textContent");
  server_.publishStatus(R"({"identity":{"model":"TQ410"},"source":"live"})");
  EXPECT_TRUE(browser.waitUntilTrue("document.getElementById('state').textContent === 'live'", 5s))
      << browser.evaluate("document.getElementById('state').textContent");
}

// A wide, low window: the rings reach far above the centre, where the bar is.
TEST_F(ViewerPageLayout, RingLabelsStayClearOfTheBar) {
  ScanRepeater repeater(server_, scanWith({{0, 3600, 3000}}));
  HeadlessBrowser browser;
  if (auto why = browser.open(server_.url(), 1000, 460)) {
    TAVI_BROWSER_UNAVAILABLE(*why);
  }
  ASSERT_TRUE(browser.waitUntilTrue(std::string(kFramesDrawn) + " >= 3", 15s));
  const double bar_bottom =
      browser.evaluate("document.getElementById('bar').getBoundingClientRect().bottom")
          .get<double>();
  const double width = browser.evaluate("innerWidth").get<double>();
  const double height = browser.evaluate("innerHeight").get<double>();
  const nlohmann::json labels = browser.evaluate("window.taviViewer.ringLabels");
  ASSERT_TRUE(labels.is_array()) << labels;
  EXPECT_GE(labels.size(), 2u) << labels;
  for (const auto& label : labels) {
    EXPECT_GE(label["top"].get<double>(), bar_bottom) << label;
    EXPECT_LE(label["bottom"].get<double>(), height) << label;
    EXPECT_GE(label["left"].get<double>(), 0.0) << label;
    EXPECT_LE(label["right"].get<double>(), width) << label;
  }
}

}  // namespace
