// Replay within bounds: decompression bombs (and a valid chunk over 1 GiB)
// replayed or refused within a memory bound, unfinished recordings replayed with one warning, the
// topic chosen among several, `recover` and its exit statuses, and the shipped programs built on
// the public library only.

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <tavi_lidar/point_cloud_message.h>
#include <unistd.h>
#include <zstd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "recording_replay.h"
#include "support/log_capture.h"
#include "support/mcap_bytes.h"

namespace {

using tavi_test::McapBytes;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

class Dir {
 public:
  Dir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tavi_bounds_XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) {
      path_ = pattern;
    }
  }
  ~Dir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A finished file with one point-cloud channel per topic and `records`
// (messages, chunks) after them.
McapBytes::Bytes cloudFile(const std::vector<std::string>& topics, const McapBytes::Bytes& records,
                           bool finished = true) {
  McapBytes::Bytes b = McapBytes::start();
  McapBytes::append(b, McapBytes::schema(1, "foxglove.PointCloud", "protobuf",
                                         tavi_lidar::pointCloudSchemaData()));
  for (size_t i = 0; i < topics.size(); ++i) {
    McapBytes::append(b,
                      McapBytes::channel(static_cast<uint16_t>(i + 1), 1, topics[i], "protobuf"));
  }
  McapBytes::append(b, records);
  if (finished) {
    McapBytes::finish(b);
  }
  return b;
}

// The bytes of a recorder's message holding one point at (x, 0).
std::string onePoint(float x) {
  tavi_lidar::LidarScan scan;
  scan.start_angle = 0.0;
  scan.angle_resolution = 0.1;
  scan.ranges = {static_cast<uint16_t>(x * 1000.0F)};
  scan.intensities = {5};
  return tavi_lidar::serializePointCloudMessage(scan, 1);
}

long residentKb() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0;
  long resident = 0;
  statm >> pages >> resident;
  return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

struct ChildReplay {
  std::string outcome;  // "replayed N" or the error
  long growth_kb = 0;   // peak resident memory above the child's start
};

// Reads every revolution of `path` the way a replay does, in a child
// process whose address space is held to 1 GiB more than it starts with (so
// that unbounded reading fails there, not on the machine).
ChildReplay replayInChild(const std::string& path) {
  int fds[2];
  if (::pipe(fds) != 0) {
    return {"pipe failed", 0};
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    const long start = residentKb();
    if (!kSanitized) {
      std::ifstream status("/proc/self/statm");
      long pages = 0;
      status >> pages;
      const rlim_t limit = static_cast<rlim_t>(pages * ::sysconf(_SC_PAGESIZE)) + (rlim_t{1} << 30);
      const rlimit as{limit, limit};
      ::setrlimit(RLIMIT_AS, &as);
    }
    std::string outcome;
    try {
      tavi_lidar_sim::RecordingSource source(path, "");
      tavi_lidar_sim::RecordedRevolution revolution;
      size_t count = 0;
      while (source.next(revolution)) {
        ++count;
      }
      outcome = "replayed " + std::to_string(count);
    } catch (const std::exception& e) {
      outcome = e.what();
    }
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    outcome = std::to_string(usage.ru_maxrss - start) + " " + outcome;
    const ssize_t ignored = ::write(fds[1], outcome.data(), outcome.size());
    (void)ignored;
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string text;
  char buffer[4096];
  ssize_t n = 0;
  while ((n = ::read(fds[0], buffer, sizeof(buffer))) > 0) {
    text.append(buffer, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ChildReplay result;
  const size_t space = text.find(' ');
  if (space == std::string::npos) {
    result.outcome = "the child died: " + text;
    return result;
  }
  result.growth_kb = std::stol(text.substr(0, space));
  result.outcome = text.substr(space + 1);
  return result;
}

TEST(ReplayBounds, BombFilesAreReplayedOrRefusedWithinOneChunkOfMemory) {
  Dir dir;
  // Millions of empty point-cloud messages in one zstd chunk of 68 MB (a
  // file of a few KB); each used to become a 3600-point revolution in memory.
  // (Fewer under the sanitizers, which take the memory bound off anyway.)
  const size_t empties = kSanitized ? 200'000 : 2'200'000;
  McapBytes::Bytes many;
  many.reserve(empties * 31);
  // Stride 16 and fields x and y (FLOAT32 at 0 and 4), no data.
  const std::vector<uint8_t> empty_cloud = {0x25, 0x10, 0x00, 0x00, 0x00,              // stride
                                            0x2A, 0x05, 0x0A, 0x01, 'x',  0x18, 0x07,  // x
                                            0x2A, 0x0A, 0x0A, 0x01, 'y',  0x15, 0x04,
                                            0x00, 0x00, 0x00, 0x18, 0x07};  // y at 4
  const McapBytes::Bytes empty =
      McapBytes::message(1, 0, 0, std::string(empty_cloud.begin(), empty_cloud.end()));
  for (size_t i = 0; i < empties; ++i) {
    McapBytes::append(many, empty);
  }
  const std::string empties_file = McapBytes::save(
      dir.file("empties.mcap"), cloudFile({"pointcloud"}, McapBytes::chunk(many, "zstd", 19)));
  many = {};

  // 150 000 one-point messages in 1 MB chunks: a small file that used to
  // grow to over 2 GB.
  const size_t one_points = kSanitized ? 15'000 : 150'000;
  McapBytes::Bytes chunks;
  {
    const McapBytes::Bytes one = McapBytes::message(1, 0, 0, onePoint(2.0F));
    McapBytes::Bytes chunk;
    for (size_t i = 0; i < one_points; ++i) {
      McapBytes::append(chunk, one);
      if (chunk.size() > (1U << 20) || i + 1 == one_points) {
        McapBytes::append(chunks, McapBytes::chunk(chunk, "zstd", 19));
        chunk.clear();
      }
    }
  }
  const std::string points_file =
      McapBytes::save(dir.file("points.mcap"), cloudFile({"pointcloud"}, chunks));

  // 96 MiB of a private record in one chunk, then one message: streamed
  // through, never held.
  McapBytes::Bytes padded;
  McapBytes::record(padded, 0x80, McapBytes::Bytes(96U << 20, 0));
  McapBytes::append(padded, McapBytes::message(1, 1, 1, onePoint(1.0F)));
  const std::string padded_file = McapBytes::save(
      dir.file("padded.mcap"), cloudFile({"pointcloud"}, McapBytes::chunk(padded, "zstd", 3)));
  padded = {};

  // A chunk of 1.06 GiB uncompressed (valid, and read as a stream): one
  // private record of zeros, then a message; zstd frames back to back.
  std::string giant_file;
  {
    constexpr size_t kPiece = size_t{64} << 20;
    constexpr size_t kPieces = 17;
    auto frame = [](const McapBytes::Bytes& plain) {
      McapBytes::Bytes out(ZSTD_compressBound(plain.size()));
      out.resize(ZSTD_compress(out.data(), out.size(), plain.data(), plain.size(), 1));
      return out;
    };
    McapBytes::Bytes head;
    head.push_back(0x80);
    McapBytes::u64(head, kPiece * kPieces - 9);
    head.resize(kPiece, 0);
    const McapBytes::Bytes zeros = frame(McapBytes::Bytes(kPiece, 0));
    const McapBytes::Bytes tail = McapBytes::message(1, 3, 3, onePoint(3.0F));
    McapBytes::Bytes stored = frame(head);
    for (size_t i = 1; i < kPieces; ++i) {
      McapBytes::append(stored, zeros);
    }
    McapBytes::append(stored, frame(tail));
    McapBytes::Bytes c;
    McapBytes::u64(c, 0);
    McapBytes::u64(c, 0);
    McapBytes::u64(c, kPiece * kPieces + tail.size());
    McapBytes::u32(c, 0);
    McapBytes::str(c, "zstd");
    McapBytes::u64(c, stored.size());
    McapBytes::append(c, stored);
    McapBytes::Bytes chunk;
    McapBytes::record(chunk, 0x06, c);
    giant_file = McapBytes::save(dir.file("giant.mcap"), cloudFile({"pointcloud"}, chunk));
  }

  // A chunk claiming 1 TiB.
  const std::string claims_file = McapBytes::save(
      dir.file("claims.mcap"),
      cloudFile({"pointcloud"},
                McapBytes::chunk(McapBytes::message(1, 1, 1, ""), "zstd", 3, uint64_t{1} << 40)));

  struct Case {
    std::string path;
    std::string outcome;
  };
  const std::vector<Case> cases = {
      {empties_file, "replayed " + std::to_string(empties)},
      {points_file, "replayed " + std::to_string(one_points)},
      {padded_file, "replayed 1"},
      {giant_file, "replayed 1"},
      {claims_file, claims_file + " uses an unsupported feature: a chunk of 1099511627776 bytes "
                                  "uncompressed is larger than the limit of 16384 MiB"},
  };
  for (const Case& c : cases) {
    EXPECT_LT(std::filesystem::file_size(c.path), 1U << 20) << c.path;
    const ChildReplay result = replayInChild(c.path);
    EXPECT_EQ(result.outcome, c.outcome) << c.path;
    if (!kSanitized) {
      // One chunk held whole is at most 64 MiB; these are streamed or
      // small, so what remains is the constant part.
      EXPECT_LT(result.growth_kb, 96 * 1024) << c.path;
    }
  }
}

TEST(ReplayBounds, UnfinishedRecordingReplaysItsFinishedChunksWithOneWarning) {
  Dir dir;
  McapBytes::Bytes records;
  McapBytes::Bytes first;
  McapBytes::Bytes second;
  for (uint32_t i = 0; i < 5; ++i) {
    McapBytes::append(first,
                      McapBytes::message(1, i, 1000 + i, onePoint(1.0F + static_cast<float>(i))));
    McapBytes::append(second, McapBytes::message(1, 5 + i, 2000 + i, onePoint(2.0F)));
  }
  McapBytes::append(records, McapBytes::chunk(first, "zstd"));
  const McapBytes::Bytes last = McapBytes::chunk(second, "zstd");
  // The writer died while writing the second chunk.
  McapBytes::append(
      records, McapBytes::Bytes(last.begin(), last.begin() + static_cast<long>(last.size() / 2)));
  const std::string path =
      McapBytes::save(dir.file("died.mcap"), cloudFile({"pointcloud"}, records, false));

  tavi_test::LogCapture log;
  tavi_lidar_sim::RecordingSource source(path, "");
  EXPECT_FALSE(source.reader().finished());
  std::vector<uint16_t> frame_ids;
  tavi_lidar_sim::RecordedRevolution revolution;
  while (source.next(revolution)) {
    frame_ids.push_back(revolution.frame_id);
  }
  EXPECT_EQ(frame_ids, (std::vector<uint16_t>{0, 1, 2, 3, 4}));
  EXPECT_EQ(log.count(spdlog::level::warn,
                      "recording " + path +
                          " was not finished: 5 messages recovered from its finished chunks, the "
                          "unfinished rest is not read"),
            1U);
  EXPECT_EQ(log.lines().size(), 1U);
}

// Runs a program; its exit status and what it printed (both streams).
std::pair<int, std::string> run(const std::string& command) {
  std::string output;
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) {
    return {-1, ""};
  }
  char buffer[4096];
  size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0) {
    output.append(buffer, n);
  }
  const int status = ::pclose(pipe);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

TEST(ReplayTopics, TheDefaultSaysWhichItTookAndTopicChooses) {
  Dir dir;
  McapBytes::Bytes records;
  for (uint32_t i = 0; i < 3; ++i) {
    McapBytes::append(records, McapBytes::message(1, 10 + i, i, onePoint(1.0F)));
    McapBytes::append(records, McapBytes::message(2, 20 + i, i, onePoint(3.0F)));
  }
  const std::string path = McapBytes::save(
      dir.file("two.mcap"), cloudFile({"front", "rear"}, McapBytes::chunk(records, "")));

  tavi_lidar_sim::RecordingSource first(path, "");
  EXPECT_EQ(tavi_lidar_sim::describeReplay(first, false),
            "topic \"front\" of " + path +
                " (3 revolutions; the first of its 2 point-cloud topics, --topic chooses)");
  tavi_lidar_sim::RecordingSource rear(path, "rear");
  EXPECT_EQ(tavi_lidar_sim::describeReplay(rear, true),
            "topic \"rear\" of " + path + " (3 revolutions)");
  tavi_lidar_sim::RecordedRevolution revolution;
  std::vector<uint16_t> ids;
  while (rear.next(revolution)) {
    ids.push_back(revolution.frame_id);
  }
  EXPECT_EQ(ids, (std::vector<uint16_t>{20, 21, 22}));

  const auto [status, output] =
      run(std::string(TAVI_LIDAR_SIM_PATH) + " --replay '" + path + "' --topic side");
  EXPECT_EQ(status, 1) << output;
  EXPECT_NE(output.find("no point-cloud channel on topic \"side\" (its point-cloud topics: "
                        "\"front\", \"rear\")"),
            std::string::npos)
      << output;
  const auto [no_replay, usage] = run(std::string(TAVI_LIDAR_SIM_PATH) + " --topic front");
  EXPECT_EQ(no_replay, 2) << usage;
}

TEST(RecoverCommand, ExitStatusSaysWhatWasLost) {
  Dir dir;
  McapBytes::Bytes first;
  McapBytes::Bytes second;
  for (uint32_t i = 0; i < 4; ++i) {
    McapBytes::append(first, McapBytes::message(1, i, i, onePoint(1.0F)));
    McapBytes::append(second, McapBytes::message(1, 4 + i, 10 + i, onePoint(2.0F)));
  }
  McapBytes::Bytes chunks = McapBytes::chunk(first, "zstd");
  const size_t first_end = chunks.size();
  McapBytes::append(chunks, McapBytes::chunk(second, "zstd"));
  const McapBytes::Bytes whole = cloudFile({"pointcloud"}, chunks);
  const McapBytes::Bytes unfinished = cloudFile({"pointcloud"}, chunks, false);
  const size_t data_start = unfinished.size() - chunks.size();
  auto cut = [&](size_t size) {
    return McapBytes::Bytes(unfinished.begin(), unfinished.begin() + static_cast<long>(size));
  };
  struct Case {
    std::string name;
    McapBytes::Bytes bytes;
    int status;
    std::string words;
  };
  McapBytes::Bytes damaged = whole;
  // The first chunk's zstd frame magic: prefix (9), fixed fields (32), "zstd", stored size (8).
  damaged[data_start + 9 + 32 + 4 + 8] ^= 0x5A;
  McapBytes::Bytes channels_only = cut(data_start);
  McapBytes::Bytes bomb_records;
  for (uint32_t i = 0; i < 1000; ++i) {
    McapBytes::append(bomb_records, McapBytes::message(1, i, i, ""));
  }
  const McapBytes::Bytes bomb =
      cloudFile({"pointcloud"}, McapBytes::chunk(bomb_records, "zstd", 19, uint64_t{16} << 30));
  const std::vector<Case> cases = {
      {"complete", whole, 0, "8 messages written"},
      {"unfinished, cut between records", unfinished, 0,
       "the input was not finished: every record it holds was kept; a writer that was killed "
       "also loses what it had not yet written"},
      {"cut in the second chunk", cut(data_start + first_end + 20), 3, "4 messages written"},
      {"a damaged chunk", damaged, 3,
       "skipped " + std::to_string(first_end) + " bytes at offset " + std::to_string(data_start) +
           " (a zstd chunk does not decompress"},
      {"cut right after its channels", channels_only, 3, "holds no message"},
      {"cut in the first chunk", cut(data_start + 30), 3,
       "0 messages written to " + dir.file("out.mcap") + " (channels: 1)"},
      {"cut in its header", cut(20), 1, "is truncated"},
      {"magic only", cut(8), 1, "is truncated"},
      {"not MCAP", {'n', 'o', '\n'}, 1, "is not an MCAP file"},
      {"16 GiB claimed", bomb, 1, "claims 17179869184"},
  };
  for (const Case& c : cases) {
    const std::string in = McapBytes::save(dir.file("in.mcap"), c.bytes);
    const std::string out = dir.file("out.mcap");
    std::filesystem::remove(out);
    const auto [status, output] =
        run(std::string(TAVI_LIDAR_CLI_PATH) + " recover '" + in + "' '" + out + "'");
    EXPECT_EQ(status, c.status) << c.name << ": " << output;
    EXPECT_NE(output.find(c.words), std::string::npos) << c.name << ": " << output;
    EXPECT_EQ(std::filesystem::exists(out), c.status != 1) << c.name;
    if (c.status != 1) {
      tavi_lidar::RecordingReader reader(out);
      EXPECT_TRUE(reader.finished()) << c.name;
    }
  }
}

// The shipped programs hold none of the library's implementation: they use
// the shared library's public API only.
TEST(ShippedPrograms, LinkOnlyThePublicLibrary) {
  for (const std::string program : {TAVI_LIDAR_SIM_PATH, TAVI_LIDAR_CLI_PATH}) {
    const auto [nm_status, symbols] = run("nm -C --defined-only '" + program + "'");
    ASSERT_EQ(nm_status, 0) << symbols;
    EXPECT_EQ(symbols.find("tavi_lidar::detail::"), std::string::npos)
        << program << " holds implementation code of the library";
    const auto [readelf_status, dynamic] = run("readelf -d '" + program + "'");
    EXPECT_NE(dynamic.find("libtavi_lidar.so"), std::string::npos) << program << "\n" << dynamic;
  }
}

}  // namespace
