// tavi-lidar recover IN.mcap OUT.mcap: a recording whose writer died, or
// that was damaged, made whole again through the library's public recovery.

#include <tavi_lidar/recording_recovery.h>

#include <cstdio>
#include <stdexcept>

#include "cli_error.h"
#include "commands.h"

namespace tavi_cli {

namespace {

// The exit status when part of the input was left out (its unfinished tail,
// or damaged ranges).
constexpr int kPartLost = 3;

}  // namespace

int runRecover(const std::string& input, const std::string& output) {
  tavi_lidar::RecordingRecovery recovery;
  try {
    // Throws, leaving no output, when nothing of the input can be kept.
    recovery = tavi_lidar::recoverRecording(input, output);
  } catch (const std::exception& e) {
    const std::string what = e.what();
    throw CliError(what.rfind("cannot recover", 0) == 0 ? what : "cannot recover: " + what);
  }
  std::printf("%s: %llu messages written to %s (channels: %llu)\n", input.c_str(),
              static_cast<unsigned long long>(recovery.messages), output.c_str(),
              static_cast<unsigned long long>(recovery.channels));
  for (const tavi_lidar::RecordingSkippedRange& range : recovery.skipped) {
    const std::string lost = range.messages_lost
                                 ? std::to_string(*range.messages_lost) + " messages lost"
                                 : "the messages it held are not known";
    std::printf("  skipped %llu bytes at offset %llu (%s): %s\n",
                static_cast<unsigned long long>(range.length),
                static_cast<unsigned long long>(range.offset), range.reason.c_str(), lost.c_str());
  }
  if (recovery.metadata_not_kept != 0 || recovery.attachments_not_kept != 0) {
    std::printf(
        "  not kept: %llu metadata records and %llu attachments of the input (their data "
        "is damaged)\n",
        static_cast<unsigned long long>(recovery.metadata_not_kept),
        static_cast<unsigned long long>(recovery.attachments_not_kept));
  }
  if (recovery.tail_lost) {
    std::printf(
        "  the unfinished tail of the input was left out (the chunk being written "
        "when its writer stopped)\n");
  }
  if (recovery.input_finished) {
    std::printf("  the input was complete%s\n",
                recovery.lostSomething() ? ", apart from what is said above" : "");
  } else if (recovery.messages == 0) {
    std::printf(
        "  the input was not finished and holds no message: its writer stopped before "
        "any reached the disk\n");
  } else if (!recovery.tail_lost) {
    // A file ending between records still lost whatever its writer held in
    // memory and never wrote.
    std::printf(
        "  the input was not finished: every record it holds was kept; a writer that was "
        "killed also loses what it had not yet written (at most its open chunk)\n");
  }
  // An unfinished file without a message lost whatever its writer had.
  const bool nothing_kept = !recovery.input_finished && recovery.messages == 0;
  return recovery.lostSomething() || nothing_kept ? kPartLost : 0;
}

}  // namespace tavi_cli
