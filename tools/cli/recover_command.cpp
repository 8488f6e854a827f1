// tavi-lidar recover IN.mcap OUT.mcap: a recording whose writer died made
// whole again, through the library's public recovery.

#include <tavi_lidar/recording_recovery.h>

#include <cstdio>
#include <stdexcept>

#include "cli_error.h"
#include "commands.h"

namespace tavi_cli {

namespace {

// The exit status when the unreadable tail of the input was left out.
constexpr int kTailLost = 3;

}  // namespace

int runRecover(const std::string& input, const std::string& output) {
  tavi_lidar::RecordingRecovery recovery;
  try {
    recovery = tavi_lidar::recoverRecording(input, output);
  } catch (const std::exception& e) {
    throw CliError(std::string("cannot recover: ") + e.what());
  }
  if (recovery.tail_lost && recovery.messages == 0) {
    std::remove(output.c_str());
    throw CliError("cannot recover: " + input + " holds no complete message");
  }
  std::printf("%s: %llu messages written to %s%s\n", input.c_str(),
              static_cast<unsigned long long>(recovery.messages), output.c_str(),
              recovery.tail_lost         ? "; the unfinished tail of the input was left out"
              : !recovery.input_finished ? " (the input was not finished, but nothing was lost)"
                                         : " (the input was complete)");
  return recovery.tail_lost ? kTailLost : 0;
}

}  // namespace tavi_cli
