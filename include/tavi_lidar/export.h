#pragma once

// Symbols of the public API are exported from the shared library; everything
// else is hidden (the library builds with -fvisibility=hidden).
#define TAVI_LIDAR_EXPORT __attribute__((visibility("default")))
