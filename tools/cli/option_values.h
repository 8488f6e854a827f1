#pragma once

// What a written option value may be, where the protocol or the model says
// so: a port is 1 to 65535, the single-line lidar spins at four speeds, a
// MAC address is six hexadecimal pairs, and so on. Options without a known
// rule take any value of their kind.

#include <tavi_lidar/types.h>

#include <cstdint>
#include <string>

namespace tavi_cli {

// Throws CliError "NAME takes <what is allowed>, not '<text>'" for a value
// outside the option's rule. `text` is the value as given, `number` its
// parsed form for integer options (0 for the others).
void checkOptionValue(tavi_lidar::LidarOption option, tavi_lidar::LidarType model,
                      const std::string& text, uint32_t number);

}  // namespace tavi_cli
