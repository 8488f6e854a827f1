#pragma once

// One revolution drawn from above: the sensor at the centre, 0 degrees
// pointing up, angles growing counter-clockwise, range rings at a round step,
// each return a dot coloured by its intensity (dark blue low, red high).

#include <tavi_lidar/frame.h>

#include <cstdint>
#include <string>
#include <vector>

namespace tavi_cli {

struct RgbImage {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> pixels;  // row-major, 3 bytes per pixel

  RgbImage(int w, int h);
  void set(int x, int y, uint8_t r, uint8_t g, uint8_t b);
  const uint8_t* at(int x, int y) const {
    return &pixels[(static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)) *
                   3];
  }
};

struct ScanPictureOptions {
  int size_px = 800;         // square picture
  double max_range_m = 0.0;  // radius shown; 0: fit the farthest return
};

struct ScanPicture {
  RgbImage image{1, 1};
  double max_range_m = 0.0;   // radius of the picture's edge
  double ring_step_m = 0.0;   // distance between range rings
  uint64_t points_drawn = 0;  // returns inside the picture
};

ScanPicture drawScan(const tavi_lidar::LidarScan& scan, const ScanPictureOptions& options);

// What the picture shows, for the file's description text: orientation, ring
// step and radius.
std::string pictureDescription(const ScanPicture& picture);

// The dot colour of an intensity in [0, 1] (1: the revolution's brightest
// return), on the viewer's scale.
void intensityColour(double t, uint8_t& r, uint8_t& g, uint8_t& b);

}  // namespace tavi_cli
