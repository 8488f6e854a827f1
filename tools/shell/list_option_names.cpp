// Prints the option names tavi-lidar get/set accept, one a line, in table
// order: the bash completion is written from them at build time, so that it
// cannot drift from the program.

#include <cstdio>

#include "option_table.h"

int main() {
  for (const tavi_cli::OptionEntry& entry : tavi_cli::optionTable()) {
    std::printf("%s\n", tavi_cli::optionName(entry.option).c_str());
  }
  return 0;
}
