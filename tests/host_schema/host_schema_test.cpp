// A host program that compiles foxglove/PointCloud.proto itself, as robotics
// programs that publish or record the same schema do, and links the shared
// library. It must load (a library that registered the schema in protobuf's
// process-wide pool made it abort before main), record, and read the
// library's messages with its own classes; and the library's hand-encoded
// bytes must be those of the generated classes.
#include <foxglove/PointCloud.pb.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>
#include <tavi_lidar/device.h>
#include <tavi_lidar/frame.h>
#include <tavi_lidar/point_cloud_message.h>
#include <tavi_lidar/recorder.h>
#include <unistd.h>
#include <zstd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/sim_device.h"
#include "support/wait_until.h"

namespace {

using tavi_lidar::LidarScan;

// The cloud of `scan` built with the generated classes, as the recorder has
// always filled it.
foxglove::PointCloud expectedCloud(const LidarScan& scan, int64_t time_ns) {
  foxglove::PointCloud cloud;
  // Division and remainder both truncate toward zero, so the two parts never have opposite signs:
  // -1500000001 ns gives -1 second and -500000001 nanos.
  cloud.mutable_timestamp()->set_seconds(time_ns / 1000000000);
  cloud.mutable_timestamp()->set_nanos(static_cast<int32_t>(time_ns % 1000000000));
  cloud.set_frame_id("pointcloud");
  auto* pose = cloud.mutable_pose();
  // Zero doubles are not written in proto3, but asking for the mutable position makes that
  // submessage present. It is encoded with length zero, and the library's bytes must contain it
  // too.
  pose->mutable_position()->set_x(0.0);
  pose->mutable_position()->set_y(0.0);
  pose->mutable_position()->set_z(0.0);
  pose->mutable_orientation()->set_x(0.0);
  pose->mutable_orientation()->set_y(0.0);
  pose->mutable_orientation()->set_z(0.0);
  pose->mutable_orientation()->set_w(1.0);
  // Four 32-bit floats make one point, hence 16 bytes and the offsets 0, 4, 8 and 12 below.
  cloud.set_point_stride(16);
  const std::pair<const char*, uint32_t> fields[] = {
      {"x", 0}, {"y", 4}, {"z", 8}, {"intensity", 12}};
  for (const auto& [name, offset] : fields) {
    auto* field = cloud.add_fields();
    field->set_name(name);
    field->set_offset(offset);
    field->set_type(foxglove::PackedElementField::FLOAT32);
  }
  // Point i at start + i * resolution degrees, range / 1000 metres; zero
  // ranges and positions that are not finite leave no point.
  std::string* data = cloud.mutable_data();
  // If no point survives the loop, `data` stays empty and is left out of the encoded message.
  for (size_t i = 0; i < scan.ranges.size(); ++i) {
    const uint16_t range = scan.ranges[i];
    if (range == 0) {
      continue;
    }
    // Computed in double and narrowed to float only when stored; another precision or order of
    // operations could change the last bits and fail the byte comparison. For example, index 450
    // at 0.1 degrees from 0 is 45 degrees, and a range of 3450 gives x and y of about 2.44 metres.
    const double theta = (static_cast<double>(i) * scan.angle_resolution + scan.start_angle) *
                         3.141592653589793 / 180.0;
    const double x = std::cos(theta) * range / 1000.0;
    const double y = std::sin(theta) * range / 1000.0;
    // A NaN start angle makes both coordinates NaN, so it drops every point whatever its range.
    if (!std::isfinite(x) || !std::isfinite(y)) {
      continue;
    }
    // The array is copied as raw bytes, so its order must follow the field offsets above. A point
    // without an intensity of its own is kept with 0.
    const float point[4] = {
        static_cast<float>(x), static_cast<float>(y), 0.0F,
        i < scan.intensities.size() ? static_cast<float>(scan.intensities[i]) : 0.0F};
    data->append(reinterpret_cast<const char*>(point), sizeof(point));
  }
  return cloud;
}

// With `zero_every` at 0 no range is zero, at 1 all are, and at 36 indices 0, 36, 72 and so on
// are.
LidarScan scanOf(size_t count, double start_angle, double resolution, uint16_t zero_every = 0) {
  LidarScan scan;
  scan.start_angle = start_angle;
  scan.angle_resolution = resolution;
  for (size_t i = 0; i < count; ++i) {
    const bool zero = zero_every != 0 && i % zero_every == 0;
    // The other ranges run from 300 to at most 60299: they fit 16 bits and are never zero by
    // accident, which would silently drop a point.
    scan.ranges.push_back(zero ? 0 : static_cast<uint16_t>(300 + (i * 7) % 60000));
    scan.intensities.push_back(static_cast<uint16_t>(i % 1000));
  }
  return scan;
}

TEST(HostSchema, MessagesAreTheBytesOfTheGeneratedClasses) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  LidarScan short_intensities = scanOf(10, 0.0, 1.0);
  // Leaves ten ranges with four intensities, so points 4 to 9 must carry intensity 0.
  short_intensities.intensities.resize(4);
  struct Case {
    const char* name;
    LidarScan scan;
    int64_t time_ns;
  };
  // The large cloud has 140000 * 16 = 2240000 bytes of data, above the 2097152 from which a
  // protobuf length needs a fourth byte. The extreme times split into 9223372036 seconds with
  // 854775807 nanos, and -9223372036 with -854775808.
  const Case cases[] = {
      {"empty scan: no data field", LidarScan{}, 1700000000123456789LL},
      {"only zero ranges", scanOf(20, 0.0, 0.1, 1), 1700000000123456789LL},
      {"one point", scanOf(1, 0.0, 0.1), 1700000000123456789LL},
      {"a revolution of 3600 with missing returns", scanOf(3600, 0.0, 0.1, 36),
       1700000000123456789LL},
      {"a cloud past 2 MiB (four-byte length)", scanOf(140000, -180.0, 0.0025),
       1700000000000000000LL},
      {"NaN start angle drops every point", scanOf(5, nan, 0.1), 1700000000123456789LL},
      {"fewer intensities than ranges", short_intensities, 1},
      {"time zero: empty timestamp", scanOf(3, 0.0, 0.1), 0},
      {"whole seconds: no nanos", scanOf(3, 0.0, 0.1), 5000000000LL},
      {"under a second: no seconds", scanOf(3, 0.0, 0.1), 999999999LL},
      {"before the epoch: negative seconds and nanos", scanOf(3, 0.0, 0.1), -1500000001LL},
      {"one nanosecond before the epoch", scanOf(3, 0.0, 0.1), -1},
      {"largest time", scanOf(3, 0.0, 0.1), std::numeric_limits<int64_t>::max()},
      {"smallest time", scanOf(3, 0.0, 0.1), std::numeric_limits<int64_t>::min()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const foxglove::PointCloud expected = expectedCloud(c.scan, c.time_ns);
    const std::string bytes = tavi_lidar::serializePointCloudMessage(c.scan, c.time_ns);
    // Compared inside EXPECT_TRUE so that a failure prints the size and not megabytes of binary
    // data.
    EXPECT_TRUE(bytes == expected.SerializeAsString()) << bytes.size() << " bytes";
    // The count must leave out the dropped points: the revolution of 3600 has 100 zero ranges, so
    // 3500 points and 56000 bytes.
    EXPECT_EQ(tavi_lidar::pointCloudPointCount(c.scan), expected.data().size() / 16);
    foxglove::PointCloud parsed;
    ASSERT_TRUE(parsed.ParseFromString(bytes));
    EXPECT_EQ(parsed.timestamp().seconds(), expected.timestamp().seconds());
    EXPECT_EQ(parsed.timestamp().nanos(), expected.timestamp().nanos());
  }
}

// The set as the library built it at run time from its generated classes
// until it stopped linking them: the file of foxglove.PointCloud and every
// import, dependencies first.
void addWithDependencies(const google::protobuf::FileDescriptor* file,
                         std::set<const google::protobuf::FileDescriptor*>& added,
                         google::protobuf::FileDescriptorSet& set) {
  // A file imported along several paths is added once, at its first visit.
  if (!added.insert(file).second) {
    return;
  }
  // Imports go in before the file itself. The comparison of serialized sets depends on this order,
  // and so does building the files one after another in a pool.
  for (int i = 0; i < file->dependency_count(); ++i) {
    addWithDependencies(file->dependency(i), added, set);
  }
  file->CopyTo(set.add_file());
}

TEST(HostSchema, SchemaIsTheFileDescriptorSetOfTheGeneratedClasses) {
  google::protobuf::FileDescriptorSet set;
  std::set<const google::protobuf::FileDescriptor*> added;
  addWithDependencies(foxglove::PointCloud::descriptor()->file(), added, set);
  const std::string& schema = tavi_lidar::pointCloudSchemaData();
  EXPECT_TRUE(schema == set.SerializeAsString()) << schema.size() << " bytes";
  // The same address on both calls shows that one string is kept and handed out by reference, not
  // built per call.
  EXPECT_EQ(&schema, &tavi_lidar::pointCloudSchemaData());

  // protoc's own set differs only by the JSON names it adds to each field.
  std::ifstream in(TAVI_POINT_CLOUD_DESC, std::ios::binary);
  google::protobuf::FileDescriptorSet from_protoc;
  ASSERT_TRUE(from_protoc.ParseFromIstream(&in)) << TAVI_POINT_CLOUD_DESC;
  ASSERT_EQ(from_protoc.file_size(), set.file_size());
  for (auto& file : *from_protoc.mutable_file()) {
    for (auto& message : *file.mutable_message_type()) {
      for (auto& field : *message.mutable_field()) {
        // The loops reach the fields of top-level messages; fields of nested messages would keep
        // their JSON names.
        field.clear_json_name();
      }
    }
  }
  EXPECT_TRUE(from_protoc.SerializeAsString() == schema);

  // A reader builds the message type from the schema alone.
  google::protobuf::FileDescriptorSet parsed;
  ASSERT_TRUE(parsed.ParseFromString(schema));
  // A new pool knows none of the program's compiled-in files, so each import has to come from the
  // schema itself.
  google::protobuf::DescriptorPool pool;
  for (const auto& file : parsed.file()) {
    // Building returns null if an import is not in the pool yet, so this also checks that
    // dependencies come first.
    ASSERT_NE(pool.BuildFile(file), nullptr) << file.name();
  }
  EXPECT_NE(pool.FindMessageTypeByName("foxglove.PointCloud"), nullptr);
}

// --- Reading the recording back, with this program's own small reader. ---

struct RecordedMessage {
  // Matched with the frame id under which the observer stored its scan.
  uint32_t sequence = 0;
  // Nanoseconds, equal to the timestamp inside the message.
  uint64_t log_time = 0;
  std::string data;
};

// Reads a little-endian number of up to 8 bytes, starting from its last and highest byte: 0x34
// 0x12 gives 0x1234. `at` throws past the end of the string, so a truncated record ends the test
// instead of yielding a wrong number.
uint64_t le(const std::string& bytes, size_t at, size_t size) {
  uint64_t value = 0;
  for (size_t i = size; i-- > 0;) {
    value = (value << 8) | static_cast<uint8_t>(bytes.at(at + i));
  }
  return value;
}

// Message records (opcode 5) of a span of records, in order.
void collectMessages(const std::string& records, std::vector<RecordedMessage>& out);

// Records of a Chunk's content (opcode 6): its records, decompressed.
std::string chunkRecords(const std::string& content) {
  // Skips the chunk's start and end times. With "zstd" as compression, the uncompressed size is at
  // 16, a checksum at 24, the name's length at 28, the name at 32, the length of the records at 36
  // and the records at 44.
  size_t at = 8 + 8;
  const uint64_t uncompressed_size = le(content, at, 8);
  // Steps over the size just read and the checksum, which this reader does not verify.
  at += 8 + 4;
  const uint64_t compression_size = le(content, at, 4);
  at += 4;
  const std::string compression = content.substr(at, compression_size);
  at += compression_size;
  const uint64_t records_size = le(content, at, 8);
  at += 8;
  const std::string records = content.substr(at, records_size);
  // An empty name means that the records are stored uncompressed.
  if (compression.empty()) {
    return records;
  }
  EXPECT_EQ(compression, "zstd");
  std::string out(uncompressed_size, '\0');
  const size_t n = ZSTD_decompress(out.data(), out.size(), records.data(), records.size());
  // ZSTD reports an error as a very large size, so this comparison catches failed decompression as
  // well as a wrong length.
  EXPECT_EQ(n, uncompressed_size);
  return out;
}

// Each record is an opcode byte, an 8-byte length and that much content. Messages are appended in
// file order, whether they stand alone or inside a chunk.
void collectMessages(const std::string& records, std::vector<RecordedMessage>& out) {
  size_t at = 0;
  while (at + 9 <= records.size()) {
    const auto opcode = static_cast<uint8_t>(records[at]);
    const uint64_t length = le(records, at + 1, 8);
    const std::string content = records.substr(at + 9, length);
    // Moving on before looking at the opcode skips records of other kinds: one of length 20 at
    // position 0 leads to position 29.
    at += 9 + length;
    if (opcode == 5) {
      RecordedMessage message;
      // The content starts with a 2-byte channel id, which is not read. After the sequence and the
      // log time comes an 8-byte publish time, so the data begins at 22.
      message.sequence = static_cast<uint32_t>(le(content, 2, 4));
      message.log_time = le(content, 6, 8);
      message.data = content.substr(2 + 4 + 8 + 8);
      out.push_back(std::move(message));
    } else if (opcode == 6) {
      // The decompressed content has the same framing as the file, so the same function walks it.
      collectMessages(chunkRecords(content), out);
    }
  }
}

std::vector<RecordedMessage> readMessages(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_GT(bytes.size(), 16u);
  EXPECT_EQ(bytes.substr(0, 8), std::string("\x89MCAP0\r\n", 8));
  std::vector<RecordedMessage> messages;
  // Cuts off the 8 magic bytes at each end, leaving the records.
  collectMessages(bytes.substr(8, bytes.size() - 16), messages);
  return messages;
}

TEST(HostSchema, RecordsAndReadsTheLibraryMessagesWithItsOwnClasses) {
  tavi_lidar_sim::SimulatorConfig config;
  config.pacing = tavi_lidar_sim::Pacing::kManual;
  auto simulator = tavi_test::startSimulator(config);
  auto device = tavi_lidar::DeviceFactory::create(tavi_test::simulatorDeviceConfig(*simulator));
  ASSERT_EQ(device->start(), 0);

  // Guards `frames`, which the observer fills while the test polls its size.
  std::mutex mutex;
  std::map<uint32_t, LidarScan> frames;
  device->registerFrameObserver(7, [&](std::shared_ptr<tavi_lidar::Frame> frame) {
    // Frames of another type give a null pointer here and are ignored.
    if (auto scan = std::dynamic_pointer_cast<tavi_lidar::ScanFrame>(frame)) {
      std::lock_guard<std::mutex> lock(mutex);
      frames[scan->frameId()] = scan->toScan();
    }
  });
  // The process id keeps test runs at the same time out of each other's directory.
  const auto dir =
      std::filesystem::temp_directory_path() / ("tavi_host_schema_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "host.mcap").string();
  constexpr size_t kRevolutions = 5;
  {
    // The recorder lives in its own block because the file can be read back only after its
    // destruction.
    tavi_lidar::Recorder recorder(device, path);
    recorder.start();
    for (size_t i = 0; i < kRevolutions; ++i) {
      ASSERT_TRUE(simulator->emitRevolution());
    }
    // Waits until all five revolutions have become frames; one still on its way when the recorder
    // is destroyed could be missing from the file.
    EXPECT_TRUE(tavi_test::waitUntil(
        [&] {
          std::lock_guard<std::mutex> lock(mutex);
          return frames.size() == kRevolutions;
        },
        std::chrono::seconds(10)));
    // Destruction writes every frame queued and finishes the file.
  }
  // The observer refers to `mutex` and `frames`, which are destroyed before `device` at the end of
  // the test, so it must be gone by then.
  device->unregisterFrameObserver(7);
  const auto messages = readMessages(path);
  // Removed before the checks, so that a failed assertion below leaves no files behind.
  std::filesystem::remove_all(dir);

  std::lock_guard<std::mutex> lock(mutex);
  ASSERT_EQ(frames.size(), kRevolutions);
  ASSERT_EQ(messages.size(), kRevolutions);
  for (const auto& message : messages) {
    SCOPED_TRACE(message.sequence);
    foxglove::PointCloud cloud;
    ASSERT_TRUE(cloud.ParseFromString(message.data));
    const int64_t stamp = cloud.timestamp().seconds() * 1000000000LL + cloud.timestamp().nanos();
    EXPECT_EQ(static_cast<uint64_t>(stamp), message.log_time);
    ASSERT_EQ(frames.count(message.sequence), 1u);
    // Rebuilds the cloud from the observer's copy of the scan and the recorded log time,
    // independently of the message's own content.
    const foxglove::PointCloud expected =
        expectedCloud(frames[message.sequence], static_cast<int64_t>(message.log_time));
    // Without this, two empty clouds would pass the comparison below.
    EXPECT_GT(cloud.data().size(), 0u);
    EXPECT_TRUE(cloud.data() == expected.data());
    EXPECT_EQ(cloud.frame_id(), "pointcloud");
    EXPECT_EQ(cloud.point_stride(), 16u);
    ASSERT_EQ(cloud.fields_size(), 4);
    EXPECT_EQ(cloud.fields(3).name(), "intensity");
    EXPECT_DOUBLE_EQ(cloud.pose().orientation().w(), 1.0);
    EXPECT_TRUE(message.data == expected.SerializeAsString());
  }
}

}  // namespace
