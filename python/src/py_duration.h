#pragma once

// Seconds given by Python as a float, as a C++ duration.

#include <chrono>
#include <cmath>
#include <cstdint>
#include <stdexcept>

namespace tavi_lidar::python {

// `seconds` rounded to milliseconds. A value past what a duration can count
// (1e300, say) saturates at `longest` instead of overflowing into a negative
// or zero wait. ValueError (std::invalid_argument) for NaN, infinity and
// negative values.
inline std::chrono::milliseconds millisFromSeconds(
    double seconds, std::chrono::milliseconds longest = std::chrono::milliseconds::max()) {
  if (!(seconds >= 0.0) || !std::isfinite(seconds)) {
    throw std::invalid_argument("timeout must be a finite number of seconds >= 0");
  }
  const double millis = std::round(seconds * 1000.0);
  if (millis >= static_cast<double>(longest.count())) {
    return longest;
  }
  return std::chrono::milliseconds(static_cast<int64_t>(millis));
}

}  // namespace tavi_lidar::python
