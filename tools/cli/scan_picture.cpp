/*
 * Draws a lidar scan into an RGB pixel buffer, with no graphics library. drawScan first finds the
 * farthest and brightest returns, since the radius, the ring step and the colours all depend on
 * them, then paints in layers: background, axes, labelled rings, dots and last the sensor. Later
 * layers overwrite earlier ones. The radius and ring step it settles on are kept in the
 * ScanPicture, from which pictureDescription words its text.
 */
#include "scan_picture.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numbers>
#include <string>

namespace tavi_cli {
namespace {

constexpr uint8_t kBackground[3] = {18, 18, 24};
constexpr uint8_t kRing[3] = {70, 70, 82};
constexpr uint8_t kAxis[3] = {44, 44, 54};
constexpr uint8_t kSensor[3] = {255, 255, 255};
constexpr int kMargin = 10;  // pixels between the outer ring and the edge
constexpr int kMaxRings = 8;
constexpr uint8_t kLabel[3] = {150, 150, 165};
constexpr int kIntensitySteps = 32;

// Picks the smallest step that gives at most kMaxRings rings: for 12 m, a step of 1 would give 12
// rings, so 2 is taken and gives 6. Above 1600 m even 200 is too fine and 500 is used.
double ringStep(double max_range_m) {
  static constexpr double kSteps[] = {0.1, 0.2, 0.5, 1, 2, 5, 10, 20, 50, 100, 200};
  for (double step : kSteps) {
    if (max_range_m / step <= kMaxRings) {
      return step;
    }
  }
  return 500;
}

void drawCircle(RgbImage& image, double cx, double cy, double radius, const uint8_t* colour) {
  // About two samples per pixel of circumference, so that rounding leaves no gaps in the ring;
  // small circles still get 64.
  const int steps = std::max(64, static_cast<int>(2 * std::numbers::pi * radius * 2));
  for (int i = 0; i < steps; ++i) {
    const double a = 2 * std::numbers::pi * i / steps;
    image.set(static_cast<int>(std::lround(cx + radius * std::cos(a))),
              static_cast<int>(std::lround(cy + radius * std::sin(a))), colour[0], colour[1],
              colour[2]);
  }
}

void drawDot(RgbImage& image, int x, int y, int radius, uint8_t r, uint8_t g, uint8_t b) {
  for (int dy = -radius; dy <= radius; ++dy) {
    for (int dx = -radius; dx <= radius; ++dx) {
      // The added radius widens the dot: radius 1 has the limit 2 and fills the whole 3 x 3
      // square, radius 2 has the limit 6 and loses only the four corners (4 + 4 = 8) of its 5 x 5
      // square.
      if (dx * dx + dy * dy <= radius * radius + radius) {
        image.set(x + dx, y + dy, r, g, b);
      }
    }
  }
}

// The sensor: a small triangle pointing forward (up).
void drawSensor(RgbImage& image, int cx, int cy) {
  for (int row = 0; row <= 10; ++row) {
    const int half = row / 2;
    for (int dx = -half; dx <= half; ++dx) {
      image.set(cx + dx, cy - 6 + row, kSensor[0], kSensor[1], kSensor[2]);
    }
  }
}

}  // namespace

RgbImage::RgbImage(int w, int h)
    : width(w), height(h), pixels(static_cast<size_t>(w) * static_cast<size_t>(h) * 3) {}

// Drops pixels outside the image, so circles, dots and labels may run over the edge without
// clipping of their own.
void RgbImage::set(int x, int y, uint8_t r, uint8_t g, uint8_t b) {
  if (x < 0 || y < 0 || x >= width || y >= height) {
    return;
  }
  uint8_t* pixel =
      &pixels[(static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)) * 3];
  pixel[0] = r;
  pixel[1] = g;
  pixel[2] = b;
}

// Clamps before scaling, because intensityColour's ramps run outside 0 to 1 on purpose and would
// not fit a byte.
uint8_t channel(double value) {
  return static_cast<uint8_t>(std::lround(255.0 * std::clamp(value, 0.0, 1.0)));
}

void intensityColour(double t, uint8_t& r, uint8_t& g, uint8_t& b) {
  // The viewer's scale (view_page.html): 32 steps from dark blue through
  // cyan and yellow to red, the brightest return at the top.
  const double k = std::floor(std::clamp(t, 0.0, 1.0) * (kIntensitySteps - 1));
  // k is a whole number from 0 to 31, so step reaches exactly 1. Step 0 gives -0.6, 0.15 and 1.1,
  // which become 0, 38 and 255 (blue); step 1 gives 1.2, 0.2 and -0.5, which become 255, 51 and 0
  // (red).
  const double step = k / (kIntensitySteps - 1);
  r = channel(1.8 * step - 0.6);
  g = channel(step < 0.6 ? 1.6 * step + 0.15 : 2.2 - 2 * step);
  b = channel(1.1 - 1.6 * step);
}

// Ring labels: digits, '.' and 'm' in a 3 x 5 pixel font, one row per
// string of bits, most significant bit on the left.
constexpr uint8_t kGlyphs[][5] = {
    {7, 5, 5, 5, 7}, {2, 6, 2, 2, 7}, {7, 1, 7, 4, 7}, {7, 1, 7, 1, 7},
    {5, 5, 7, 1, 1}, {7, 4, 7, 1, 7}, {7, 4, 7, 5, 7}, {7, 1, 1, 1, 1},
    {7, 5, 7, 5, 7}, {7, 5, 7, 1, 7}, {0, 0, 0, 0, 2},  // '.'
    {0, 0, 7, 7, 5},                                    // 'm'
};

void drawLabel(RgbImage& image, int x, int y, const std::string& text, int scale) {
  for (const char c : text) {
    // Digits are their own index into kGlyphs. A character without a glyph is skipped and takes up
    // no width.
    const int glyph = c == '.' ? 10 : c == 'm' ? 11 : (c >= '0' && c <= '9' ? c - '0' : -1);
    if (glyph < 0) {
      continue;
    }
    for (int row = 0; row < 5; ++row) {
      for (int col = 0; col < 3; ++col) {
        if ((kGlyphs[glyph][row] >> (2 - col) & 1) == 0) {
          continue;
        }
        for (int dy = 0; dy < scale; ++dy) {
          for (int dx = 0; dx < scale; ++dx) {
            image.set(x + col * scale + dx, y + row * scale + dy, kLabel[0], kLabel[1], kLabel[2]);
          }
        }
      }
    }
    // Three columns of glyph and one blank column.
    x += 4 * scale;
  }
}

ScanPicture drawScan(const tavi_lidar::LidarScan& scan, const ScanPictureOptions& options) {
  ScanPicture picture;
  // The lower bound keeps centre - kMargin positive: at 64 pixels, 32 - 10 leaves 22 for the
  // radius.
  const int size = std::max(64, options.size_px);
  picture.image = RgbImage(size, size);
  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size; ++x) {
      picture.image.set(x, y, kBackground[0], kBackground[1], kBackground[2]);
    }
  }

  uint16_t farthest_mm = 0;
  uint16_t brightest = 0;
  // A range of 0 counts as no return. The intensities may be fewer than the ranges, hence the
  // index check.
  for (size_t i = 0; i < scan.ranges.size(); ++i) {
    if (scan.ranges[i] != 0) {
      farthest_mm = std::max(farthest_mm, scan.ranges[i]);
      if (i < scan.intensities.size()) {
        brightest = std::max(brightest, scan.intensities[i]);
      }
    }
  }
  // The fitted radius leaves 5 % beyond the farthest return: 8000 mm gives 8.4 m. A scan without
  // returns is drawn with 10 m.
  picture.max_range_m = options.max_range_m > 0
                            ? options.max_range_m
                            : (farthest_mm > 0 ? farthest_mm / 1000.0 * 1.05 : 10.0);
  picture.ring_step_m = ringStep(picture.max_range_m);

  const double centre = size / 2.0;
  const double px_per_m = (centre - kMargin) / picture.max_range_m;
  for (int axis = kMargin; axis < size - kMargin; ++axis) {
    picture.image.set(axis, static_cast<int>(centre), kAxis[0], kAxis[1], kAxis[2]);
    picture.image.set(static_cast<int>(centre), axis, kAxis[0], kAxis[1], kAxis[2]);
  }
  // The tolerance keeps the outermost ring when summed steps overshoot: three steps of 0.1 come to
  // slightly more than 0.3.
  for (double ring = picture.ring_step_m; ring <= picture.max_range_m + 1e-9;
       ring += picture.ring_step_m) {
    drawCircle(picture.image, centre, centre, ring * px_per_m, kRing);
    // Its distance just right of where it crosses the axis, below forward.
    char text[32];
    std::snprintf(text, sizeof(text), "%gm", ring);
    const int scale = size >= 600 ? 2 : 1;
    drawLabel(picture.image, static_cast<int>(centre) + 3 * scale,
              static_cast<int>(centre + ring * px_per_m) - 6 * scale, text, scale);
  }

  const int dot = size >= 600 ? 2 : 1;
  for (size_t i = 0; i < scan.ranges.size(); ++i) {
    const uint16_t range_mm = scan.ranges[i];
    if (range_mm == 0 || range_mm / 1000.0 > picture.max_range_m) {
      continue;
    }
    const double angle = (scan.start_angle + static_cast<double>(i) * scan.angle_resolution) *
                         std::numbers::pi / 180.0;
    // For 800 pixels and 8.4 m, px_per_m is 390 / 8.4, about 46.4; a return 4 m away at 90 degrees
    // lands some 186 pixels left of the centre.
    const double r_px = range_mm / 1000.0 * px_per_m;
    // Forward is up, counter-clockwise positive: 90 degrees lies to the left.
    const int x = static_cast<int>(std::lround(centre - r_px * std::sin(angle)));
    const int y = static_cast<int>(std::lround(centre - r_px * std::cos(angle)));
    const uint16_t intensity = i < scan.intensities.size() ? scan.intensities[i] : 0;
    uint8_t r = 0;
    uint8_t g = 0;
    uint8_t b = 0;
    // Colours are relative to this revolution's brightest return, so they do not compare between
    // pictures. If every intensity is 0, all dots get the lowest colour.
    intensityColour(brightest > 0 ? static_cast<double>(intensity) / brightest : 0.0, r, g, b);
    drawDot(picture.image, x, y, dot, r, g, b);
    ++picture.points_drawn;
  }
  // Drawn last so that close returns do not cover it.
  drawSensor(picture.image, static_cast<int>(centre), static_cast<int>(centre));
  return picture;
}

std::string pictureDescription(const ScanPicture& picture) {
  char text[600];
  std::snprintf(text, sizeof(text),
                "One lidar revolution seen from above, the sensor in the centre. 0 degrees "
                "points up (the sensor's forward), angles grow counter-clockwise (90 degrees to "
                "the left). Range rings every %g m out to %.1f m.",
                picture.ring_step_m, picture.max_range_m);
  return text;
}

}  // namespace tavi_cli
