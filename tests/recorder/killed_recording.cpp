#include "killed_recording.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <tavi_lidar_sim/lidar_simulator.h>
#include <unistd.h>
#include <zstd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

extern char** environ;

namespace tavi_test {

namespace {

using Clock = std::chrono::steady_clock;

// Little-endian: starting at the last byte, each step shifts the value up and adds the next lower
// byte, so 2C 01 gives 0x01, then 0x012C = 300. There is no bounds check; callers make sure that
// `at + size` lies inside `bytes`.
uint64_t le(const std::string& bytes, size_t at, size_t size) {
  uint64_t value = 0;
  for (size_t i = size; i-- > 0;) {
    value = (value << 8) | static_cast<uint8_t>(bytes[at + i]);
  }
  return value;
}

// The tool as a child process with its output discarded; killed (if still
// running) and reaped when this goes away.
class Child {
 public:
  Child(const std::vector<std::string>& args, std::string& error) {
    // Holds pointers into `args`, which therefore has to stay alive until the spawn has returned.
    // The list must end with a null pointer.
    std::vector<char*> argv;
    for (const auto& arg : args) {
      argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // argv[0] is used as the path itself; posix_spawn does not search PATH.
    if (::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
      error = "cannot start " + args[0];
      // After a failed spawn the pid is not meaningful; -1 makes running() false and kill() do
      // nothing.
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Child() { kill(); }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // True from a successful spawn until kill() has reaped the child, so a tool that has ended by
  // itself still counts as running. Only the result of kill() tells the two apart.
  bool running() const { return pid_ > 0; }
  // SIGKILL and reap; true when the signal is what ended it.
  bool kill() {
    if (pid_ <= 0) {
      return false;
    }
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    // Keeps a second call, such as the destructor's, from signalling a pid that the system may
    // have given to another process.
    pid_ = -1;
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  }

 private:
  pid_t pid_ = -1;
};

// Reads from the FIFO (non-blocking) until `size` bytes came or the deadline
// passed. Before the tool opens its end, and after it went away, a read
// returns 0: both wait, bounded by the deadline.
bool readExactly(int fd, std::string& out, size_t size, Clock::time_point deadline) {
  char buffer[65536];
  while (size > 0) {
    // Never asks for more than is still wanted, so bytes of the next record stay in the FIFO for
    // the next call.
    const ssize_t n = ::read(fd, buffer, std::min(size, sizeof(buffer)));
    if (n > 0) {
      out.append(buffer, static_cast<size_t>(n));
      size -= static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno != EINTR && errno != EAGAIN) {
      return false;
    }
    if (Clock::now() > deadline) {
      return false;
    }
    // Waits at most 10 ms at a time, so the deadline is looked at regularly even when nothing
    // arrives.
    pollfd poll_fd{fd, POLLIN, 0};
    if (::poll(&poll_fd, 1, 10) < 0 && errno != EINTR) {
      return false;
    }
    // Once a writer has closed its end, poll can return at once with a hang-up; the pause keeps
    // the loop from spinning until the deadline.
    if (n == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));  // no writer yet
    }
  }
  return true;
}

// Copies the tool's output from the FIFO into the file record by record,
// through the first chunk and its message indexes, then half of the second
// chunk record.
bool copyUpToInsideSecondChunk(int fifo, const std::string& path, std::string& error) {
  // One deadline for the whole copy, not for each record.
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  std::string bytes;
  if (!readExactly(fifo, bytes, 8, deadline)) {
    error = "no magic from the recording";
    return false;
  }
  int chunks = 0;
  for (;;) {
    const size_t start = bytes.size();
    if (!readExactly(fifo, bytes, 9, deadline)) {
      error = "the recording ended before its second chunk";
      return false;
    }
    const uint8_t opcode = static_cast<uint8_t>(bytes[start]);
    const uint64_t length = le(bytes, start + 1, 8);
    // `chunks` goes up only for chunk records, because the opcode is tested first. With a content
    // length of 1000, the nine header bytes and 500 content bytes are kept, so the header claims
    // more than the file holds.
    if (opcode == 0x06 && ++chunks == 2) {
      if (!readExactly(fifo, bytes, length / 2, deadline)) {
        error = "the second chunk ended early";
        return false;
      }
      break;
    }
    if (!readExactly(fifo, bytes, length, deadline)) {
      error = "a record ended early";
      return false;
    }
  }
  // Written in one go after the cut is reached, so a failed copy leaves no file. The temporary
  // stream closes at the end of this statement, so the file is complete for whoever reads it next.
  std::ofstream(path, std::ios::binary) << bytes;
  return true;
}

}  // namespace

std::optional<KilledRecording> makeKilledRecording(const std::string& cli, const std::string& path,
                                                   const KillPoint& point, std::string& error) {
  tavi_lidar_sim::SimulatorConfig config;
  config.bind_ip = "127.0.0.1";
  tavi_lidar_sim::LidarSimulator simulator(config);
  simulator.start();
  const std::string target = point.inside_second_chunk ? path + ".fifo" : path;
  int fifo = -1;
  if (point.inside_second_chunk) {
    if (::mkfifo(target.c_str(), 0600) != 0) {
      error = "mkfifo failed";
      return std::nullopt;
    }
    // Open before the tool does, so that its open does not wait.
    fifo = ::open(target.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  }
  // --duration bounds the child should the kill never come.
  Child child({cli, "record", target, "--duration", "30", "--frequency", "15", "--ip", "127.0.0.1",
               "--port", std::to_string(simulator.port())},
              error);
  // The constructor has already filled in `error`.
  if (!child.running()) {
    if (fifo >= 0) {
      ::close(fifo);
    }
    return std::nullopt;
  }
  KilledRecording recording;
  recording.path = path;
  if (point.inside_second_chunk) {
    const bool copied = copyUpToInsideSecondChunk(fifo, path, error);
    // Killed while the read end is still open; closing that first could let the tool end on a
    // broken pipe instead.
    child.kill();
    ::close(fifo);
    if (!copied) {
      return std::nullopt;
    }
  } else {
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    // `point.after` counts from the moment the file is seen, so the tool's start-up time does not
    // shorten it.
    while (!std::filesystem::exists(path)) {
      if (Clock::now() > deadline) {
        error = "the tool created no file";
        return std::nullopt;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // A sleep: the kill lands at a moment of the recording's own time, as a
    // crash would, not at an event of its.
    std::this_thread::sleep_for(point.after);
    // False means the tool had already ended by itself, so the file would not be that of a killed
    // recording.
    if (!child.kill()) {
      error = "the tool ended before the kill";
      return std::nullopt;
    }
  }
  // Read after the tool is dead, so that revolutions sent up to its end are counted.
  recording.revolutions_sent = simulator.counters().revolutions;
  simulator.stop();
  return recording;
}

// A file that is absent or has no magic gives a prefix with nothing else filled in.
RecordedPrefix readRecordedPrefix(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  RecordedPrefix prefix;
  prefix.magic = bytes.size() >= 8 && bytes.compare(0, 8, "\x89MCAP0\r\n", 8) == 0;
  if (!prefix.magic) {
    return prefix;
  }
  size_t at = 8;
  bool in_data = false;
  while (at < bytes.size()) {
    // The nine-byte test comes first: it keeps the length read in bounds and the subtraction from
    // wrapping. Comparing with the bytes left, instead of adding the length to `at`, also holds
    // for huge lengths. A record claiming 1000 bytes with 500 behind its header ends the walk
    // here.
    if (bytes.size() - at < 9 || le(bytes, at + 1, 8) > bytes.size() - at - 9) {
      prefix.ends_inside_a_record = true;
      break;
    }
    const auto opcode = static_cast<uint8_t>(bytes[at]);
    const size_t length = le(bytes, at + 1, 8);
    const size_t content = at + 9;
    // Moved on before the opcode is looked at, so the `continue` below cannot stall the loop.
    at = content + length;
    if (opcode == 0x06) {
      in_data = true;
    } else if (!in_data) {
      // Only records ahead of the first chunk are listed; the message indexes between chunks are
      // stepped over.
      prefix.leading_opcodes.push_back(opcode);
    }
    if (opcode != 0x06) {
      continue;
    }
    // Chunk: start and end time, uncompressed size, CRC, compression,
    // records (bounded by the chunk, which lies inside the file).
    const uint64_t uncompressed_size = le(bytes, content + 16, 8);
    const size_t compression_size = le(bytes, content + 28, 4);
    const std::string compression = bytes.substr(content + 32, compression_size);
    // The compression name has a four-byte length at offset 28 and starts at 32; the eight-byte
    // records size follows it. For "zstd" that size is at 36 and the records start at 44.
    const size_t records_at = content + 32 + compression_size + 8;
    const size_t records_size = le(bytes, records_at - 8, 8);
    std::string records = bytes.substr(records_at, records_size);
    if (compression == "zstd") {
      std::string out(uncompressed_size, '\0');
      // A zstd error code comes back as a very large size, so this one comparison catches both
      // failure and a wrong size. The chunk is then not counted and the walk stops.
      if (ZSTD_decompress(out.data(), out.size(), records.data(), records.size()) !=
          uncompressed_size) {
        break;
      }
      records = std::move(out);
    }
    ++prefix.finished_chunks;
    for (size_t r = 0; r + 9 <= records.size();) {
      const size_t record_length = le(records, r + 1, 8);
      if (static_cast<uint8_t>(records[r]) == 0x05) {
        // A message starts with a two-byte channel id, and its four-byte sequence follows, hence
        // the 2 after the nine header bytes.
        prefix.finished_chunk_sequences.push_back(static_cast<uint32_t>(le(records, r + 9 + 2, 4)));
      }
      r += 9 + record_length;
    }
  }
  return prefix;
}

}  // namespace tavi_test
