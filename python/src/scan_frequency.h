#pragma once

// The scan frequencies start(frequency=...) accepts. The library sets the
// scan speed only for a frequency its model lists and skips any other
// without a word, so the lidar would go on at the speed it already had: the
// module refuses those instead.

#include <tavi_lidar/types.h>

namespace tavi_lidar::python {

// Throws std::invalid_argument, listing the supported frequencies, unless a
// device of this model can be set to `frequency_hz`.
void requireSupportedScanFrequency(LidarType type, double frequency_hz);

}  // namespace tavi_lidar::python
