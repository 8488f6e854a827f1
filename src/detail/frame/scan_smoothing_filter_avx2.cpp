// placeholder
#include "detail/frame/scan_smoothing_simd.h"
namespace tavi_lidar::detail::scan_smoothing {
void applyAvx2(std::span<uint16_t>, uint8_t) {}
}
