#pragma once

// Recordings whose program died: the tavi-lidar command-line tool records a
// simulated lidar into a file and is killed with SIGKILL, the way a crash or
// the OOM killer ends a recording. Checks of what such a file still holds
// (a streaming reader, replay, recovery) build on these.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tavi_test {

struct KilledRecording {
  std::string path;
  uint64_t revolutions_sent = 0;  // by the simulator until the kill
};

// When the recording dies.
struct KillPoint {
  const char* name;
  // SIGKILL this long after the file appeared.
  std::chrono::milliseconds after{0};
  // Instead: SIGKILL while the tool writes its second chunk, the file ending
  // inside that chunk's bytes (the tool writes into a FIFO that this side
  // copies into `path`, up to half of that chunk).
  bool inside_second_chunk = false;
};

// Records a simulator on 127.0.0.1 at 15 Hz with `tavi-lidar record` (path
// of the program in `cli`) into `path` and kills it at `point`. nullopt, with
// the reason in `error`, when that could not be arranged.
std::optional<KilledRecording> makeKilledRecording(const std::string& cli, const std::string& path,
                                                   const KillPoint& point, std::string& error);

// What a file holds, read here record by record without the library: the
// opcodes of its leading records up to the first chunk, and the sequences of
// the messages of every chunk that is complete in the file (a chunk cut
// short and whatever follows it are not read).
struct RecordedPrefix {
  bool magic = false;
  std::vector<uint8_t> leading_opcodes;
  std::vector<uint32_t> finished_chunk_sequences;
  size_t finished_chunks = 0;
  bool ends_inside_a_record = false;
};
RecordedPrefix readRecordedPrefix(const std::string& path);

}  // namespace tavi_test
