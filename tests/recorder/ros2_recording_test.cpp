// ROS 2 recordings read as point clouds: LaserScan and PointCloud2 messages
// in CDR (and foxglove.PointCloud in JSON), serialised and written by the
// independent side, read back as the points it encoded; and malformed CDR refused with its reason,
// never read past its end.

#include <gtest/gtest.h>
#include <tavi_lidar/recording_reader.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "detail/recording/json_point_cloud_decoding.h"
#include "detail/recording/ros2_message_decoding.h"
#include "independent_mcap_reader.h"
#include "support/cdr_bytes.h"
#include "support/mcap_bytes.h"

namespace {

using tavi_lidar::RecordedPointCloud;
using tavi_lidar::RecordingError;
using tavi_lidar::RecordingReader;
using tavi_lidar::detail::CloudDecoding;
using tavi_test::CdrBytes;
using tavi_test::McapBytes;

// Each recording is read twice over: once through the independent writer's manifest, once through
// RecordingReader, and the two are compared field by field. A wrong value can then be traced
// through the recording's name, the message index and the point number in the failure output.
TEST(Ros2Recordings, ReadAsThePointsTheIndependentSerialiserEncoded) {
  TAVI_REQUIRE_MCAP_READER();
  tavi_test::TempDir dir;
  const nlohmann::json manifest = tavi_test::writeRos2Recordings(dir.file(""));
  // Without a lower bound, an empty manifest would skip the loop and the test would pass having
  // read nothing.
  ASSERT_GE(manifest.size(), 8U);
  for (const auto& recording : manifest) {
    SCOPED_TRACE(recording["name"].get<std::string>());
    RecordingReader reader(recording["file"].get<std::string>());
    // Asserted rather than expected, because channels()[0] on the next line needs an element to
    // exist. A failed ASSERT leaves the whole test, so later recordings are not tried either.
    ASSERT_EQ(reader.channels().size(), 1U);
    const auto& channel = reader.channels()[0];
    EXPECT_TRUE(channel.is_point_cloud);
    EXPECT_EQ(channel.schema_name, recording["schema"]);
    EXPECT_EQ(channel.schema_encoding, recording["schemaEncoding"]);
    EXPECT_EQ(channel.message_encoding, recording["messageEncoding"]);
    EXPECT_EQ(reader.selectPointCloudChannel(recording["topic"]).id, channel.id);

    const bool scan = recording["schema"] == "sensor_msgs/msg/LaserScan";
    // One cloud serves all messages of a recording, so next() has to replace the points of the
    // previous message. Leftovers would show up in the size check below.
    RecordedPointCloud cloud;
    size_t index = 0;
    for (const auto& expected : recording["messages"]) {
      SCOPED_TRACE("message " + std::to_string(index++));
      ASSERT_TRUE(reader.next(cloud));
      EXPECT_EQ(cloud.sequence, expected["sequence"].get<uint32_t>());
      // The manifest holds the times as strings, so the comparison is made on decimal text.
      // Nanoseconds since 1970 are around 1.7e18, beyond the 2^53 up to which a JSON number held
      // as a double stays exact.
      EXPECT_EQ(std::to_string(cloud.log_time_ns), expected["logTime"].get<std::string>());
      EXPECT_EQ(std::to_string(cloud.publish_time_ns), expected["publishTime"].get<std::string>());
      EXPECT_EQ(cloud.topic, recording["topic"]);
      EXPECT_EQ(cloud.frame_id, expected["frameId"]);
      const auto& points = expected["points"];
      // Equal sizes are a precondition of the loop below, which indexes both lists with the same
      // i.
      ASSERT_EQ(cloud.points.size(), points.size());
      for (size_t i = 0; i < points.size(); ++i) {
        const float want[4] = {points[i][0].get<float>(), points[i][1].get<float>(),
                               points[i][2].get<float>(), points[i][3].get<float>()};
        const float got[4] = {cloud.points[i].x, cloud.points[i].y, cloud.points[i].z,
                              cloud.points[i].intensity};
        for (int f = 0; f < 4; ++f) {
          // Only x and y of a scan are computed values. Its z and intensity, and all four values
          // of a cloud message, must match exactly.
          if (scan && f < 2) {
            // Range times the cosine or sine of its angle: the two sides'
            // cosines may differ in the last bit.
            EXPECT_NEAR(got[f], want[f], 1e-5F) << "point " << i << " value " << f;
          } else {
            EXPECT_EQ(got[f], want[f]) << "point " << i << " value " << f;
          }
        }
      }
    }
    // The manifest lists every message, so one more successful read would mean the reader produced
    // a message that was not written.
    EXPECT_FALSE(reader.next(cloud));
  }
}

// A LaserScan of `ranges` (and `intensities`), frame "laser".
CdrBytes laserScan(const std::vector<float>& ranges, const std::vector<float>& intensities = {},
                   bool little = true) {
  // The calls below must follow the field order of sensor_msgs/msg/LaserScan, since CDR carries no
  // field names. The stamp and frame come first, then the seven floats, then the two sequences,
  // each led by its element count.
  CdrBytes b(little);
  b.i32(12).u32(34).str("laser");
  // In order: angle_min -1, angle_max 1, angle_increment 0.5, time_increment 0, scan_time 0.1,
  // range_min 0.1 and range_max 20. Range i therefore lies at -1 + 0.5 * i rad, and tests that
  // expect a point must use ranges from 0.1 to 20.
  b.f32(-1.0F).f32(1.0F).f32(0.5F).f32(0.0F).f32(0.1F).f32(0.1F).f32(20.0F);
  b.u32(static_cast<uint32_t>(ranges.size()));
  for (const float r : ranges) {
    b.f32(r);
  }
  // With no intensities this writes a count of 0, which the decoder accepts. Any other count that
  // differs from the number of ranges is refused, as the malformed cases check.
  b.u32(static_cast<uint32_t>(intensities.size()));
  for (const float i : intensities) {
    b.f32(i);
  }
  return b;
}

// One entry of the PointCloud2 field list. The element count is not kept here because
// pointCloud2() writes 1 for each field.
struct Field {
  std::string name;
  uint32_t offset;
  uint8_t datatype;
};

// A PointCloud2 with the given layout and `data`, frame "cloud".
CdrBytes pointCloud2(uint32_t height, uint32_t width, const std::vector<Field>& fields,
                     uint32_t point_step, uint32_t row_step, const std::vector<uint8_t>& data,
                     uint8_t is_bigendian = 0, bool little = true) {
  // None of the arguments are checked against each other, which lets the malformed cases pass a
  // point_step, row_step or data size that contradicts the rest. The `little` flag sets the byte
  // order of the message itself, while is_bigendian only describes the bytes in `data`.
  CdrBytes b(little);
  b.i32(1).u32(2).str("cloud").u32(height).u32(width);
  b.u32(static_cast<uint32_t>(fields.size()));
  for (const Field& f : fields) {
    b.str(f.name).u32(f.offset).u8(f.datatype).u32(1);
  }
  b.u8(is_bigendian).u32(point_step).u32(row_step);
  // The final byte is is_dense. It follows the data, so a message cut by one byte still has all
  // its points but is incomplete.
  b.u32(static_cast<uint32_t>(data.size())).raw(data).u8(1);
  return b;
}

// Three packed floats of 4 bytes each, so the smallest point_step that holds them is 12. Datatype
// 7 is FLOAT32 in sensor_msgs/msg/PointField.
const std::vector<Field> kXyz = {{"x", 0, 7}, {"y", 4, 7}, {"z", 8, 7}};

CloudDecoding decode(const std::string& message, bool scan, std::string& error,
                     std::vector<float>& out) {
  // The decoder asks for space through this callback and writes x, y, z and intensity for n points
  // into it. The pointer is valid only until the next resize of `out`. Tests compare out.size(),
  // so n must count the points kept, not the ranges in the message.
  const auto room = [&](size_t n) {
    out.resize(n * 4);
    return out.data();
  };
  return scan ? tavi_lidar::detail::decodeLaserScanInto(message, room, 1U << 20, &error)
              : tavi_lidar::detail::decodePointCloud2Into(message, room, 1U << 20, &error);
}

TEST(Ros2CdrDecoding, HandMadeMessagesDecodeInEitherByteOrder) {
  for (const bool little : {true, false}) {
    SCOPED_TRACE(little ? "little-endian" : "big-endian");
    std::string error;
    std::vector<float> out;
    // Ranges at -1, -0.5, 0, 0.5 rad; NaN, inf and 0.05 (below range_min)
    // give no point.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // Five ranges go in and two survive, at indices 0 and 2. The intensities 1 to 5 are all
    // different, so the test can tell which range each surviving point came from.
    ASSERT_EQ(decode(laserScan({2.0F, nan, 4.0F, inf, 0.05F}, {1, 2, 3, 4, 5}, little).message(),
                     true, error, out),
              CloudDecoding::kOk)
        << error;
    // Two points of four floats. This is asserted because the lines below index up to out[7].
    ASSERT_EQ(out.size(), 8U);
    EXPECT_FLOAT_EQ(out[0], 2.0F * std::cos(-1.0F));
    EXPECT_FLOAT_EQ(out[1], 2.0F * std::sin(-1.0F));
    EXPECT_EQ(out[3], 1.0F);
    EXPECT_FLOAT_EQ(out[4], 4.0F);  // angle 0
    EXPECT_EQ(out[5], 0.0F);
    // The second point comes from range 2, so it takes intensity 3. Had intensities been matched
    // by output position, it would be 2.
    EXPECT_EQ(out[7], 3.0F);

    // Two points, data in the other byte order than the header.
    std::vector<uint8_t> data;
    for (const float v : {1.0F, 2.0F, 3.0F, -4.0F, -5.0F, -6.0F}) {
      uint32_t bits = 0;
      std::memcpy(&bits, &v, 4);
      for (int i = 0; i < 4; ++i) {
        // For a little-endian header the shifts run 24, 16, 8, 0 and put the high byte first:
        // 1.0F, bits 0x3F800000, becomes 3F 80 00 00. For a big-endian header they run 0, 8, 16,
        // 24 and give 00 00 80 3F. The is_bigendian argument below has to flip along with this.
        data.push_back(static_cast<uint8_t>(bits >> (little ? 24 - 8 * i : 8 * i)));
      }
    }
    ASSERT_EQ(decode(pointCloud2(1, 2, kXyz, 12, 24, data, little ? 1 : 0, little).message(), false,
                     error, out),
              CloudDecoding::kOk)
        << error;
    // The layout has no intensity field, so the fourth value of each point is 0.
    EXPECT_EQ(out, (std::vector<float>{1, 2, 3, 0, -4, -5, -6, 0}));
  }
}

TEST(Ros2CdrDecoding, CloudsWithAPerPointTimeDecodeByTheirFields) {
  // The layout the DDS publisher sends (x, y, z, intensity, then t as
  // UINT32 nanoseconds since the stamp, point step 20), and t first (other
  // drivers' order): the time is no point coordinate either way.
  struct Layout {
    const char* name;
    std::vector<Field> fields;
    size_t t_at;  // float slot of t in a point
  };
  const Layout layouts[] = {
      {"t last", {{"x", 0, 7}, {"y", 4, 7}, {"z", 8, 7}, {"intensity", 12, 7}, {"t", 16, 6}}, 4},
      {"t first", {{"t", 0, 6}, {"x", 4, 7}, {"y", 8, 7}, {"z", 12, 7}, {"intensity", 16, 7}}, 0},
  };
  for (const Layout& layout : layouts) {
    SCOPED_TRACE(layout.name);
    const float points[2][4] = {{1.0F, 2.0F, 0.0F, 30.0F}, {-4.0F, 5.0F, 0.0F, 60.0F}};
    const uint32_t times[2] = {0, 9259};
    std::vector<uint8_t> data;
    for (size_t p = 0; p < 2; ++p) {
      size_t coordinate = 0;
      // Five slots of 4 bytes make the point step of 20. `coordinate` advances only on slots that
      // are not the time, so both layouts carry the same four values in the same order.
      for (size_t slot = 0; slot < 5; ++slot) {
        uint8_t bytes[4];
        if (slot == layout.t_at) {
          // The time is copied as integer bits, not converted to float. A decoder that assumed x
          // at offset 0 would, for "t first", return 0, 1, 2, 0 for the first point instead of 1,
          // 2, 0, 30.
          std::memcpy(bytes, &times[p], 4);
        } else {
          std::memcpy(bytes, &points[p][coordinate++], 4);
        }
        data.insert(data.end(), bytes, bytes + 4);
      }
    }
    std::string error;
    std::vector<float> out;
    ASSERT_EQ(decode(pointCloud2(1, 2, layout.fields, 20, 40, data).message(), false, error, out),
              CloudDecoding::kOk)
        << error;
    EXPECT_EQ(out, (std::vector<float>{1, 2, 0, 30, -4, 5, 0, 60}));
  }
}

// One refusal case. `scan` picks the decoder, and `result` separates a broken message (kMalformed)
// from a well-formed one that lacks what a point cloud needs (kUnsupported).
struct Malformed {
  const char* name;
  std::string message;
  bool scan;
  CloudDecoding result;
  const char* reason;  // a part of the error
};

TEST(Ros2CdrDecoding, MalformedMessagesAreRefusedWithTheirReason) {
  // Exactly two x, y, z points, so a 1 x 2 cloud with point_step 12 and row_step 24 would be
  // valid. Each case using it departs from that in the detail it names.
  const std::vector<uint8_t> six_floats(24, 0);
  // Offsets in the reasons count from the 4-byte encapsulation header. With an empty frame_id, its
  // length is at 12, its NUL at 16 and padding runs to 20; seven floats then put ranges at 48. In
  // the huge cloud, 65536 * 65536 wraps to 0 in 32 bits, so sizes must be compared in a wider
  // type.
  const std::vector<Malformed> cases = {
      {"empty message", "", true, CloudDecoding::kMalformed, "fewer than its 4-byte header"},
      {"parameter-list encapsulation", std::string("\x00\x03\x00\x00", 4) + std::string(40, '\0'),
       true, CloudDecoding::kMalformed, "is not plain CDR"},
      {"frame_id longer than the message",
       CdrBytes().i32(0).u32(0).u32(1000).raw({'a', 'b', 0}).message(), true,
       CloudDecoding::kMalformed, "header.frame_id at offset 12: a string of 1000 bytes, 3 left"},
      {"frame_id without its NUL", CdrBytes().i32(0).u32(0).u32(2).raw({'a', 'b'}).message(), true,
       CloudDecoding::kMalformed, "without its terminating NUL"},
      {"ranges of 2^32 - 1 elements",
       CdrBytes()
           .i32(0)
           .u32(0)
           .str("")
           .f32(0)
           .f32(0)
           .f32(0)
           .f32(0)
           .f32(0)
           .f32(0)
           .f32(0)
           .u32(0xFFFFFFFF)
           .f32(1)
           .message(),
       true, CloudDecoding::kMalformed, "ranges at offset 48: a sequence of 4294967295 elements"},
      {"intensities not one per range", laserScan({1, 2, 3}, {1, 2}).message(), true,
       CloudDecoding::kMalformed, "3 ranges and 2 intensities"},
      // A writer that left out the padding after "ab": every field after
      // it is read one byte off, and the message ends too soon.
      {"floats not aligned after the frame",
       CdrBytes().i32(0).u32(0).str("ab").raw(std::vector<uint8_t>(7 * 4 + 8, 0)).message(), true,
       CloudDecoding::kMalformed, "intensities"},
      {"fields of 2^32 - 1 elements",
       CdrBytes().i32(0).u32(0).str("").u32(1).u32(1).u32(0xFFFFFFFF).message(), false,
       CloudDecoding::kMalformed, "fields at offset 28: a sequence of 4294967295 elements"},
      {"data longer than the message",
       CdrBytes()
           .i32(0)
           .u32(0)
           .str("")
           .u32(1)
           .u32(1)
           .u32(0)
           .u8(0)
           .u32(12)
           .u32(12)
           .u32(1 << 30)
           .message(),
       false, CloudDecoding::kMalformed, "data at offset"},
      {"is_bigendian of value 2", pointCloud2(1, 2, kXyz, 12, 24, six_floats, 2).message(), false,
       CloudDecoding::kMalformed, "is_bigendian at offset"},
      {"field beyond point_step", pointCloud2(1, 2, kXyz, 10, 20, six_floats).message(), false,
       CloudDecoding::kMalformed, "field \"z\" does not fit point_step 10"},
      {"unknown datatype",
       pointCloud2(1, 2, {{"x", 0, 7}, {"y", 4, 9}}, 12, 24, six_floats).message(), false,
       CloudDecoding::kMalformed, "field \"y\" has unknown datatype 9"},
      {"point_step 0", pointCloud2(1, 2, kXyz, 0, 0, six_floats).message(), false,
       CloudDecoding::kMalformed, "point_step is 0"},
      {"row_step shorter than its points", pointCloud2(1, 2, kXyz, 12, 20, six_floats).message(),
       false, CloudDecoding::kMalformed, "do not fit row_step 20"},
      {"rows beyond the data", pointCloud2(2, 2, kXyz, 12, 24, six_floats).message(), false,
       CloudDecoding::kMalformed, "2 rows of 24 bytes do not fit the 24 bytes of data"},
      {"65536 x 65536 points in 24 bytes",
       pointCloud2(65536, 65536, kXyz, 12, 0xFFFFFFFF, six_floats).message(), false,
       CloudDecoding::kMalformed, "do not fit the 24 bytes of data"},
      {"no y field", pointCloud2(1, 2, {{"x", 0, 7}, {"z", 8, 7}}, 12, 24, six_floats).message(),
       false, CloudDecoding::kUnsupported, "no x and y fields"},
  };
  for (const Malformed& c : cases) {
    SCOPED_TRACE(c.name);
    std::string error;
    std::vector<float> out;
    EXPECT_EQ(decode(c.message, c.scan, error, out), c.result);
    EXPECT_NE(error.find(c.reason), std::string::npos) << error;
    // The decoder must finish its checks before asking for room, so a refused message leaves the
    // caller's buffer untouched.
    EXPECT_TRUE(out.empty());
  }
}

TEST(JsonPointCloudDecoding, MalformedCloudsAreRefusedWithTheirReason) {
  // A parser that recurses per bracket could exhaust the stack on this input. The expected reason
  // is the depth, not "not a JSON object", so the depth limit must act before the type of the root
  // is judged.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  // A fragment without braces, so each case can append its own data. The type is given both as the
  // number 7 and as the name FLOAT32, and the good case needs both spellings accepted.
  const std::string layout =
      R"("point_stride":12,"fields":[{"name":"x","offset":0,"type":7},)"
      R"({"name":"y","offset":4,"type":"FLOAT32"},{"name":"z","offset":8,"type":7}])";
  struct Case {
    const char* name;
    std::string message;
    CloudDecoding result;
    const char* reason;
  };
  // With a stride of 12, the good case's 16 base64 characters hold 12 bytes, one point. The last
  // case's 12 characters, one of them padding, hold 8 bytes, which is less than a point.
  const std::vector<Case> cases = {
      {"a cloud", "{" + layout + R"(,"data":"AACAPwAAAEAAAEBA","frame_id":"f"})",
       CloudDecoding::kOk, ""},
      {"nested 100000 deep", deep, CloudDecoding::kMalformed, "nested deeper than 16"},
      {"not JSON", "{\"point_stride\":", CloudDecoding::kMalformed, "not a JSON object"},
      {"an array", "[1,2]", CloudDecoding::kMalformed, "not a JSON object"},
      {"negative stride", R"({"point_stride":-1,"fields":[],"data":""})", CloudDecoding::kMalformed,
       "no point_stride"},
      {"data not base64", "{" + layout + R"(,"data":"AAAA*AAA"})", CloudDecoding::kMalformed,
       "data is not base64"},
      {"a field without an offset",
       R"({"point_stride":4,"fields":[{"name":"x","type":7}],"data":""})",
       CloudDecoding::kMalformed, "a field without a name, an offset and a type"},
      {"data not whole points", "{" + layout + R"(,"data":"AACAPwAAAEA="})",
       CloudDecoding::kMalformed, "data is not a whole number of points"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string error;
    std::string frame;
    std::vector<float> out;
    const auto room = [&](size_t n) {
      out.resize(n * 4);
      return out.data();
    };
    EXPECT_EQ(
        tavi_lidar::detail::decodeJsonPointCloudInto(c.message, room, 1U << 20, &error, &frame),
        c.result);
    // The good case has an empty reason, which find() locates at position 0, so this check holds
    // for it whatever the error text is.
    EXPECT_NE(error.find(c.reason), std::string::npos) << error;
    if (c.result == CloudDecoding::kOk) {
      EXPECT_EQ(out, (std::vector<float>{1, 2, 3, 0}));
      EXPECT_EQ(frame, "f");
    }
  }
}

TEST(Ros2CdrDecoding, EveryTruncationOfAMessageIsRefused) {
  std::vector<uint8_t> data;
  for (int i = 0; i < 24; ++i) {
    data.push_back(static_cast<uint8_t>(i));
  }
  for (const bool little : {true, false}) {
    for (const bool scan : {true, false}) {
      const std::string whole = scan ? laserScan({1, 2, 3}, {4, 5, 6}, little).message()
                                     : pointCloud2(1, 2, kXyz, 12, 24, data, 0, little).message();
      std::string error;
      std::vector<float> out;
      // The uncut message must decode first; otherwise the refusals below could come from some
      // other defect in it.
      ASSERT_EQ(decode(whole, scan, error, out), CloudDecoding::kOk) << error;
      // Starts at 0 and stops one byte short of the whole, so the cuts fall inside the header,
      // lengths, padding and elements, and for PointCloud2 also just before is_dense.
      for (size_t size = 0; size < whole.size(); ++size) {
        SCOPED_TRACE(std::string(scan ? "LaserScan" : "PointCloud2") + " cut to " +
                     std::to_string(size) + " bytes");
        // A copy of exactly `size` bytes: a read past it is seen by the
        // sanitizers.
        const std::string cut = whole.substr(0, size);
        // Cleared each time so that the check below sees the reason for this cut, not one left by
        // the previous cut.
        error.clear();
        EXPECT_EQ(decode(cut, scan, error, out), CloudDecoding::kMalformed);
        EXPECT_FALSE(error.empty());
      }
    }
  }
}

TEST(Ros2Recordings, AMalformedMessageIsReportedByNextAfterTheGoodOnes) {
  tavi_test::TempDir dir;
  auto file = McapBytes::start();
  // The schema text is only "...", yet the first message must decode, so the reader cannot depend
  // on that text for the layout. The schema is written before the channel that refers to its id 1,
  // and the channel before its messages.
  McapBytes::append(file, McapBytes::schema(1, "sensor_msgs/msg/LaserScan", "ros2msg", "..."));
  McapBytes::append(file, McapBytes::channel(3, 1, "/scan", "cdr"));
  const std::string good = laserScan({1, 2}).message();
  McapBytes::append(file, McapBytes::message(3, 1, 100, good));
  // The whole message is 68 bytes: the ranges count is at 52, two floats at 56 and the intensities
  // count at 64. Cutting 6 leaves 62, so after the count only 6 of the 8 bytes of ranges remain,
  // as the expected error says.
  McapBytes::append(file, McapBytes::message(3, 2, 200, good.substr(0, good.size() - 6)));
  McapBytes::finish(file);
  RecordingReader reader(McapBytes::save(dir.file("scan.mcap"), file));
  RecordedPointCloud cloud;
  ASSERT_TRUE(reader.next(cloud));
  EXPECT_EQ(cloud.points.size(), 2U);
  EXPECT_EQ(cloud.frame_id, "laser");
  try {
    reader.next(cloud);
    // Reached only if next() returns instead of throwing.
    FAIL() << "a truncated LaserScan was read";
  } catch (const RecordingError& e) {
    EXPECT_NE(std::string(e.what()).find(
                  "message 2 on topic \"/scan\" is not a point cloud: not a "
                  "sensor_msgs/msg/LaserScan in CDR: ranges at offset 52: a sequence of 2 "
                  "elements of 4 bytes, 6 bytes left"),
              std::string::npos)
        << e.what();
  }
  // The reader stays usable after the exception and has moved past the bad message: the next call
  // reports the end rather than throwing again.
  EXPECT_FALSE(reader.next(cloud));
}

}  // namespace
