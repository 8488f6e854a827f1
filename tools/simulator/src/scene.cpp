/*
 * Casts one ray per direction through a flat room. The constructor works out the direction vectors
 * and the nearest fixed surface once; render lays the moving object over them, adds noise and
 * converts to raw units. A range of 0 stands for no return, so it has to be tested apart from real
 * distances whenever two hits are compared. render changes no member, so its output depends on its
 * arguments alone.
 */
#include "scene.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace tavi_lidar_sim::detail {
namespace {

// Room walls around the lidar (metres); the lidar is off-centre so ranges
// vary around the revolution.
constexpr double kWallXMin = -3.0;
constexpr double kWallXMax = 5.0;
constexpr double kWallYMin = -2.5;
constexpr double kWallYMax = 3.5;
// A doorway in the far wall opens onto nothing within range.
constexpr double kDoorYMin = 0.5;
constexpr double kDoorYMax = 1.5;
constexpr double kColumnX = 2.0;
constexpr double kColumnY = 2.0;
constexpr double kColumnRadius = 0.25;
constexpr double kObjectRadius = 0.3;
constexpr double kObjectPeriodS = 6.0;

constexpr double kWallIntensity = 1200.0;
constexpr double kColumnIntensity = 2600.0;
constexpr double kObjectIntensity = 3800.0;

// Distance along the unit ray (ux, uy) to a circle, or 0 when missed.
double hitCircle(double ux, double uy, double cx, double cy, double r) {
  // b is the distance along the ray to the point nearest the centre, which holds only for a ray of
  // length 1. For ray (1, 0), centre (2, 0) and radius 0.25, b is 2, disc is 0.0625 and the hit
  // lies at 1.75.
  const double b = ux * cx + uy * cy;
  const double disc = b * b - (cx * cx + cy * cy - r * r);
  if (disc < 0.0) {
    return 0.0;
  }
  const double t = b - std::sqrt(disc);
  // A circle behind the lidar, or one that encloses it, gives a nearer root that is not positive
  // and counts as missed.
  return t > 0.0 ? t : 0.0;
}

// Cosine between the ray and the circle's surface normal at the hit point.
double circleIncidence(double ux, double uy, double cx, double cy, double r, double t) {
  // Dividing by the radius makes the normal a unit vector, so the dot product below is the cosine
  // itself: 1 for a head-on hit, 0 for a grazing one.
  const double nx = (ux * t - cx) / r;
  const double ny = (uy * t - cy) / r;
  return std::fabs(ux * nx + uy * ny);
}

// A hash in place of a random generator: the same pair always gives the same noise. The
// multiplications rely on unsigned wraparound.
uint32_t mix(uint64_t a, uint64_t b) {
  uint64_t x = a * 0x9E3779B97F4A7C15ull ^ (b + 0x632BE59BD9B4E019ull);
  x ^= x >> 31;
  x *= 0xBF58476D1CE4E5B9ull;
  x ^= x >> 29;
  return static_cast<uint32_t>(x);
}

uint16_t clampU16(double v) {
  // Clamped before the cast, since converting a double outside the target range is undefined.
  return static_cast<uint16_t>(std::clamp(v, 0.0, 65535.0));
}

}  // namespace

Scene::Scene()
    : cos_(kPoints), sin_(kPoints), static_range_m_(kPoints), static_intensity_(kPoints) {
  for (size_t i = 0; i < kPoints; ++i) {
    const double a = static_cast<double>(i) * 0.1 * std::numbers::pi / 180.0;
    const double ux = std::cos(a);
    const double uy = std::sin(a);
    cos_[i] = ux;
    sin_[i] = uy;

    // Nearest wall along the ray and the cosine of incidence there.
    double best = 1e9;
    double incidence = 1.0;
    // The small threshold treats a ray that is all but parallel to these walls as never meeting
    // them, which avoids dividing by almost zero.
    if (ux > 1e-12) {
      best = kWallXMax / ux;
      incidence = ux;
    } else if (ux < -1e-12) {
      best = kWallXMin / ux;
      incidence = -ux;
    }
    double wall_y = 0.0;
    if (uy > 1e-12) {
      wall_y = kWallYMax / uy;
    } else if (uy < -1e-12) {
      wall_y = kWallYMin / uy;
    }
    // A wall_y of 0 means the ray runs parallel to the y walls, so best keeps the x wall.
    if (wall_y > 0.0 && wall_y < best) {
      best = wall_y;
      incidence = std::fabs(uy);
    }
    double range = best;
    double intensity = kWallIntensity * (0.35 + 0.65 * incidence);
    // The exact comparison works because best came from the same division, unless a y wall was
    // nearer. At 10 degrees the ray meets the wall at y = 0.88 and goes through the door.
    const bool through_door =
        ux > 0.0 && best == kWallXMax / ux && uy * best > kDoorYMin && uy * best < kDoorYMax;
    if (through_door) {
      range = 0.0;
      intensity = 0.0;
    }
    const double column = hitCircle(ux, uy, kColumnX, kColumnY, kColumnRadius);
    // The column also shows where the doorway left no return.
    if (column > 0.0 && (range == 0.0 || column < range)) {
      range = column;
      intensity = kColumnIntensity *
                  (0.3 + 0.7 * circleIncidence(ux, uy, kColumnX, kColumnY, kColumnRadius, column));
    }
    static_range_m_[i] = range > kMaxRangeM ? 0.0 : range;
    static_intensity_[i] = static_range_m_[i] == 0.0 ? 0.0 : intensity;
  }
}

void Scene::render(double time_s, uint64_t sequence, std::vector<uint16_t>& raw_ranges,
                   std::vector<uint16_t>& intensities) const {
  raw_ranges.resize(kPoints);
  intensities.resize(kPoints);
  const double phase = 2.0 * std::numbers::pi * time_s / kObjectPeriodS;
  // The centre moves on an ellipse, from (1.2, -0.6) at 0 s to (2.8, -1.2) at 1.5 s. It stays at
  // least 0.6 m from the lidar, so the object never encloses it.
  const double ox = 1.2 + 1.6 * std::sin(phase);
  const double oy = -1.2 + 0.6 * std::cos(phase);
  for (size_t i = 0; i < kPoints; ++i) {
    double range = static_range_m_[i];
    double intensity = static_intensity_[i];
    const double object = hitCircle(cos_[i], sin_[i], ox, oy, kObjectRadius);
    if (object > 0.0 && (range == 0.0 || object < range)) {
      range = object;
      intensity = kObjectIntensity *
                  (0.3 + 0.7 * circleIncidence(cos_[i], sin_[i], ox, oy, kObjectRadius, object));
    }
    if (range == 0.0) {
      raw_ranges[i] = 0;
      intensities[i] = 0;
      continue;
    }
    const uint32_t noise = mix(sequence, i);
    // Adds -4 to +4 mm before halving into raw units: 5 m without noise becomes 2500.
    const double range_mm = range * 1000.0 + static_cast<double>(noise % 9) - 4.0;
    raw_ranges[i] = clampU16(std::round(range_mm / 2.0));
    intensities[i] = clampU16(intensity + static_cast<double>((noise >> 8) % 101) - 50.0);
  }
}

}  // namespace tavi_lidar_sim::detail
