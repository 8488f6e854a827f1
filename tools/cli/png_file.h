#pragma once

#include <string>

#include "scan_picture.h"

namespace tavi_cli {

// Writes an 8-bit RGB PNG, with `description` (when not empty) as its
// "Description" text. Throws CliError naming the file on failure; a partly
// written file is removed.
void writePng(const std::string& path, const RgbImage& image, const std::string& description = {});

}  // namespace tavi_cli
