// Prints the option names tavi-lidar get/set accept, one a line, in table
// order: the bash completion is written from them at build time, so that it
// cannot drift from the program. With --readable, only those `get` can read
// back (no actions such as REBOOT).

#include <cstdio>
#include <cstring>

#include "option_table.h"

int main(int argc, char** argv) {
  const bool readable_only = argc > 1 && std::strcmp(argv[1], "--readable") == 0;
  for (const tavi_cli::OptionEntry& entry : tavi_cli::optionTable()) {
    if (readable_only && !entry.has_read_command) {
      continue;
    }
    std::printf("%s\n", tavi_cli::optionName(entry.option).c_str());
  }
  return 0;
}
