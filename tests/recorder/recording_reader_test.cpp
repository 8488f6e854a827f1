// The public recording reader: every valid shape the independent writer
// makes, recordings cut short anywhere, files it refuses and why, and the
// recovery of a cut recording into a file the independent reader accepts.

#include <gtest/gtest.h>
#include <tavi_lidar/point_cloud_message.h>
#include <tavi_lidar/recording_reader.h>
#include <tavi_lidar/recording_recovery.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "detail/recorder/mcap_writer.h"
#include "detail/recorder/point_cloud_conversion.h"
#include "independent_mcap_reader.h"
#include "support/log_capture.h"
#include "support/mcap_bytes.h"

namespace {

using tavi_lidar::RecordedPointCloud;
using tavi_lidar::RecordingError;
using tavi_lidar::RecordingErrorKind;
using tavi_lidar::RecordingReader;
using tavi_test::McapBytes;

std::vector<uint8_t> readBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<RecordedPointCloud> readAll(RecordingReader& reader) {
  std::vector<RecordedPointCloud> clouds;
  RecordedPointCloud cloud;
  while (reader.next(cloud)) {
    clouds.push_back(cloud);
  }
  return clouds;
}

const tavi_lidar::RecordingChannel* channelOn(const RecordingReader& reader,
                                              const std::string& topic) {
  for (const auto& c : reader.channels()) {
    if (c.topic == topic) {
      return &c;
    }
  }
  return nullptr;
}

TEST(RecordingReaderVariants, ReadsEveryShapeTheIndependentWriterMakes) {
  TAVI_REQUIRE_MCAP_READER();
  tavi_test::TempDir dir;
  const nlohmann::json manifest = tavi_test::writeMcapVariants(dir.file(""));
  ASSERT_GE(manifest.size(), 10U);
  for (const auto& variant : manifest) {
    SCOPED_TRACE(variant["name"].get<std::string>());
    const std::string file = variant["file"];
    RecordingReader reader(file);
    EXPECT_TRUE(reader.finished());
    EXPECT_FALSE(reader.tailLost());

    const auto topics = variant["topics"].get<std::vector<std::string>>();
    for (const auto& topic : topics) {
      const auto* channel = channelOn(reader, topic);
      ASSERT_NE(channel, nullptr) << topic;
      EXPECT_TRUE(channel->is_point_cloud) << topic;
      EXPECT_EQ(channel->schema_name, "foxglove.PointCloud");
      if (variant["statistics"].get<bool>()) {
        ASSERT_TRUE(channel->message_count.has_value()) << topic;
        EXPECT_EQ(*channel->message_count, variant["expected"][topic].size()) << topic;
      }
    }
    if (variant["notes"].get<bool>()) {
      const auto* notes = channelOn(reader, "notes");
      ASSERT_NE(notes, nullptr);
      EXPECT_FALSE(notes->is_point_cloud);
      EXPECT_EQ(notes->schema_name, "demo.Note");
      EXPECT_EQ(notes->message_encoding, "json");
    } else {
      // The records file: a channel without schema, and the schema with
      // the reserved id 0 ignored.
      const auto* raw = channelOn(reader, "raw");
      ASSERT_NE(raw, nullptr);
      EXPECT_TRUE(raw->schema_name.empty());
      EXPECT_FALSE(raw->is_point_cloud);
    }

    // The default is the first point-cloud channel.
    {
      RecordingReader first(file);
      RecordedPointCloud cloud;
      ASSERT_TRUE(first.next(cloud));
      ASSERT_NE(first.selectedChannel(), nullptr);
      EXPECT_EQ(first.selectedChannel()->topic, topics.front());
    }
    for (const auto& topic : topics) {
      EXPECT_EQ(reader.selectPointCloudChannel(topic).topic, topic);
      const std::vector<RecordedPointCloud> clouds = readAll(reader);
      const auto& expected = variant["expected"][topic];
      ASSERT_EQ(clouds.size(), expected.size()) << topic;
      for (size_t m = 0; m < clouds.size(); ++m) {
        const auto& e = expected[m];
        EXPECT_EQ(clouds[m].sequence, e["sequence"].get<uint32_t>()) << topic << " " << m;
        EXPECT_EQ(std::to_string(clouds[m].log_time_ns), e["logTime"].get<std::string>());
        EXPECT_EQ(std::to_string(clouds[m].publish_time_ns), e["publishTime"].get<std::string>());
        const auto& points = e["points"];
        ASSERT_EQ(clouds[m].points.size(), points.size()) << topic << " " << m;
        for (size_t i = 0; i < points.size(); ++i) {
          const auto& p = clouds[m].points[i];
          EXPECT_EQ(p.x, points[i][0].get<float>());
          EXPECT_EQ(p.y, points[i][1].get<float>());
          EXPECT_EQ(p.z, points[i][2].get<float>());
          EXPECT_EQ(p.intensity, points[i][3].get<float>());
        }
      }
    }
  }
}

// Files that cannot be read, each with the kind of failure and the words
// that say it.
TEST(RecordingReaderRefuses, EachWithItsKindAndAClearMessage) {
  tavi_test::TempDir dir;
  const std::string cloud_schema = tavi_lidar::pointCloudSchemaData();
  auto file = [&](const std::string& name, const std::vector<uint8_t>& chunk_or_records,
                  bool finished = true) {
    McapBytes::Bytes b = McapBytes::start();
    McapBytes::append(b, McapBytes::schema(1, "foxglove.PointCloud", "protobuf", cloud_schema));
    McapBytes::append(b, McapBytes::channel(1, 1, "pointcloud", "protobuf"));
    McapBytes::append(b, chunk_or_records);
    if (finished) {
      McapBytes::finish(b);
    }
    return McapBytes::save(dir.file(name), b);
  };
  const McapBytes::Bytes records = McapBytes::message(1, 7, 100, "");
  const McapBytes::Bytes note_only = [&] {
    McapBytes::Bytes b = McapBytes::start();
    McapBytes::append(b, McapBytes::schema(1, "demo.Note", "jsonschema", "{}"));
    McapBytes::append(b, McapBytes::channel(1, 1, "notes", "json"));
    McapBytes::append(b, McapBytes::message(1, 1, 1, "{}"));
    McapBytes::finish(b);
    return b;
  }();
  McapBytes::Bytes lz4_garbage = McapBytes::chunk(records, "lz4");

  struct Case {
    std::string name;
    std::string path;
    RecordingErrorKind kind;
    std::string words;
    std::string topic = "";
  };
  const std::vector<Case> cases = {
      {"unknown compression", file("bz2.mcap", McapBytes::chunk(records, "bz2")),
       RecordingErrorKind::UNSUPPORTED, "unsupported feature: chunk compression \"bz2\""},
      {"chunk past the size limit", file("huge.mcap", McapBytes::chunk(records, "", 3, 1ULL << 35)),
       RecordingErrorKind::UNSUPPORTED, "larger than the limit of 16384 MiB"},
      {"zstd chunk claiming more than it holds",
       file("short.mcap", McapBytes::chunk(records, "zstd", 3, 4096)), RecordingErrorKind::DAMAGED,
       "is damaged: a zstd chunk holds less than its stated size"},
      {"lz4 chunk that is no lz4 frame", file("lz4.mcap", lz4_garbage), RecordingErrorKind::DAMAGED,
       "is damaged: an lz4 chunk does not decompress"},
      {"text", McapBytes::save(dir.file("text.mcap"), {'h', 'i', '\n'}),
       RecordingErrorKind::NOT_MCAP, "is not an MCAP file"},
      {"directory", dir.file(""), RecordingErrorKind::NOT_REGULAR_FILE,
       "is not a regular file (a directory)"},
      {"device", "/dev/zero", RecordingErrorKind::NOT_REGULAR_FILE,
       "is not a regular file (a character device)"},
      {"no point cloud", McapBytes::save(dir.file("notes.mcap"), note_only),
       RecordingErrorKind::NO_SUCH_CHANNEL, "holds no point-cloud channel"},
      {"topic not there", file("topic.mcap", records), RecordingErrorKind::NO_SUCH_CHANNEL,
       "no point-cloud channel on topic \"lidar\" (its point-cloud topics: \"pointcloud\")",
       "lidar"},
  };
  for (const Case& c : cases) {
    try {
      RecordingReader reader(c.path);
      if (!c.topic.empty()) {
        reader.selectPointCloudChannel(c.topic);
      }
      readAll(reader);
      ADD_FAILURE() << c.name << ": read";
    } catch (const RecordingError& e) {
      EXPECT_EQ(e.kind(), c.kind) << c.name << ": " << e.what();
      EXPECT_NE(std::string(e.what()).find(c.words), std::string::npos)
          << c.name << ": " << e.what();
      EXPECT_NE(std::string(e.what()).find(c.path), std::string::npos) << e.what();
    }
  }
}

// A recording like the recorder's, in small chunks, and where its records
// lie.
struct Recording {
  std::vector<uint8_t> bytes;
  size_t header_end = 0;
  std::set<size_t> boundaries;  // offsets where a top-level record starts or ends
  size_t data_end = 0;          // after the DataEnd record
  // (end offset of each chunk, messages in it), in file order.
  std::vector<std::pair<size_t, size_t>> chunks;
  size_t messages = 0;
};

Recording makeRecording(const std::string& path) {
  tavi_lidar::detail::McapWriterOptions options;
  options.library = "test";
  options.chunk_size = 6000;
  tavi_lidar::detail::McapWriter writer(options);
  EXPECT_TRUE(writer.open(path).ok());
  tavi_lidar::detail::McapSchema schema{0, "foxglove.PointCloud", "protobuf",
                                        tavi_lidar::pointCloudSchemaData()};
  EXPECT_TRUE(writer.addSchema(schema).ok());
  tavi_lidar::detail::McapChannel channel{0, schema.id, "pointcloud", "protobuf", {}};
  EXPECT_TRUE(writer.addChannel(channel).ok());
  Recording r;
  for (uint32_t i = 0; i < 60; ++i) {
    std::vector<tavi_lidar::detail::PointXYZI> points(1 + i % 50);
    for (size_t p = 0; p < points.size(); ++p) {
      points[p] = {static_cast<float>(i), static_cast<float>(p), 0.0F, 1.0F};
    }
    const std::string data =
        tavi_lidar::detail::serializePointCloud(points, 1000 + static_cast<int64_t>(i));
    EXPECT_TRUE(writer.write({channel.id, i, 1000U + i, 1000U + i, data.data(), data.size()}).ok());
  }
  EXPECT_TRUE(writer.close().ok());
  r.bytes = readBytes(path);
  r.messages = 60;
  // Top-level records: opcode (1), length (8), content.
  size_t at = 8;
  r.boundaries.insert(at);
  while (at + 9 <= r.bytes.size() - 8) {
    const uint8_t opcode = r.bytes[at];
    uint64_t length = 0;
    for (size_t i = 0; i < 8; ++i) {
      length |= static_cast<uint64_t>(r.bytes[at + 1 + i]) << (8 * i);
    }
    const size_t end = at + 9 + static_cast<size_t>(length);
    if (opcode == 0x01) {
      r.header_end = end;
    }
    if (opcode == 0x0F) {
      r.data_end = end;
    }
    if (opcode == 0x06) {
      r.chunks.push_back({end, 0});
    }
    if (opcode == 0x07) {  // message index: channel (2), entries byte length (4), 16 per message
      uint32_t entries = 0;
      for (size_t i = 0; i < 4; ++i) {
        entries |= static_cast<uint32_t>(r.bytes[at + 9 + 2 + i]) << (8 * i);
      }
      r.chunks.back().second += entries / 16;
    }
    r.boundaries.insert(end);
    at = end;
  }
  return r;
}

TEST(RecordingReaderUnfinished, CutAnywhereDeliversEveryFinishedChunkWithOneWarning) {
  tavi_test::TempDir dir;
  const Recording full = makeRecording(dir.file("full.mcap"));
  ASSERT_GE(full.chunks.size(), 4U);
  std::vector<size_t> cuts = {full.header_end, full.header_end + 3};
  for (const auto& [end, count] : full.chunks) {
    cuts.push_back(end);        // right after a chunk, before its index
    cuts.push_back(end - 1);    // the last byte of the chunk missing
    cuts.push_back(end - 700);  // mid-chunk
    cuts.push_back(end + 4);    // inside its message index
  }
  for (size_t cut = full.header_end; cut < full.bytes.size(); cut += 2311) {
    cuts.push_back(cut);
  }
  for (const size_t cut : cuts) {
    SCOPED_TRACE("cut at " + std::to_string(cut) + " of " + std::to_string(full.bytes.size()));
    const std::string path = McapBytes::save(
        dir.file("cut.mcap"),
        std::vector<uint8_t>(full.bytes.begin(), full.bytes.begin() + static_cast<long>(cut)));
    size_t expected = 0;
    for (const auto& [end, count] : full.chunks) {
      expected += end <= cut ? count : 0;
    }
    tavi_test::LogCapture log;
    RecordingReader reader(path);
    EXPECT_FALSE(reader.finished());
    EXPECT_EQ(reader.recoveredMessages(), expected);
    // What follows DataEnd (the summary) holds no messages: cut there, nothing is lost.
    EXPECT_EQ(reader.tailLost(), cut < full.data_end && full.boundaries.count(cut) == 0);
    // Cut before its channel record, a file has no point-cloud channel yet.
    const bool has_channel = std::any_of(reader.channels().begin(), reader.channels().end(),
                                         [](const auto& c) { return c.is_point_cloud; });
    EXPECT_TRUE(has_channel || expected == 0);
    const std::vector<RecordedPointCloud> clouds =
        has_channel ? readAll(reader) : std::vector<RecordedPointCloud>{};
    ASSERT_EQ(clouds.size(), expected);
    for (size_t i = 0; i < clouds.size(); ++i) {
      EXPECT_EQ(clouds[i].sequence, i);
      EXPECT_EQ(clouds[i].points.size(), 1 + i % 50);
    }
    const std::string warning = "recording " + path +
                                " was not finished: " + std::to_string(expected) +
                                " messages recovered from its finished chunks" +
                                (reader.tailLost() ? ", the unfinished rest is not read" : "");
    EXPECT_EQ(log.count(spdlog::level::warn, warning), 1U);
    EXPECT_EQ(log.lines().size(), 1U);
  }
  // Whole, it is finished and says nothing.
  tavi_test::LogCapture log;
  RecordingReader reader(dir.file("full.mcap"));
  EXPECT_TRUE(reader.finished());
  EXPECT_EQ(readAll(reader).size(), full.messages);
  EXPECT_TRUE(log.lines().empty());
}

TEST(RecordingRecovery, WritesAFileTheIndependentReaderAcceptsWhole) {
  TAVI_REQUIRE_MCAP_READER();
  tavi_test::TempDir dir;
  const Recording full = makeRecording(dir.file("full.mcap"));
  const size_t mid_chunk = full.chunks[2].first - 500;
  const size_t at_boundary = full.chunks[2].first;
  struct Case {
    std::string name;
    size_t cut;
    size_t messages;
    bool tail_lost;
    bool finished;
  };
  const size_t first_three = full.chunks[0].second + full.chunks[1].second + full.chunks[2].second;
  const std::vector<Case> cases = {
      {"mid-chunk", mid_chunk, first_three - full.chunks[2].second, true, false},
      {"at a chunk's end", at_boundary, first_three, false, false},
      {"complete", full.bytes.size(), full.messages, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string in = McapBytes::save(
        dir.file("in.mcap"),
        std::vector<uint8_t>(full.bytes.begin(), full.bytes.begin() + static_cast<long>(c.cut)));
    const std::string out = dir.file("out.mcap");
    const tavi_lidar::RecordingRecovery result = tavi_lidar::recoverRecording(in, out);
    EXPECT_EQ(result.messages, c.messages);
    EXPECT_EQ(result.tail_lost, c.tail_lost);
    EXPECT_EQ(result.input_finished, c.finished);

    const tavi_test::IndexedReport report = tavi_test::readMcapIndexed(out);
    EXPECT_TRUE(report.json["errors"].empty()) << report.json["errors"].dump();
    ASSERT_EQ(report.points.size(), c.messages);
    for (size_t i = 0; i < c.messages; ++i) {
      EXPECT_EQ(report.points[i].sequence, i);
      EXPECT_EQ(report.points[i].data.size(), 16 * (1 + i % 50));
    }
    RecordingReader reader(out);
    EXPECT_TRUE(reader.finished());
    EXPECT_EQ(readAll(reader).size(), c.messages);
  }
}

}  // namespace
