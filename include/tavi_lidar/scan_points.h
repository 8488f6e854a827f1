#pragma once

// The one conversion from a revolution to points: every connector (the
// recorder, the DDS publisher, the Foxglove server, the viewer, Python) takes
// its points from here, so they all place a return at the same spot.

#include <tavi_lidar/export.h>
#include <tavi_lidar/frame.h>

#include <cstdint>
#include <vector>

namespace tavi_lidar {

// The points of `scan` in the lidar's frame (x forward, y left, z up,
// metres): measurement i lies at start_angle + i * angle_resolution degrees,
// counter-clockwise, and range / 1000 metres, with z = 0 and its intensity
// (0 when the scan has fewer intensities than ranges). Zero ranges (no
// return), and measurements whose x or y is not finite, leave no point; the
// rest keep the scan's order. Thread-safe; never throws but std::bad_alloc.
TAVI_LIDAR_EXPORT std::vector<LidarPoint> scanToPoints(const LidarScan& scan);

// The same into `points` (cleared first), reusing its storage.
TAVI_LIDAR_EXPORT void scanToPoints(const LidarScan& scan, std::vector<LidarPoint>& points);

// The same, and into `rays` (cleared first) the measurement each point came
// from: points[k] is scan.ranges[rays[k]], so rays is strictly increasing.
// For the time of a point within its revolution.
TAVI_LIDAR_EXPORT void scanToPoints(const LidarScan& scan, std::vector<LidarPoint>& points,
                                    std::vector<uint32_t>& rays);

}  // namespace tavi_lidar
