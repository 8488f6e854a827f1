// The MCAP writer on its own: what it writes must pass the independent
// reader and the byte-level checks, whole or cut short by a killed process.
#include "detail/recorder/mcap_writer.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "independent_mcap_reader.h"

namespace tavi_lidar::detail {
namespace {

// Larger than 2^53, where doubles can no longer hold every integer. The report therefore carries
// log times as strings, and the tests compare them as strings.
constexpr uint64_t kBaseTime = 1700000000000000000ULL;

McapWriterOptions testOptions() {
  McapWriterOptions options;
  options.library = "tavi_lidar test";
  return options;
}

// A writer with one schema and one channel, as the recorder sets them up.
struct OpenWriter {
  // EXPECT rather than ASSERT, because ASSERT returns from the function, which a constructor does
  // not allow. After a failed step the test goes on, and its own checks of write() have to stop
  // it.
  explicit OpenWriter(const std::string& path) : writer(testOptions()) {
    EXPECT_TRUE(writer.open(path).ok());
    // Not protobuf: the reader hands the payloads back as they are.
    McapSchema schema{0, "test.Blob", "raw-bytes", "schema bytes"};
    EXPECT_TRUE(writer.addSchema(schema).ok());
    // The ids start as 0 and are read back from the structs after the add calls, so the order is
    // fixed: schema, then channel, then messages.
    McapChannel channel{0, schema.id, "blobs", "raw-bytes", {{"origin", "test"}, {"b", "2"}}};
    EXPECT_TRUE(writer.addChannel(channel).ok());
    channel_id = channel.id;
  }
  WriteStatus write(uint32_t sequence, const std::vector<uint8_t>& data) {
    McapMessage message;
    message.channel_id = channel_id;
    message.sequence = sequence;
    message.log_time = kBaseTime + sequence * 1000ULL;
    message.publish_time = message.log_time;
    // Only a pointer into the caller's vector. Some tests pass a temporary that dies right after
    // the call, so the writer must be done with these bytes when write() returns.
    message.data = data.data();
    message.size = data.size();
    return writer.write(message);
  }
  McapWriter writer;
  uint16_t channel_id = 0;
};

// Payloads like a point cloud (compressible) or random bytes (not).
std::vector<uint8_t> payload(size_t size, uint32_t seed, bool compressible) {
  std::vector<uint8_t> bytes(size);
  std::mt19937 engine(seed);
  for (size_t i = 0; i < size; ++i) {
    // In each group of 16 bytes the first 8 hold values 0 to 3 and the last 8 are zero, so at most
    // 16 of 128 bits carry information and zstd has much to gain. The other branch uses full
    // random bytes. The seed makes a payload repeatable.
    bytes[i] = compressible ? static_cast<uint8_t>((i % 16 < 8) ? engine() % 4 : 0)
                            : static_cast<uint8_t>(engine());
  }
  return bytes;
}

void expectClean(const nlohmann::json& report) {
  EXPECT_TRUE(report["errors"].empty()) << report["errors"].dump(1);
}

TEST(McapWriter, FilesPassTheIndependentReader) {
  TAVI_REQUIRE_MCAP_READER();
  struct Case {
    const char* name;
    uint32_t messages;
    size_t size;
    bool compressible;
    std::vector<std::string> compressions;  // of the chunks, in order
  };
  // The list of compressions also fixes the number of chunks; an empty string means a chunk stored
  // plain. With about 14 messages of 56000 bytes to a chunk, 40 messages split into 14, 14 and 12,
  // and 20 into 14 and 6. Messages of 900000 bytes each get a chunk of their own.
  const Case cases[] = {
      {"no messages", 0, 0, true, {}},
      {"one small message, stored plain", 1, 100, true, {""}},
      {"point-cloud sized messages over several chunks", 40, 56000, true, {"zstd", "zstd", "zstd"}},
      {"incompressible data stored plain", 20, 56000, false, {"", ""}},
      {"a message larger than a chunk, alone", 2, 900000, true, {"zstd", "zstd"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tavi_test::TempDir dir;
    const std::string path = dir.file("out.mcap");
    std::vector<std::vector<uint8_t>> sent;
    {
      OpenWriter w(path);
      for (uint32_t i = 0; i < c.messages; ++i) {
        sent.push_back(payload(c.size, i, c.compressible));
        ASSERT_TRUE(w.write(i, sent.back()).ok());
      }
      // Closed before the file is read: the indexed reader needs the summary at the end of the
      // file, which is there only after a successful close.
      ASSERT_TRUE(w.writer.close().ok());
    }
    const auto report = tavi_test::readMcapIndexed(path);
    expectClean(report.json);
    EXPECT_EQ(report.json["header"]["profile"], "");
    EXPECT_EQ(report.json["header"]["library"], "tavi_lidar test");
    ASSERT_EQ(report.json["schemas"].size(), 1u);
    EXPECT_EQ(report.json["schemas"][0]["id"], 1);
    EXPECT_EQ(report.json["channels"][0]["topic"], "blobs");
    EXPECT_EQ(report.json["channels"][0]["metadata"]["origin"], "test");
    // In MCAP a stored CRC of 0 means that none was computed, which a reader accepts without
    // checking anything.
    EXPECT_NE(report.json["dataSectionCrc"], 0);
    std::vector<std::string> compressions;
    for (const auto& chunk : report.json["chunks"]) {
      compressions.push_back(chunk["compression"]);
    }
    EXPECT_EQ(compressions, c.compressions);
    const auto& messages = report.json["messages"];
    // Both sizes are asserted first, since the loop indexes the two lists by message number.
    ASSERT_EQ(messages.size(), c.messages);
    ASSERT_EQ(report.points.size(), c.messages);
    for (uint32_t i = 0; i < c.messages; ++i) {
      EXPECT_EQ(messages[i]["sequence"], i);
      EXPECT_EQ(messages[i]["logTime"], std::to_string(kBaseTime + i * 1000ULL));
      EXPECT_TRUE(report.points[i].data == sent[i]) << "payload " << i;
    }
  }
}

TEST(McapWriter, AKilledWriterLeavesItsFinishedChunksReadable) {
  TAVI_REQUIRE_MCAP_READER();
  tavi_test::TempDir dir;
  const std::string path = dir.file("killed.mcap");
  constexpr uint32_t kMessages = 40;  // about 14 per chunk: two finished chunks, one open
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child may leave only through the signal or _exit. A normal return would run its copy of
  // the TempDir destructor and delete the directory the parent is about to read.
  if (child == 0) {
    OpenWriter w(path);
    for (uint32_t i = 0; i < kMessages; ++i) {
      if (!w.write(i, payload(56000, i, true)).ok()) {
        ::_exit(1);
      }
    }
    ::raise(SIGKILL);  // dies with the last chunk still open
    ::_exit(2);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // A failed write ends the child with exit code 1, not a signal, so it fails here instead of
  // passing as a short recording.
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

  const auto report = tavi_test::readMcapStream(path);
  EXPECT_TRUE(report["error"].is_null()) << report["error"];
  // Not done, yet no error: the reader ran out of bytes without meeting the end of a closed file.
  // At about 14 messages per chunk some 28 of the 40 are expected, numbered from 0 without a gap.
  EXPECT_FALSE(report["done"]);
  const auto& sequences = report["sequences"];
  ASSERT_GT(sequences.size(), 0u);
  EXPECT_LT(sequences.size(), kMessages);
  for (size_t i = 0; i < sequences.size(); ++i) {
    EXPECT_EQ(sequences[i], i);
  }
}

TEST(McapWriter, ChunksCloseByAgeWhateverTheirSize) {
  TAVI_REQUIRE_MCAP_READER();
  tavi_test::TempDir dir;
  const std::string path = dir.file("aged.mcap");
  McapWriterOptions options = testOptions();
  options.chunk_max_age = std::chrono::milliseconds(500);
  McapWriter writer(options);
  ASSERT_TRUE(writer.open(path).ok());
  McapSchema schema{0, "test.Blob", "raw-bytes", "schema bytes"};
  ASSERT_TRUE(writer.addSchema(schema).ok());
  McapChannel channel{0, schema.id, "blobs", "raw-bytes", {}};
  ASSERT_TRUE(writer.addChannel(channel).ok());
  EXPECT_FALSE(writer.chunkDeadline().has_value());  // no chunk open

  // 100 bytes are far below the size at which a chunk closes, so only age can close this one.
  const auto small = payload(100, 1, true);
  McapMessage message;
  message.channel_id = channel.id;
  message.data = small.data();
  message.size = small.size();
  // Taken before the write, so the lower bound on the deadline holds however slowly the test runs.
  const auto before = McapWriter::Clock::now();
  ASSERT_TRUE(writer.write(message).ok());
  const auto deadline = writer.chunkDeadline();
  ASSERT_TRUE(deadline.has_value());
  EXPECT_GE(*deadline, before + options.chunk_max_age);
  // The time is passed in, so the test needs no sleep: 1 ms before the deadline the chunk stays
  // open, and exactly at the deadline it counts as due.
  ASSERT_TRUE(writer.closeChunkIfDue(*deadline - std::chrono::milliseconds(1)).ok());
  EXPECT_TRUE(tavi_test::readMcapStream(path)["sequences"].empty());  // still open
  ASSERT_TRUE(writer.closeChunkIfDue(*deadline).ok());
  EXPECT_FALSE(writer.chunkDeadline().has_value());
  // On disk while the writer is still open.
  const auto report = tavi_test::readMcapStream(path);
  EXPECT_TRUE(report["error"].is_null()) << report["error"];
  EXPECT_EQ(report["sequences"].size(), 1u);
  ASSERT_TRUE(writer.close().ok());
  const auto whole = tavi_test::readMcapIndexed(path);
  expectClean(whole.json);
  // Still one chunk: close() must not add an empty one when none is open.
  EXPECT_EQ(whole.json["chunks"].size(), 1u);
}

TEST(McapWriter, ReportsFailedOpensAndWrites) {
  {
    McapWriter writer(testOptions());
    const WriteStatus status = writer.open("/nonexistent-dir/out.mcap");
    EXPECT_FALSE(status.ok());
    EXPECT_EQ(status.message(), "No such file or directory");
    EXPECT_FALSE(writer.isOpen());
  }
  {
    // Bytes reach the device when the first chunk is written out.
    OpenWriter w("/dev/full");
    WriteStatus status;
    // 40 messages are well over one chunk, so the write-out is sure to be reached; the loop stops
    // at the first failure and keeps its status.
    for (uint32_t i = 0; i < 40 && status.ok(); ++i) {
      status = w.write(i, payload(56000, i, true));
    }
    EXPECT_FALSE(status.ok());
    EXPECT_EQ(status.message(), "No space left on device");
    // The failure sticks: nothing later claims success.
    EXPECT_FALSE(w.write(99, payload(100, 0, true)).ok());
    // close() has to fail too, or a caller that checks only the close would take the recording for
    // complete.
    EXPECT_FALSE(w.writer.close().ok());
  }
}

}  // namespace
}  // namespace tavi_lidar::detail
