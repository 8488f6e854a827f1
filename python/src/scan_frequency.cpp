/*
 * Checks a requested scan frequency in two steps, the device type first and then the value against
 * a fixed list. Either failure throws, with a message that quotes the value as it was given.
 */
#include "scan_frequency.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <sstream>
#include <stdexcept>
#include <string>

namespace tavi_lidar::python {
namespace {

// The single-line model's list (its capabilities' scan stream frequencies):
// 900, 1200, 1500 and 1800 rpm. The multi-line model has no scan stream.
constexpr std::array<double, 4> kSingleLineScanFrequenciesHz = {15.0, 20.0, 25.0, 30.0};

// Default stream formatting keeps the messages short: 15.0 becomes "15", where std::to_string
// would give "15.000000".
std::string text(double value) {
  std::ostringstream out;
  out << value;
  return out.str();
}

}  // namespace

void requireSupportedScanFrequency(LidarType type, double frequency_hz) {
  if (type != LidarType::SINGLE_LINE) {
    throw std::invalid_argument("a device of type " + asStringLiteral(type) +
                                " sets no scan frequency (got " + text(frequency_hz) + " Hz)");
  }
  // The comparison is exact, with no tolerance: 20.0 passes, while 20.1 and NaN go on to the throw
  // below.
  if (std::find(kSingleLineScanFrequenciesHz.begin(), kSingleLineScanFrequenciesHz.end(),
                frequency_hz) != kSingleLineScanFrequenciesHz.end()) {
    return;
  }
  std::string supported;
  for (size_t i = 0; i < kSingleLineScanFrequenciesHz.size(); ++i) {
    const bool last = i + 1 == kSingleLineScanFrequenciesHz.size();
    // The separator depends on the position, which gives "15, 20, 25 or 30".
    supported += (i == 0 ? "" : last ? " or " : ", ") + text(kSingleLineScanFrequenciesHz[i]);
  }
  throw std::invalid_argument("unsupported scan frequency " + text(frequency_hz) +
                              " Hz: a single-line lidar streams at " + supported + " Hz");
}

}  // namespace tavi_lidar::python
