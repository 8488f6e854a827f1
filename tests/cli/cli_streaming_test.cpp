/*
 * Checks the streaming commands at two levels. The StreamFigures and ScanPicture tests call the
 * counting and drawing code directly with small hand-made scans whose results can be worked out on
 * paper. The other tests run the built program through runCli, and those that need a lidar point
 * it at a simulator on the loopback address; they judge the exit status, the printed text, the
 * files written and, for the scan speed, the value the simulator holds afterwards.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "cli/cli_run.h"
#include "scan_picture.h"
#include "stream_figures.h"
#include "support/sim_device.h"

namespace {

using tavi_cli::StreamFigures;
using tavi_test::CliRun;
using tavi_test::runCli;

// At the default 0.1 degrees a full turn is 360 / 0.1 = 3600 points, so fewer points make a short
// revolution. The range and intensity values are the same throughout, as the counting tests look
// at sizes alone.
tavi_lidar::LidarScan scanOf(size_t points, double resolution = 0.1) {
  tavi_lidar::LidarScan scan;
  scan.angle_resolution = resolution;
  scan.ranges.assign(points, 1000);
  scan.intensities.assign(points, 100);
  return scan;
}

// Ids are 16 bits wide, so a gap is measured modulo 65536: from 65534 to 1 is a step of 3, which
// means 2 missing. The scan of 3000 points still counts as a revolution and adds its points,
// giving 21000 in all.
TEST(StreamFigures, CountsFrameIdGapsAndShortRevolutions) {
  StreamFigures figures;
  figures.add(scanOf(3600), 65533);
  figures.add(scanOf(3600), 65534);
  figures.add(scanOf(3600), 1);     // 65535 and 0 missing across the wrap
  figures.add(scanOf(3000), 2);     // blocks missing
  figures.add(scanOf(3600), 2);     // a repeated id is no loss
  figures.add(scanOf(3600), 9000);  // a restart, not 8997 losses
  const auto total = figures.snapshot();
  EXPECT_EQ(total.revolutions, 6u);
  EXPECT_EQ(total.points, 5u * 3600 + 3000);
  EXPECT_EQ(total.missing, 2u);
  EXPECT_EQ(total.incomplete, 1u);
}

TEST(ScanPicture, DrawsForwardUpAndCounterClockwise) {
  // One return straight ahead and one at 90 degrees, both 2 m away.
  tavi_lidar::LidarScan scan;
  scan.angle_resolution = 90.0;
  // With 90 degrees per step, index 0 is straight ahead and index 1 is at 90 degrees. The two zero
  // ranges are not drawn, hence 2 points.
  scan.ranges = {2000, 2000, 0, 0};
  scan.intensities = {10, 100, 0, 0};
  const auto picture = tavi_cli::drawScan(scan, {200, 4.0});
  EXPECT_EQ(picture.points_drawn, 2u);
  EXPECT_EQ(picture.ring_step_m, 0.5);
  const int centre = 100;
  // The scale leaves a 10 pixel margin: (100 - 10) / 4.0 * 2.0 = 45. Image y grows downwards, so
  // ahead is (100, 55), left is (55, 100) and right is (145, 100).
  const int two_m = static_cast<int>((centre - 10) / 4.0 * 2.0);
  const uint8_t* ahead = picture.image.at(centre, centre - two_m);
  const uint8_t* left = picture.image.at(centre - two_m, centre);
  const uint8_t* right = picture.image.at(centre + two_m, centre);
  EXPECT_GT(ahead[2], 150);                            // low intensity: blue
  EXPECT_GT(left[0], 150);                             // the brightest: red
  // 2 m is also a multiple of the 0.5 m ring step, so the check asks for a dark pixel, not a black
  // one.
  EXPECT_LT(right[0] + right[1] + right[2], 3 * 100);  // nothing at 270 degrees
  const uint8_t* sensor = picture.image.at(centre, centre);
  EXPECT_EQ(sensor[0] + sensor[1] + sensor[2], 3 * 255);
}

// The picture and the viewer show intensity on one scale: the viewer's 32
// steps (tools/cli/view/view_page.html), computed there as
// r = 1.8 t - 0.6, g = t < 0.6 ? 1.6 t + 0.15 : 2.2 - 2 t, b = 1.1 - 1.6 t.
TEST(ScanPicture, SharesTheViewersIntensityScale) {
  // Expected values come from the viewer's formulas, with t first cut down to a step of 31. For
  // 0.5, 15.5 becomes step 15, t = 0.484, so r = 0.271 * 255 = 69, g = 0.924 * 255 = 236 and b =
  // 0.326 * 255 = 83. At 1.0, r = 1.2 and b = -0.5 are limited to 255 and 0.
  struct Case {
    double t;
    uint8_t r, g, b;
  } const cases[] = {
      {0.0, 0, 38, 255},    // dark blue
      {0.5, 69, 236, 83},   // step 15 of 31: green
      {0.75, 188, 183, 0},  // step 23: yellow
      {1.0, 255, 51, 0},    // the brightest: red
      {1.5, 255, 51, 0},    // clamped
      {-0.2, 0, 38, 255},   // clamped
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.t);
    uint8_t r = 0, g = 0, b = 0;
    tavi_cli::intensityColour(c.t, r, g, b);
    EXPECT_EQ(r, c.r);
    EXPECT_EQ(g, c.g);
    EXPECT_EQ(b, c.b);
  }
}

// The single return lies ahead of the sensor, away from the labels below it. At 45 pixels per
// metre the rings are 22.5 pixels apart; ring 1 ends at 122, so its label is sought in rows 116 to
// 120, and ring 4 in rows 184 to 188.
TEST(ScanPicture, LabelsEveryRing) {
  tavi_lidar::LidarScan scan;
  scan.angle_resolution = 90.0;
  scan.ranges = {2000, 0, 0, 0};
  scan.intensities = {10, 0, 0, 0};
  const auto picture = tavi_cli::drawScan(scan, {200, 2.0});
  ASSERT_EQ(picture.ring_step_m, 0.5);
  const int centre = 100;
  const double px_per_m = (centre - 10) / 2.0;
  for (int ring = 1; ring <= 4; ++ring) {
    SCOPED_TRACE(ring);
    // The label sits right of the axis, just inside the ring below the sensor.
    const int top = static_cast<int>(centre + ring * 0.5 * px_per_m) - 6;
    int label_pixels = 0;
    for (int y = top; y < top + 5; ++y) {
      for (int x = centre + 3; x < centre + 3 + 4 * 4; ++x) {
        const uint8_t* p = picture.image.at(x, y);
        // Counts pixels of exactly the label colour; each comparison adds 0 or 1. Asking for more
        // than 5 shows that text is there without fixing the shape of the digits.
        label_pixels += p[0] == 150 && p[1] == 150 && p[2] == 165;
      }
    }
    EXPECT_GT(label_pixels, 5);
  }
}

// GoogleTest builds a new fixture object for each test, so every test gets its own simulator, and
// hooks or faults set in one do not reach the next.
class CliStreaming : public ::testing::Test {
 protected:
  void SetUp() override { simulator_ = tavi_test::startSimulator(); }
  std::vector<std::string> withDevice(std::vector<std::string> args) const {
    args.insert(args.end(), {"--ip", "127.0.0.1", "--port", std::to_string(simulator_->port())});
    return args;
  }
  std::unique_ptr<tavi_lidar_sim::LidarSimulator> simulator_;
};

TEST_F(CliStreaming, StreamPrintsLiveFiguresAndASummary) {
  const CliRun run = runCli(withDevice({"stream", "--duration", "2"}));
  ASSERT_EQ(run.exit_code, 0) << run.err;
  // Not a terminal: plain status lines, then the summary.
  EXPECT_TRUE(std::regex_search(run.out, std::regex("rev/s  3600 pts/rev"))) << run.out;
  std::smatch summary;
  ASSERT_TRUE(std::regex_search(
      run.out, summary,
      std::regex(R"(streamed (\d+) revolutions in [\d.]+ s \([\d.]+ rev/s\), (\d+) points, 0 )"
                 R"(missing, 0 incomplete)")))
      << run.out;
  // The pattern already demands 0 missing and 0 incomplete, so the points must be exactly 3600 per
  // revolution. The number of revolutions depends on timing and is only required to be positive.
  const unsigned long revolutions = std::stoul(summary[1]);
  EXPECT_GT(revolutions, 0u);
  EXPECT_EQ(std::stoul(summary[2]), revolutions * 3600);
  EXPECT_EQ(run.out.find('\r'), std::string::npos);
}

TEST_F(CliStreaming, StreamCountsMissingAndIncompleteRevolutions) {
  // Every other frame id is skipped, as if each second revolution were missing,
  // and a share of the scan packets never arrives.
  simulator_->setRevolutionHook([](tavi_lidar_sim::Revolution& revolution) {
    // Ids advance by 2, so one is missing between neighbours. The cast keeps that step across the
    // wrap: sequence 32767 gives 65534 and 32768 gives 0.
    revolution.frame_id = static_cast<uint16_t>(revolution.sequence * 2);
  });
  simulator_->updateFaults([](tavi_lidar_sim::FaultConfig& f) { f.scan_drop_share = 0.2; });
  const CliRun run = runCli(withDevice({"stream", "--duration", "1.5"}));
  ASSERT_EQ(run.exit_code, 0) << run.err;
  std::smatch summary;
  ASSERT_TRUE(std::regex_search(
      run.out, summary,
      std::regex(R"(streamed (\d+) revolutions.* (\d+) missing, (\d+) incomplete)")))
      << run.out;
  EXPECT_GT(std::stoul(summary[2]), 0u) << run.out;
  EXPECT_GT(std::stoul(summary[3]), 0u) << run.out;
}

TEST_F(CliStreaming, StatsOfAHealthyStreamDropNothingFromTheQueue) {
  const CliRun run = runCli(withDevice({"stats", "--duration", "1"}));
  ASSERT_EQ(run.exit_code, 0) << run.err;
  // Requires a published count above zero; otherwise a run without any frames would pass the check
  // for no drops.
  EXPECT_TRUE(std::regex_search(run.out, std::regex(R"(published +[1-9]\d*\n)"))) << run.out;
  EXPECT_TRUE(std::regex_search(run.out, std::regex(R"(frames dropped from the queue +0\n)")))
      << run.out;
}

TEST(CliFrequency, AnUnsupportedFrequencyIsRefusedWithTheSupportedOnes) {
  struct Case {
    std::vector<std::string> command;
    const char* frequency;
  };
  std::vector<Case> cases;
  // Covers a whole number that is not offered, zero, a negative, one above the range, a non-finite
  // value, a fraction between two supported ones and plain text.
  for (const char* frequency : {"10", "0", "-5", "40", "nan", "15.5", "fast"}) {
    cases.push_back({{"stream"}, frequency});
  }
  // Every command that streams takes the option the same way.
  for (std::vector<std::string> command : {std::vector<std::string>{"stats"},
                                           {"scan", "--png", "x.png"},
                                           {"record", "x.mcap"},
                                           {"view"}}) {
    cases.push_back({command, "10"});
  }
  for (Case c : cases) {
    SCOPED_TRACE(c.command[0] + " --frequency " + c.frequency);
    // The equals sign keeps the value attached, so -5 cannot be taken for an option of its own.
    // The message must quote the text as it was given.
    c.command.push_back(std::string("--frequency=") + c.frequency);
    const CliRun run = runCli(c.command);
    EXPECT_NE(run.exit_code, 0);
    EXPECT_TRUE(run.err.find(std::string("'") + c.frequency +
                             "' is not a scan frequency of the lidar; it streams at 15, 20, 25 "
                             "or 30 Hz") != std::string::npos)
        << run.err;
  }
}

TEST(CliFrequency, WithoutAFrequencyTheLidarKeepsItsScanSpeed) {
  tavi_lidar_sim::SimulatorConfig config;
  config.rpm = 1200;
  auto simulator = tavi_test::startSimulator(config);
  const std::string png = ::testing::TempDir() + "tavi_cli_keep_speed.png";
  const std::string mcap = ::testing::TempDir() + "tavi_cli_keep_speed.mcap";
  struct Case {
    std::vector<std::string> args;
    std::vector<uint8_t> speed;  // SCAN_SPEED afterwards, big-endian
  };
  // All cases share one simulator, so the order counts: the run with --frequency 25 leaves 25 * 60
  // = 1500 behind and has to come last. The others must find 1200 (20 Hz) untouched.
  const Case cases[] = {
      {{"stream", "--duration", "0.3"}, {0x00, 0x00, 0x04, 0xB0}},  // 1200
      {{"stats", "--duration", "0.3"}, {0x00, 0x00, 0x04, 0xB0}},
      {{"scan", "--png", png}, {0x00, 0x00, 0x04, 0xB0}},
      {{"record", mcap, "--duration", "0.3"}, {0x00, 0x00, 0x04, 0xB0}},
      {{"stream", "--duration", "0.3", "--frequency", "25"}, {0x00, 0x00, 0x05, 0xDC}},  // 1500
  };
  for (Case c : cases) {
    SCOPED_TRACE(c.args[0]);
    c.args.insert(c.args.end(), {"--ip", "127.0.0.1", "--port", std::to_string(simulator->port())});
    const CliRun run = runCli(c.args);
    EXPECT_EQ(run.exit_code, 0) << run.err;
    // Read from the simulator after the program has ended, so this also shows that stopping did
    // not alter the speed.
    EXPECT_EQ(simulator->readValue(0x205), c.speed);
  }
  std::remove(png.c_str());
  std::remove(mcap.c_str());
}

TEST_F(CliStreaming, ScanWritesAPngOfOneRevolution) {
  const std::string path = ::testing::TempDir() + "tavi_cli_scan.png";
  // A picture left by an earlier run must not satisfy the checks below.
  std::remove(path.c_str());
  const CliRun run = runCli(withDevice({"scan", "--png", path, "--size", "400"}));
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_TRUE(run.out.find("3600 points") != std::string::npos) << run.out;
  std::ifstream file(path, std::ios::binary);
  // The first 24 bytes of a PNG are the 8 byte signature, the length and type of the first chunk,
  // then width and height at 4 bytes each.
  std::string head(24, '\0');
  ASSERT_TRUE(file.read(head.data(), static_cast<std::streamsize>(head.size())));
  EXPECT_EQ(head.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  EXPECT_EQ(head.substr(12, 4), "IHDR");
  // Width and height, big-endian: 400 = 0x190.
  EXPECT_EQ(head.substr(16, 8), std::string("\0\0\x01\x90\0\0\x01\x90", 8));
  std::remove(path.c_str());
}

// The simulator is up, so the lidar is there and the missing directory is what makes the command
// fail; the message has to name the path.
TEST_F(CliStreaming, ScanRefusesAnUnwritableFile) {
  const CliRun run = runCli(withDevice({"scan", "--png", "/nonexistent-dir/x.png"}));
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_TRUE(run.err.find("cannot write /nonexistent-dir/x.png") != std::string::npos) << run.err;
}

}  // namespace
