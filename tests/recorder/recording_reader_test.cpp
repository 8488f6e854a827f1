// The public recording reader: every valid shape the independent writer
// makes, recordings cut short anywhere, files it refuses and why, and the
// recovery of a cut recording into a file the independent reader accepts.

#include <gtest/gtest.h>
#include <tavi_lidar/point_cloud_message.h>
#include <tavi_lidar/recording_reader.h>
#include <tavi_lidar/recording_recovery.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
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

// A file that cannot be opened gives an empty vector, not an error: the stream buffer is at its
// end from the start. The braces pick the vector's iterator-pair constructor, since the iterators
// are not bytes.
std::vector<uint8_t> readBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Reads from wherever the reader stands until next() returns false, so a second call without a new
// selection has nothing left to deliver. One cloud object is filled again and again; push_back
// copies it, which keeps the collected clouds independent of the next read.
std::vector<RecordedPointCloud> readAll(RecordingReader& reader) {
  std::vector<RecordedPointCloud> clouds;
  RecordedPointCloud cloud;
  while (reader.next(cloud)) {
    clouds.push_back(cloud);
  }
  return clouds;
}

// Uses up the reader like readAll. Tests that ask for skipped() call this first, so that the
// chunks have been gone through by then.
std::vector<uint32_t> sequencesOf(RecordingReader& reader) {
  std::vector<uint32_t> sequences;
  for (const RecordedPointCloud& cloud : readAll(reader)) {
    sequences.push_back(cloud.sequence);
  }
  return sequences;
}

// The pointer leads into the reader's own channel list, so it must not outlive the reader. It is
// null when no channel has the topic, which callers assert before they look inside; with several
// channels on one topic, the first wins.
const tavi_lidar::RecordingChannel* channelOn(const RecordingReader& reader,
                                              const std::string& topic) {
  for (const auto& c : reader.channels()) {
    if (c.topic == topic) {
      return &c;
    }
  }
  return nullptr;
}

// The manifest written along with the files is the yardstick: for each variant it names the topics
// and lists the clouds expected on each. One reader per file is then asked for every topic in
// turn, so the test also covers changing the selection after a read has run to its end.
TEST(RecordingReaderVariants, ReadsEveryShapeTheIndependentWriterMakes) {
  TAVI_REQUIRE_MCAP_READER();
  tavi_test::TempDir dir;
  const nlohmann::json manifest = tavi_test::writeMcapVariants(dir.file(""));
  // An empty or shortened manifest would let the loop below pass without checking anything.
  ASSERT_GE(manifest.size(), 10U);
  for (const auto& variant : manifest) {
    SCOPED_TRACE(variant["name"].get<std::string>());
    const std::string file = variant["file"];
    RecordingReader reader(file);
    // Both answers must be there from opening alone; no message has been read yet.
    EXPECT_TRUE(reader.finished());
    EXPECT_FALSE(reader.tailLost());

    const auto topics = variant["topics"].get<std::vector<std::string>>();
    for (const auto& topic : topics) {
      const auto* channel = channelOn(reader, topic);
      ASSERT_NE(channel, nullptr) << topic;
      EXPECT_TRUE(channel->is_point_cloud) << topic;
      EXPECT_EQ(channel->schema_name, "foxglove.PointCloud");
      // The count is optional because it comes from the file's statistics. Only variants written
      // with them can be held to a number, which must equal the count of expected clouds on that
      // topic.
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
      // A separate reader, on which no channel is ever selected: the first next() has to make the
      // choice itself, and selectedChannel() is asked only after that.
      RecordingReader first(file);
      RecordedPointCloud cloud;
      ASSERT_TRUE(first.next(cloud));
      ASSERT_NE(first.selectedChannel(), nullptr);
      EXPECT_EQ(first.selectedChannel()->topic, topics.front());
    }
    // Each selection has to start again at the beginning of the file. The reader has already run
    // to the end for the previous topic, and without a rewind the next topic would come back
    // empty.
    for (const auto& topic : topics) {
      EXPECT_EQ(reader.selectPointCloudChannel(topic).topic, topic);
      const std::vector<RecordedPointCloud> clouds = readAll(reader);
      const auto& expected = variant["expected"][topic];
      ASSERT_EQ(clouds.size(), expected.size()) << topic;
      for (size_t m = 0; m < clouds.size(); ++m) {
        const auto& e = expected[m];
        EXPECT_EQ(clouds[m].sequence, e["sequence"].get<uint32_t>()) << topic << " " << m;
        // The manifest carries times as decimal text, so the number is turned into text for the
        // comparison. A JSON number held as a double is exact only up to 2^53, about 9.0e15, while
        // present-day nanosecond times are near 1.7e18.
        EXPECT_EQ(std::to_string(clouds[m].log_time_ns), e["logTime"].get<std::string>());
        EXPECT_EQ(std::to_string(clouds[m].publish_time_ns), e["publishTime"].get<std::string>());
        const auto& points = e["points"];
        ASSERT_EQ(clouds[m].points.size(), points.size()) << topic << " " << m;
        for (size_t i = 0; i < points.size(); ++i) {
          const auto& p = clouds[m].points[i];
          // Compared without tolerance: coordinates are stored as floats and must pass through the
          // file unchanged, so one differing bit in a value is a failure.
          EXPECT_EQ(p.x, points[i][0].get<float>());
          EXPECT_EQ(p.y, points[i][1].get<float>());
          EXPECT_EQ(p.z, points[i][2].get<float>());
          EXPECT_EQ(p.intensity, points[i][3].get<float>());
        }
      }
    }
  }
}

// Two lower-case digits per byte, high half first: 0x5A gives "5a". The manifest's hex text has
// the same form, so the results can be compared as strings. With size 0 the data pointer is not
// touched.
std::string hexOf(const uint8_t* data, size_t size) {
  static const char* const kDigits = "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * size);
  for (size_t i = 0; i < size; ++i) {
    hex += kDigits[data[i] >> 4];
    hex += kDigits[data[i] & 0xF];
  }
  return hex;
}

// The cast to unsigned bytes matters: where char is signed, 0xFF would be -1, and shifting that
// right would index in front of the digit table.
std::string hexOf(const std::string& bytes) {
  return hexOf(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

// The raw layer on every shape the independent writer makes: the channels
// with their schemas and metadata, every message's bytes and times (of
// every channel, and of a chosen pair) in log-time order (one file is
// written channel after channel, so its chunks overlap in time), the
// metadata and the attachments, exactly as written.
TEST(RecordingReaderRawLayer, ReadsEveryShapeTheIndependentWriterMakesExactly) {
  TAVI_REQUIRE_MCAP_READER();
  tavi_test::TempDir dir;
  const nlohmann::json manifest = tavi_test::writeMcapVariants(dir.file(""));
  for (const auto& variant : manifest) {
    SCOPED_TRACE(variant["name"].get<std::string>());
    const nlohmann::json& raw = variant["raw"];
    RecordingReader reader(variant["file"].get<std::string>());

    // Channel id to topic, filled from the reader's channels. The manifest identifies messages by
    // topic while the reader hands out ids, so readMessages translates through this map; it must
    // be complete before that lambda is called.
    std::map<uint16_t, std::string> topics;
    ASSERT_EQ(reader.channels().size(), raw["channels"].size());
    for (const auto& expected : raw["channels"]) {
      const auto* channel = channelOn(reader, expected["topic"]);
      ASSERT_NE(channel, nullptr) << expected["topic"];
      topics[channel->id] = channel->topic;
      EXPECT_EQ(channel->message_encoding, expected["messageEncoding"]);
      EXPECT_EQ(channel->schema_name, expected["schema"]);
      // Id 0 stands for "no schema", so it has to appear exactly when the manifest gives the
      // channel an empty schema name.
      EXPECT_EQ(channel->schema_id == 0, expected["schema"].get<std::string>().empty());
      EXPECT_EQ(channel->metadata,
                (expected["metadata"].get<std::map<std::string, std::string>>()));
    }
    ASSERT_EQ(reader.schemas().size(), raw["schemas"].size());
    for (const auto& expected : raw["schemas"]) {
      // Looked up by name, since the order of the schemas is not part of what is promised here;
      // the size check above rules out extra ones.
      const auto schema = std::find_if(reader.schemas().begin(), reader.schemas().end(),
                                       [&](const auto& s) { return s.name == expected["name"]; });
      ASSERT_NE(schema, reader.schemas().end()) << expected["name"];
      EXPECT_EQ(schema->encoding, expected["encoding"]);
      EXPECT_EQ(hexOf(schema->data), expected["data"]);
    }

    // Builds objects of the same shape as the manifest's messages, so whole lists can be compared
    // with one ==. The payload is turned into text before the next nextMessage() call, so nothing
    // kept here depends on how long message.data stays valid.
    auto readMessages = [&] {
      std::vector<nlohmann::json> got;
      tavi_lidar::RecordedMessage message;
      while (reader.nextMessage(message)) {
        got.push_back({{"topic", topics[message.channel_id]},
                       {"sequence", message.sequence},
                       {"logTime", std::to_string(message.log_time_ns)},
                       {"publishTime", std::to_string(message.publish_time_ns)},
                       {"data", hexOf(message.data, message.size)}});
      }
      return got;
    };
    // In log-time order; messages of one time in file order (the writer's).
    auto all = raw["messages"].get<std::vector<nlohmann::json>>();
    // The times are compared as numbers, because as text "9" would sort after "10". The sort must
    // be stable: messages with equal log times have to keep the order in which the writer listed
    // them.
    std::stable_sort(all.begin(), all.end(), [](const nlohmann::json& a, const nlohmann::json& b) {
      return std::stoull(a["logTime"].get<std::string>()) <
             std::stoull(b["logTime"].get<std::string>());
    });
    // Without an argument every channel is chosen, those without a point cloud included.
    reader.selectChannels();
    EXPECT_EQ(readMessages(), all);
    // Two channels of several: the point-cloud channel listed last and the notes.
    const std::string cloud_topic = variant["topics"].back();
    // Ids of the chosen topics. The variant has either "notes" or "raw" beside its clouds, so
    // testing for both names lets the same code serve every file.
    std::vector<uint16_t> chosen;
    for (const auto& [id, topic] : topics) {
      if (topic == cloud_topic || topic == "notes" || topic == "raw") {
        chosen.push_back(id);
      }
    }
    std::vector<nlohmann::json> subset;
    // copy_if keeps the order of `all`, so the subset is still sorted by log time and needs no
    // second sort. The condition must name the same topics as the loop that fills `chosen`.
    std::copy_if(all.begin(), all.end(), std::back_inserter(subset), [&](const auto& m) {
      return m["topic"] == cloud_topic || m["topic"] == "notes" || m["topic"] == "raw";
    });
    // Selecting again after the full read must rewind, just as it does for point-cloud channels.
    reader.selectChannels(chosen);
    EXPECT_EQ(readMessages(), subset);

    const std::vector<tavi_lidar::RecordingMetadata> metadata = reader.metadata();
    ASSERT_EQ(metadata.size(), raw["metadata"].size());
    // Compared index by index: metadata records, and the attachments below, must come back in the
    // manifest's order, not merely as the same set.
    for (size_t i = 0; i < metadata.size(); ++i) {
      EXPECT_EQ(metadata[i].name, raw["metadata"][i]["name"]);
      EXPECT_EQ(metadata[i].entries,
                (raw["metadata"][i]["entries"].get<std::map<std::string, std::string>>()));
    }
    const std::vector<tavi_lidar::RecordingAttachmentInfo> attachments = reader.attachments();
    ASSERT_EQ(attachments.size(), raw["attachments"].size());
    for (size_t i = 0; i < attachments.size(); ++i) {
      const auto& expected = raw["attachments"][i];
      EXPECT_EQ(attachments[i].name, expected["name"]);
      EXPECT_EQ(attachments[i].media_type, expected["mediaType"]);
      EXPECT_EQ(std::to_string(attachments[i].log_time_ns), expected["logTime"]);
      EXPECT_EQ(std::to_string(attachments[i].create_time_ns), expected["createTime"]);
      // The listing holds only the description; the bytes are fetched separately with it as the
      // key. The size it states has to agree with what is actually read.
      const std::vector<uint8_t> data = reader.readAttachment(attachments[i]);
      EXPECT_EQ(attachments[i].size, data.size());
      EXPECT_EQ(hexOf(data.data(), data.size()), expected["data"]);
    }

    // recover carries the metadata and attachments over, indexed: the
    // independent reader finds them through the output's summary.
    const tavi_lidar::RecordingRecovery recovery =
        tavi_lidar::recoverRecording(variant["file"].get<std::string>(), dir.file("out.mcap"));
    // Recovery counts the messages of all channels, the notes included, not just the clouds.
    EXPECT_EQ(recovery.messages, all.size());
    EXPECT_EQ(recovery.metadata_not_kept, 0U);
    EXPECT_EQ(recovery.attachments_not_kept, 0U);
    EXPECT_FALSE(recovery.lostSomething());
    const tavi_test::IndexedReport out = tavi_test::readMcapIndexed(dir.file("out.mcap"));
    // (The checker holds every file to a Recorder's shape; a channel
    // without schema is not one, and its messages are not decoded.)
    if (variant["notes"].get<bool>()) {
      EXPECT_TRUE(out.json["errors"].empty()) << out.json["errors"].dump();
    }
    EXPECT_EQ(out.json["metadata"], raw["metadata"]);
    EXPECT_EQ(out.json["attachments"], raw["attachments"]);
  }
  // An id the file lacks is refused, naming it.
  RecordingReader reader(manifest[0]["file"].get<std::string>());
  // EXPECT_THROW would check only the type. Catching by hand allows the kind and the text to be
  // checked too, and ADD_FAILURE marks the run in which nothing was thrown. The same pattern
  // returns in the tests below.
  try {
    reader.selectChannels({999});
    ADD_FAILURE() << "selected";
  } catch (const RecordingError& e) {
    EXPECT_EQ(e.kind(), RecordingErrorKind::NO_SUCH_CHANNEL);
    EXPECT_NE(std::string(e.what()).find("no channel with id 999"), std::string::npos);
  }
}

// Files that cannot be read, each with the kind of failure and the words
// that say it.
TEST(RecordingReaderRefuses, EachWithItsKindAndAClearMessage) {
  tavi_test::TempDir dir;
  const std::string cloud_schema = tavi_lidar::pointCloudSchemaData();
  // Wraps the given bytes in an otherwise ordinary file, with a point-cloud schema and its channel
  // in front, so that a refusal can only be due to those bytes. The result is the saved path,
  // which the cases also look for in the error text.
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
  // A well-formed file whose single channel is not a point cloud: opening it works, and the
  // refusal has to come from the search for a channel to read.
  const McapBytes::Bytes note_only = [&] {
    McapBytes::Bytes b = McapBytes::start();
    McapBytes::append(b, McapBytes::schema(1, "demo.Note", "jsonschema", "{}"));
    McapBytes::append(b, McapBytes::channel(1, 1, "notes", "json"));
    McapBytes::append(b, McapBytes::message(1, 1, 1, "{}"));
    McapBytes::finish(b);
    return b;
  }();
  // One refusal: the file, the kind of error, and a part of its text. The topic is filled in only
  // where the refusal depends on selecting one.
  struct Case {
    std::string name;
    std::string path;
    RecordingErrorKind kind;
    std::string words;
    std::string topic = "";
  };
  // The size claimed for huge.mcap is 1 << 35 bytes, that is 32768 MiB, twice the 16384 MiB limit
  // its message names. Only the claim is large, so the refusal must come from the stated size and
  // not from running out of memory.
  const std::vector<Case> cases = {
      {"unknown compression", file("bz2.mcap", McapBytes::chunk(records, "bz2")),
       RecordingErrorKind::UNSUPPORTED, "unsupported feature: chunk compression \"bz2\""},
      {"chunk past the size limit", file("huge.mcap", McapBytes::chunk(records, "", 3, 1ULL << 35)),
       RecordingErrorKind::UNSUPPORTED, "larger than the limit of 16384 MiB"},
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
      // Opening, selecting and reading share one try block, because the cases fail at different
      // stages and the test does not fix which one; it fixes only the kind and the words.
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
      // Every message must also name the path, so that someone working with several recordings can
      // tell which one was refused.
      EXPECT_NE(std::string(e.what()).find(c.path), std::string::npos) << e.what();
    }
  }
}

// A compression the reader lacks, in a file whose summary names the chunks
// that use it: the channels whose messages are there say so at opening, and
// choosing one is refused before a message is read; the other channels read.
TEST(RecordingReaderRefuses, AnUnsupportedCompressionPerChannelAtOpening) {
  tavi_test::TempDir dir;
  McapBytes::Bytes good_records;
  McapBytes::Bytes odd_records;
  // The two channels get separate sequence ranges, 0 to 2 and 10 to 12, so a message delivered
  // from the wrong channel shows up in the comparison.
  for (uint32_t i = 0; i < 3; ++i) {
    McapBytes::append(good_records, McapBytes::message(1, i, i, ""));
    McapBytes::append(odd_records, McapBytes::message(2, 10 + i, i, ""));
  }
  McapBytes::Bytes b = McapBytes::start();
  McapBytes::Bytes summary;
  const McapBytes::Bytes schema =
      McapBytes::schema(1, "foxglove.PointCloud", "protobuf", tavi_lidar::pointCloudSchemaData());
  const McapBytes::Bytes good = McapBytes::channel(1, 1, "good", "protobuf");
  const McapBytes::Bytes odd = McapBytes::channel(2, 1, "odd", "protobuf");
  // The same three records go into the data section and into the summary, where the reader can
  // learn of both channels without opening a chunk.
  for (const auto* record : {&schema, &good, &odd}) {
    McapBytes::append(b, *record);
    McapBytes::append(summary, *record);
  }
  const McapBytes::Bytes good_chunk = McapBytes::chunk(good_records, "zstd");
  const McapBytes::Bytes odd_chunk = McapBytes::chunk(odd_records, "bz2");
  // The offset is taken before the chunk is appended, because the chunk index must point at the
  // first byte of the chunk record. odd_at serves again at the end, as the expected start of the
  // skipped range.
  const uint64_t good_at = b.size();
  McapBytes::append(b, good_chunk);
  const uint64_t odd_at = b.size();
  McapBytes::append(b, odd_chunk);
  // Each index entry names the channels in its chunk and the compression used. That link is what
  // allows "odd" to be marked as unreadable at opening while "good" is not.
  McapBytes::append(summary, McapBytes::chunkIndex(good_at, good_chunk, {1}, "zstd"));
  McapBytes::append(summary, McapBytes::chunkIndex(odd_at, odd_chunk, {2}, "bz2"));
  McapBytes::finishWithSummary(b, summary);
  const std::string path = McapBytes::save(dir.file("bz2.mcap"), b);

  RecordingReader reader(path);
  EXPECT_TRUE(channelOn(reader, "good")->unsupported.empty());
  EXPECT_NE(channelOn(reader, "odd")->unsupported.find("chunk compression \"bz2\""),
            std::string::npos);
  // Both ways of choosing a channel have to refuse it: by topic as a point cloud, and by id in the
  // raw layer.
  for (const bool raw : {false, true}) {
    try {
      if (raw) {
        reader.selectChannels({channelOn(reader, "odd")->id});
      } else {
        reader.selectPointCloudChannel("odd");
      }
      ADD_FAILURE() << "chosen";
    } catch (const RecordingError& e) {
      EXPECT_EQ(e.kind(), RecordingErrorKind::UNSUPPORTED);
      EXPECT_NE(std::string(e.what()).find("topic \"odd\" use chunk compression \"bz2\""),
                std::string::npos)
          << e.what();
    }
  }
  // The same reader is used on purpose: two refused selections must not keep it from reading the
  // other channel.
  reader.selectPointCloudChannel("good");
  EXPECT_EQ(sequencesOf(reader), (std::vector<uint32_t>{0, 1, 2}));
  // Every channel: the chunk it cannot read is a skipped range.
  reader.selectChannels();
  tavi_lidar::RecordedMessage message;
  size_t count = 0;
  while (reader.nextMessage(message)) {
    ++count;
  }
  // Three of the six messages: those of "good". The three of "odd" lie in the chunk that is passed
  // over.
  EXPECT_EQ(count, 3U);
  // The range covers the whole chunk record, from its opcode to its last byte, and is listed once.
  ASSERT_EQ(reader.skipped().size(), 1U);
  EXPECT_EQ(reader.skipped().front().offset, odd_at);
  EXPECT_EQ(reader.skipped().front().length, odd_chunk.size());
}

// A recording like the recorder's, in small chunks, and where its records
// lie.
struct Recording {
  std::vector<uint8_t> bytes;
  // Where the header record ends. The tests cut no earlier than this, so each cut file still
  // begins as a valid recording.
  size_t header_end = 0;
  std::set<size_t> boundaries;  // offsets where a top-level record starts or ends
  size_t data_end = 0;          // after the DataEnd record
  // (end offset of each chunk, messages in it), in file order.
  std::vector<std::pair<size_t, size_t>> chunks;
  std::vector<size_t> chunk_starts;  // offset of each chunk record
  size_t schema_at = 0;              // the data section's schema record
  size_t channel_at = 0;             // and channel record
  size_t schema_end = 0;
  size_t channel_end = 0;
  size_t messages = 0;
};

// Writes 60 clouds with the recorder's own writer and then walks the file's record framing by
// hand. The offsets in the result therefore do not come from the reader under test, and can be
// used to judge it.
Recording makeRecording(const std::string& path) {
  tavi_lidar::detail::McapWriterOptions options;
  options.library = "test";
  // Small enough for several chunks: the 60 clouds hold 1330 points of 16 bytes, 21280 bytes
  // before any message overhead. The tests assert at least four chunks.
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
    // The point count follows from the sequence number: cloud 0 has 1 point, cloud 49 has 50, and
    // cloud 50 has 1 again. Tests can thus check a cloud's size knowing only its sequence.
    std::vector<tavi_lidar::detail::PointXYZI> points(1 + i % 50);
    for (size_t p = 0; p < points.size(); ++p) {
      points[p] = {static_cast<float>(i), static_cast<float>(p), 0.0F, 1.0F};
    }
    const std::string data =
        tavi_lidar::detail::serializePointCloud(points, 1000 + static_cast<int64_t>(i));
    // The message only points at the bytes of `data`, which therefore has to live until write()
    // returns.
    EXPECT_TRUE(writer.write({channel.id, i, 1000U + i, 1000U + i, data.data(), data.size()}).ok());
  }
  EXPECT_TRUE(writer.close().ok());
  // Read after close(), so that the last chunk and the summary are in the file.
  r.bytes = readBytes(path);
  r.messages = 60;
  // Top-level records: opcode (1), length (8), content.
  size_t at = 8;
  r.boundaries.insert(at);
  // The walk begins behind the 8-byte magic and leaves out the 8 bytes of magic that close the
  // file. The 9 stands for the opcode and the length, which must both fit before they are read.
  while (at + 9 <= r.bytes.size() - 8) {
    const uint8_t opcode = r.bytes[at];
    uint64_t length = 0;
    // The length is little-endian: the bytes 70 17 followed by six zeros give 0x1770, which is
    // 6000. The record then ends 9 + 6000 bytes after its opcode.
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
    // The message count starts at 0 and is filled in by the message index records, which in this
    // format come directly after their chunk.
    if (opcode == 0x06) {
      r.chunks.push_back({end, 0});
      r.chunk_starts.push_back(at);
    }
    // Only the first schema record counts, and likewise the first channel record below. The walk
    // goes on into the summary, which repeats both, and the repeats must not overwrite the data
    // section's offsets. An end of 0 means "not seen yet", as no record can end there.
    if (opcode == 0x03 && r.schema_end == 0) {
      r.schema_at = at;
      r.schema_end = end;
    }
    if (opcode == 0x04 && r.channel_end == 0) {
      r.channel_at = at;
      r.channel_end = end;
    }
    // The byte length of the entries sits behind the 9 framing bytes and the 2-byte channel id. An
    // entry is an 8-byte time and an 8-byte offset, so 160 bytes mean 10 messages.
    if (opcode == 0x07) {  // message index: channel (2), entries byte length (4), 16 per message
      uint32_t entries = 0;
      for (size_t i = 0; i < 4; ++i) {
        entries |= static_cast<uint32_t>(r.bytes[at + 9 + 2 + i]) << (8 * i);
      }
      r.chunks.back().second += entries / 16;
    }
    // Summary records are entered as well; the cut test compares with data_end to leave them out
    // of account.
    r.boundaries.insert(end);
    at = end;
  }
  return r;
}

// Each cut file is judged by what lies in front of the cut: chunks that are whole must be
// delivered, a broken record at the end must be reported as a lost tail, and exactly one log line
// must say so.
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
  // Every byte position after the header, up to a file that lacks just its last byte. The full
  // length is left out, since finished() has to be false for all cuts.
  for (size_t cut = full.header_end; cut < full.bytes.size(); cut += 1) {
    cuts.push_back(cut);
  }
  for (const size_t cut : cuts) {
    SCOPED_TRACE("cut at " + std::to_string(cut) + " of " + std::to_string(full.bytes.size()));
    const std::string path = McapBytes::save(
        dir.file("cut.mcap"),
        std::vector<uint8_t>(full.bytes.begin(), full.bytes.begin() + static_cast<long>(cut)));
    size_t expected = 0;
    for (const auto& [end, count] : full.chunks) {
      // A chunk counts as soon as its own record is whole, even when the index behind it is
      // missing: a cut at `end` includes it, a cut at end - 1 does not.
      expected += end <= cut ? count : 0;
    }
    // The capture has to exist before the reader does, because the warning may be logged during
    // opening.
    tavi_test::LogCapture log;
    RecordingReader reader(path);
    EXPECT_FALSE(reader.finished());
    // The number is known before any message is read, and the clouds actually read must then agree
    // with it.
    EXPECT_EQ(reader.recoveredMessages(), expected);
    // What follows DataEnd (the summary) holds no messages: cut there, nothing is lost.
    EXPECT_EQ(reader.tailLost(), cut < full.data_end && full.boundaries.count(cut) == 0);
    // Cut before its channel record, a file has no point-cloud channel yet.
    const bool has_channel = std::any_of(reader.channels().begin(), reader.channels().end(),
                                         [](const auto& c) { return c.is_point_cloud; });
    // The channel record stands before the first chunk, so a file cut short of it cannot hold a
    // whole chunk either.
    EXPECT_TRUE(has_channel || expected == 0);
    // Without a point-cloud channel, reading would end in a NO_SUCH_CHANNEL error instead of an
    // empty list, so it is left out.
    const std::vector<RecordedPointCloud> clouds =
        has_channel ? readAll(reader) : std::vector<RecordedPointCloud>{};
    ASSERT_EQ(clouds.size(), expected);
    for (size_t i = 0; i < clouds.size(); ++i) {
      // Only the end of the file is missing, so the sequences have to run from 0 without a gap.
      EXPECT_EQ(clouds[i].sequence, i);
      EXPECT_EQ(clouds[i].points.size(), 1 + i % 50);
    }
    const std::string warning = "recording " + path +
                                " was not finished: " + std::to_string(expected) +
                                " messages recovered from its finished chunks" +
                                (reader.tailLost() ? ", the unfinished rest is not read" : "");
    EXPECT_EQ(log.count(spdlog::level::warn, warning), 1U);
    // Reading all clouds after opening must not add another line to the single warning.
    EXPECT_EQ(log.lines().size(), 1U);
  }
  // Whole, it is finished and says nothing.
  tavi_test::LogCapture log;
  RecordingReader reader(dir.file("full.mcap"));
  EXPECT_TRUE(reader.finished());
  EXPECT_EQ(readAll(reader).size(), full.messages);
  EXPECT_TRUE(log.lines().empty());
}

// Three inputs, cut inside a chunk, cut right after one, and complete, go through recovery. The
// output is checked by the independent reader first and by the library's own reader afterwards.
TEST(RecordingRecovery, WritesAFileTheIndependentReaderAcceptsWhole) {
  TAVI_REQUIRE_MCAP_READER();
  tavi_test::TempDir dir;
  const Recording full = makeRecording(dir.file("full.mcap"));
  // 500 bytes before the end of the third chunk, which makes that chunk incomplete. The cut below
  // it falls exactly on the chunk's end, where no record is broken: its messages count, and no
  // tail is reported as lost although the index is missing.
  const size_t mid_chunk = full.chunks[2].first - 500;
  const size_t at_boundary = full.chunks[2].first;
  struct Case {
    std::string name;
    size_t cut;
    size_t messages;
    bool tail_lost;
    bool finished;
  };
  // With chunks of 20, 18 and 15 messages this would be 53; the mid-chunk case subtracts the third
  // chunk again and expects 38.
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
    // All cases write to the same name, so recovery must also replace an output that already
    // exists.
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
      // A point takes 16 bytes, so the cloud with sequence 49 and its 50 points has 800 bytes of
      // data.
      EXPECT_EQ(report.points[i].data.size(), 16 * (1 + i % 50));
    }
    RecordingReader reader(out);
    // The output is a finished file even when the input was not.
    EXPECT_TRUE(reader.finished());
    EXPECT_EQ(readAll(reader).size(), c.messages);
  }
}

// A recording cut anywhere keeps, after recover, every metadata record and
// attachment that was whole before the cut, byte for byte, found by the
// independent reader through the output's indexes.
TEST(RecordingRecovery, CutFilesKeepTheMetadataAndAttachmentsBeforeTheCut) {
  TAVI_REQUIRE_MCAP_READER();
  tavi_test::TempDir dir;
  const nlohmann::json manifest = tavi_test::writeMcapVariants(dir.file(""));
  const auto variant = std::find_if(manifest.begin(), manifest.end(),
                                    [](const auto& v) { return v["name"] == "no chunks"; });
  // Without this check, a variant that had been renamed would have the next line dereference the
  // end iterator.
  ASSERT_NE(variant, manifest.end());
  const nlohmann::json& raw = (*variant)["raw"];
  // The cuts below lie around the first two attachments, so there has to be a further one that can
  // get lost.
  ASSERT_GE(raw["attachments"].size(), 3U);
  const std::string full_path = (*variant)["file"];
  const std::vector<uint8_t> full = readBytes(full_path);
  // Where each attachment record ends: opcode, length, then its fields.
  std::vector<uint64_t> ends;
  for (const auto& a : RecordingReader(full_path).attachments()) {
    // In order: opcode, record length, log time, create time, name with its 4-byte length, media
    // type with its own, data with its 8-byte length, and a 4-byte CRC. The fixed parts sum to 45
    // bytes, so a 5-byte name, a 10-byte media type and 100 bytes of data make 160.
    ends.push_back(a.offset + 1 + 8 + 8 + 8 + 4 + a.name.size() + 4 + a.media_type.size() + 8 +
                   a.size + 4);
  }
  // Cuts exactly at the end of the first attachment, one byte short of the second's end, 40 bytes
  // past it, and at three quarters of the file.
  for (const size_t cut : {static_cast<size_t>(ends[0]), static_cast<size_t>(ends[1] - 1),
                           static_cast<size_t>(ends[1] + 40), full.size() * 3 / 4}) {
    SCOPED_TRACE("cut at " + std::to_string(cut));
    const std::string in =
        McapBytes::save(dir.file("in.mcap"),
                        std::vector<uint8_t>(full.begin(), full.begin() + static_cast<long>(cut)));
    const tavi_lidar::RecordingRecovery result =
        tavi_lidar::recoverRecording(in, dir.file("out.mcap"));
    // An attachment broken by the cut does not count here; it belongs to the lost tail.
    EXPECT_EQ(result.attachments_not_kept, 0U);
    // Attachments are listed in file order, so those that end at or before the cut are the first
    // `whole` of them, and the loop below can compare by index. A cut at ends[1] - 1 gives 1.
    const size_t whole = static_cast<size_t>(
        std::count_if(ends.begin(), ends.end(), [&](uint64_t end) { return end <= cut; }));
    const tavi_test::IndexedReport out = tavi_test::readMcapIndexed(dir.file("out.mcap"));
    EXPECT_TRUE(out.json["errors"].empty()) << out.json["errors"].dump();
    ASSERT_EQ(out.json["attachments"].size(), whole);
    for (size_t i = 0; i < whole; ++i) {
      EXPECT_EQ(out.json["attachments"][i], raw["attachments"][i]) << i;
    }
    // Each metadata record follows its attachment: it is whole, or the cut.
    const size_t metadata = out.json["metadata"].size();
    // Cut exactly at ends[0], one attachment is whole while its metadata record is gone: 0 + 1 ==
    // 1.
    EXPECT_TRUE(metadata == whole || metadata + 1 == whole) << metadata;
    for (size_t i = 0; i < metadata; ++i) {
      EXPECT_EQ(out.json["metadata"][i], raw["metadata"][i]) << i;
    }
  }
}

// A byte flipped in any chunk of a recording, finished (with its summary's
// chunk indexes) or not (no summary: the walk finds the next record by
// itself): that chunk is left out and reported, every other message is read
// and recovered.
TEST(RecordingReaderDamage, AFlippedByteInAnyChunkLosesThatChunkOnly) {
  tavi_test::TempDir dir;
  const Recording full = makeRecording(dir.file("full.mcap"));
  ASSERT_GE(full.chunks.size(), 4U);
  // Cut right behind DataEnd: all chunks and their indexes are whole, only the summary and the
  // file's closing part are missing. That is why tailLost() has to stay false in both forms.
  const McapBytes::Bytes unfinished(full.bytes.begin(),
                                    full.bytes.begin() + static_cast<long>(full.data_end));
  // One spot to damage, as a function of where the chunk record starts and ends. A plain function
  // pointer is enough because the lambdas below capture nothing.
  struct Place {
    std::string name;
    size_t (*at)(size_t start, size_t end);
    bool framing_kept;  // the chunk's own length still holds
  };
  // The CRC follows the 9 framing bytes and three 8-byte fields: start time, end time and
  // uncompressed size. The last place is the fourth byte of the length; flipping a zero there to
  // 0x5A adds 90 * 2^24, about 1.5e9, and points far past the end of the file.
  const std::vector<Place> places = {
      {"in its records", [](size_t start, size_t end) { return start + (end - start) * 2 / 3; },
       true},
      {"in its CRC", [](size_t start, size_t) { return start + 9 + 24; }, true},
      {"in its length", [](size_t start, size_t) { return start + 1 + 3; }, false},
  };
  for (const bool finished : {true, false}) {
    for (size_t k = 0; k < full.chunks.size(); ++k) {
      for (const Place& place : places) {
        SCOPED_TRACE(std::string(finished ? "finished" : "unfinished") + ", chunk " +
                     std::to_string(k) + ", " + place.name);
        McapBytes::Bytes bytes = finished ? full.bytes : unfinished;
        const size_t start = full.chunk_starts[k];
        // XOR with a nonzero value changes the byte whatever it held, so no round is run on an
        // undamaged file.
        bytes[place.at(start, full.chunks[k].first)] ^= 0x5A;
        const std::string path = McapBytes::save(dir.file("damaged.mcap"), bytes);

        // Sequences count up from 0, so the messages in front of chunk k tell where its own begin.
        // With chunks of 20 and 18, damaging the second removes 20 to 37 from the expected list.
        size_t first = 0;
        for (size_t i = 0; i < k; ++i) {
          first += full.chunks[i].second;
        }
        std::vector<uint32_t> expected;
        for (uint32_t i = 0; i < full.messages; ++i) {
          if (i < first || i >= first + full.chunks[k].second) {
            expected.push_back(i);
          }
        }

        tavi_test::LogCapture log;
        RecordingReader reader(path);
        // All messages are read before skipped() and the log are looked at, since damage inside a
        // chunk may be noticed only when the chunk is decoded.
        EXPECT_EQ(sequencesOf(reader), expected);
        ASSERT_EQ(reader.skipped().size(), 1U);
        const tavi_lidar::RecordingSkippedRange& range = reader.skipped().front();
        EXPECT_EQ(range.offset, start);
        EXPECT_FALSE(range.reason.empty());
        EXPECT_FALSE(reader.tailLost());
        if (place.framing_kept) {
          // As long as the length holds, the exact extent of the chunk is known, and the number of
          // its messages must be reported too.
          EXPECT_EQ(range.length, full.chunks[k].first - start);
          EXPECT_EQ(range.messages_lost, std::optional<uint64_t>(full.chunks[k].second));
        } else {
          // With a broken length the reader must find the next record on its own. The skipped
          // range has to cover the damaged chunk, may include its message indexes, and must stop
          // before the next chunk or, for the last one, by the end of DataEnd.
          EXPECT_GE(range.offset + range.length, full.chunks[k].first);
          EXPECT_LE(range.offset + range.length,
                    k + 1 < full.chunks.size() ? full.chunk_starts[k + 1] : full.data_end);
        }
        // messages_lost has no value when the count could not be found out, and the log line then
        // leaves out that part. Reading it from the range keeps the expected text right for both
        // forms.
        const std::string lost =
            range.messages_lost ? ", " + std::to_string(*range.messages_lost) + " messages lost"
                                : "";
        EXPECT_EQ(log.count(spdlog::level::warn,
                            "recording " + path + " is damaged at offset " + std::to_string(start) +
                                ": " + std::to_string(range.length) + " bytes skipped (" +
                                range.reason + ")" + lost),
                  1U);
        EXPECT_EQ(log.lines().size(), finished ? 1U : 2U);  // and the unfinished file's line

        // The raw layer, in log-time order, leaves out the same chunk.
        {
          // A fresh reader, opened only after the log lines were counted, because it reports the
          // same damage again.
          RecordingReader raw(path);
          raw.selectChannels();
          std::vector<uint32_t> sequences;
          tavi_lidar::RecordedMessage message;
          while (raw.nextMessage(message)) {
            sequences.push_back(message.sequence);
          }
          EXPECT_EQ(sequences, expected);
          ASSERT_EQ(raw.skipped().size(), 1U);
          EXPECT_EQ(raw.skipped().front().offset, start);
        }

        const std::string out = dir.file("recovered.mcap");
        const tavi_lidar::RecordingRecovery result = tavi_lidar::recoverRecording(path, out);
        EXPECT_EQ(result.messages, expected.size());
        ASSERT_EQ(result.skipped.size(), 1U);
        EXPECT_EQ(result.skipped.front().offset, start);
        EXPECT_TRUE(result.lostSomething());
        RecordingReader recovered(out);
        EXPECT_EQ(sequencesOf(recovered), expected);
        // Recovery copies only what could be read, so the damage must not be carried into the new
        // file.
        EXPECT_TRUE(recovered.skipped().empty());
      }
    }
  }
}

// A byte flipped anywhere in the data section's schema or channel record of
// a finished recording: the summary's copies stand in for them, in the
// reader and in the recovered file, and no stray channel or schema appears.
TEST(RecordingReaderDamage, TheSummaryStandsInForDamagedSchemaAndChannelRecords) {
  tavi_test::TempDir dir;
  const Recording full = makeRecording(dir.file("full.mcap"));
  // The loop runs from the start of the schema record to the end of the channel record, which
  // covers both only if they come in this order.
  ASSERT_LT(full.schema_at, full.channel_at);
  const std::string out = dir.file("recovered.mcap");
  size_t reported = 0;
  for (size_t at = full.schema_at; at < full.channel_end; ++at) {
    SCOPED_TRACE("byte " + std::to_string(at) +
                 (at < full.schema_end ? " (schema)" : " (channel)"));
    McapBytes::Bytes bytes = full.bytes;
    bytes[at] ^= 0x5A;
    const std::string path = McapBytes::save(dir.file("damaged.mcap"), bytes);
    {
      RecordingReader reader(path);
      // A flip in an id or a name could make the damaged record look like a second channel beside
      // the summary's copy; there must still be exactly one.
      ASSERT_EQ(reader.channels().size(), 1U);
      EXPECT_TRUE(reader.channels().front().is_point_cloud);
      EXPECT_EQ(readAll(reader).size(), full.messages);
    }
    const tavi_lidar::RecordingRecovery result = tavi_lidar::recoverRecording(path, out);
    EXPECT_EQ(result.messages, full.messages);
    EXPECT_EQ(result.channels, 1U);
    // Not every flip breaks the framing: one inside a name leaves a record that can still be
    // parsed. So the files with a reported range are only counted here, and no single flip is
    // required to give one.
    reported += result.skipped.empty() ? 0U : 1U;
    RecordingReader recovered(out);
    ASSERT_EQ(recovered.channels().size(), 1U);
    const tavi_lidar::RecordingChannel& channel = recovered.channels().front();
    EXPECT_EQ(channel.topic, "pointcloud");
    EXPECT_TRUE(channel.is_point_cloud);
    EXPECT_EQ(readAll(recovered).size(), full.messages);
  }
  // Flips of a length or of a field's size are damage the recovery reports.
  EXPECT_GT(reported, 0U);
}

// Chunks that cannot be read, each left out with the reason and what it
// held, in a file whose other chunk is read.
TEST(RecordingReaderDamage, EachUnreadableChunkIsSkippedWithItsReason) {
  tavi_test::TempDir dir;
  const std::string cloud_schema = tavi_lidar::pointCloudSchemaData();
  // Sequences 7 and 8 go into the unreadable chunk and 9 into the good one, so the result shows
  // which chunk was read.
  McapBytes::Bytes records;
  McapBytes::append(records, McapBytes::message(1, 7, 100, ""));
  McapBytes::append(records, McapBytes::message(1, 8, 101, ""));
  struct Case {
    std::string name;
    McapBytes::Bytes chunk;
    std::string reason;
  };
  // The 4096 in the first and third case is a false uncompressed size for the same records. The
  // reasons differ because a zstd chunk shows the mismatch on decompression, while an uncompressed
  // one has two stated sizes that can be compared directly.
  const std::vector<Case> cases = {
      {"zstd chunk claiming more than it holds", McapBytes::chunk(records, "zstd", 3, 4096),
       "a zstd chunk holds less than its stated size"},
      {"lz4 chunk that is no lz4 frame", McapBytes::chunk(records, "lz4"),
       "an lz4 chunk does not decompress"},
      {"uncompressed chunk claiming another size", McapBytes::chunk(records, "", 3, 4096),
       "an uncompressed chunk states two different sizes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    McapBytes::Bytes b = McapBytes::start();
    McapBytes::append(b, McapBytes::schema(1, "foxglove.PointCloud", "protobuf", cloud_schema));
    McapBytes::append(b, McapBytes::channel(1, 1, "pointcloud", "protobuf"));
    const size_t offset = b.size();
    McapBytes::append(b, c.chunk);
    // The good chunk stands behind the bad one, so reading sequence 9 proves that the reader went
    // on past the damage.
    McapBytes::Bytes good;
    McapBytes::append(good, McapBytes::message(1, 9, 102, ""));
    McapBytes::append(b, McapBytes::chunk(good, "zstd"));
    McapBytes::finish(b);
    const std::string path = McapBytes::save(dir.file("bad.mcap"), b);
    RecordingReader reader(path);
    EXPECT_EQ(sequencesOf(reader), std::vector<uint32_t>{9});
    ASSERT_EQ(reader.skipped().size(), 1U);
    EXPECT_EQ(reader.skipped().front().offset, offset);
    EXPECT_EQ(reader.skipped().front().length, c.chunk.size());
    // Searched for as a part of the reason, which leaves room for further details in the text.
    EXPECT_NE(reader.skipped().front().reason.find(c.reason), std::string::npos)
        << reader.skipped().front().reason;
  }
}

// A file whose chunk claims far more than its stored bytes could hold
// (zstd's empty messages, claimed as 16 GiB) is refused before anything is
// written, the claim named; an honest highly compressed chunk is not.
TEST(RecordingRecovery, ChunksClaimingFarMoreThanTheyStoreAreRefused) {
  tavi_test::TempDir dir;
  const std::string cloud_schema = tavi_lidar::pointCloudSchemaData();
  McapBytes::Bytes empties;
  // Twenty thousand nearly identical records compress extremely well, which gives the accepted
  // case a high but true ratio.
  for (uint32_t i = 0; i < 20000; ++i) {
    McapBytes::append(empties, McapBytes::message(1, i, i, ""));
  }
  struct Case {
    std::string name;
    uint64_t claim;  // 0: the true size
    bool refused;
  };
  // 16 << 30 is 17179869184, the number the error text has to name. Both cases store the same
  // records, so only the claimed size can make the difference.
  const std::vector<Case> cases = {
      {"16 GiB claimed", uint64_t{16} << 30, true},
      {"the true size", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    McapBytes::Bytes b = McapBytes::start();
    McapBytes::append(b, McapBytes::schema(1, "foxglove.PointCloud", "protobuf", cloud_schema));
    McapBytes::append(b, McapBytes::channel(1, 1, "pointcloud", "protobuf"));
    const size_t offset = b.size();
    McapBytes::append(b, McapBytes::chunk(empties, "zstd", 19, c.claim));
    McapBytes::finish(b);
    const std::string in = McapBytes::save(dir.file("claim.mcap"), b);
    const std::string out = dir.file("out.mcap");
    // Clears away the output of an earlier case, so that the check at the end speaks about this
    // run. Removing a file that is not there is no error.
    std::filesystem::remove(out);
    if (!c.refused) {
      EXPECT_EQ(tavi_lidar::recoverRecording(in, out).messages, 20000U);
      continue;
    }
    try {
      tavi_lidar::recoverRecording(in, out);
      ADD_FAILURE() << "recovered";
    } catch (const RecordingError& e) {
      EXPECT_EQ(e.kind(), RecordingErrorKind::UNSUPPORTED);
      EXPECT_NE(std::string(e.what()).find("the chunk at offset " + std::to_string(offset) +
                                           " claims 17179869184"),
                std::string::npos)
          << e.what();
    }
    // The refusal has to come before the output is created: not even an empty or partial file may
    // be left.
    EXPECT_FALSE(std::filesystem::exists(out));
  }
}

}  // namespace
