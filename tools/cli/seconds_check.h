#pragma once

// Checks of options that take seconds, with messages that name the bound
// plainly ("must be 0 or more") instead of the number type's largest value.

#include <CLI/CLI.hpp>
#include <cmath>
#include <string>

namespace tavi_cli {

// `allow_zero`: 0 is a valid value (for a duration it usually means "until
// Ctrl-C"). `unit` names what the number counts.
inline CLI::Validator secondsCheck(bool allow_zero, const std::string& unit = "seconds") {
  return CLI::Validator(
      [allow_zero, unit](std::string& text) -> std::string {
        double value = 0.0;
        if (!CLI::detail::lexical_cast(text, value) || !std::isfinite(value)) {
          return "'" + text + "' is not a number of " + unit;
        }
        if (value < 0.0 || (!allow_zero && value == 0.0)) {
          return "'" + text + "' must be " + (allow_zero ? "0 or more " : "more than 0 ") + unit;
        }
        return {};
      },
      "");
}

}  // namespace tavi_cli
