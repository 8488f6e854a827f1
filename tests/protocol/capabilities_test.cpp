/*
 * Checks the rules that decide what a lidar family may be asked to do: which options with which
 * permission, which streams, and which stream frequencies. The permission rule is tested by itself
 * first, then through the option tables of the single-line and multi-line families side by side.
 * No device is involved; the capability objects answer from their own tables.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "detail/capability/lidar_parameter.h"
#include "detail/capability/multi_line_capabilities.h"
#include "detail/capability/single_line_capabilities.h"
#include "support/log_capture.h"

namespace tavi_lidar {
namespace {

using O = LidarOption;
using P = LidarOptionPermission;

// The grant has to cover all that is requested. READ_WRITE therefore satisfies a READ request, but
// a READ grant does not satisfy a READ_WRITE request.
TEST(Permission, RequestRule) {
  struct Case {
    P requested;
    P granted;
    bool ok;
  };
  const Case cases[] = {
      {P::READ, P::READ, true},
      {P::READ, P::WRITE, false},
      {P::READ, P::READ_WRITE, true},
      {P::WRITE, P::READ, false},
      {P::WRITE, P::WRITE, true},
      {P::WRITE, P::READ_WRITE, true},
      {P::READ_WRITE, P::READ, false},
      {P::READ_WRITE, P::WRITE, false},
      {P::READ_WRITE, P::READ_WRITE, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isPermissionGranted(c.requested, c.granted), c.ok)
        << static_cast<int>(c.requested) << " on " << static_cast<int>(c.granted);
  }
}

TEST(Capabilities, OptionTables) {
  const SingleLineCapabilities single;
  const MultiLineCapabilities multi;
  struct Case {
    O option;
    P requested;
    bool single_ok;
    bool multi_ok;
  };
  // The two flags are the expected answers of the single-line and the multi-line family.
  // APPLY_CONFIGS shows that support depends on the permission too: single-line lidars may write
  // it but not read it, while multi-line lidars may do both.
  const Case cases[] = {
      {O::SPECIAL_MODE, P::READ, true, false},
      {O::WARNING_INFO, P::READ, true, false},
      {O::START_MCU_UPGRADE, P::READ, false, true},
      {O::APPLY_CONFIGS, P::READ, false, true},
      {O::APPLY_CONFIGS, P::WRITE, true, true},
      {O::PRODUCT_MODEL, P::WRITE, false, false},
      {O::PRODUCT_MODEL, P::READ, true, true},
      {O::FPGA_VERSION, P::READ_WRITE, true, true},
      {O::INITIATE_DEVICE_CONNECTION, P::READ_WRITE, false, false},
      {O::TX_VOLTAGE, P::READ, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(asStringLiteral(c.option));
    EXPECT_EQ(single.isOptionSupported(c.option, c.requested), c.single_ok);
    EXPECT_EQ(multi.isOptionSupported(c.option, c.requested), c.multi_ok);
  }
  EXPECT_TRUE(single.isOptionSupported(O::SPECIAL_MODE));
  EXPECT_FALSE(single.isOptionSupported(O::START_MCU_UPGRADE));
  EXPECT_FALSE(multi.isOptionSupported(O::WARNING_INFO));
  EXPECT_TRUE(multi.isOptionSupported(O::START_MCU_UPGRADE));
}

TEST(Capabilities, StreamTables) {
  const SingleLineCapabilities single;
  const MultiLineCapabilities multi;
  using S = LidarStreamType;
  // The families split the stream types between them: SCAN belongs to single-line, the other three
  // to multi-line.
  for (auto stream : {S::IMU, S::POINT_CLOUD, S::RESERVED, S::SCAN}) {
    EXPECT_EQ(single.isStreamSupported(stream), stream == S::SCAN);
    EXPECT_EQ(multi.isStreamSupported(stream), stream != S::SCAN);
  }
  // A number outside the enumeration is answered with false, not with an exception.
  EXPECT_FALSE(single.isStreamSupported(static_cast<S>(9)));
}

TEST(Capabilities, StreamFrequencies) {
  tavi_test::LogCapture log;
  const SingleLineCapabilities single;
  for (double hz : {15.0, 20.0, 25.0, 30.0}) {
    EXPECT_TRUE(single.isStreamFreqSupported(LidarStreamType::SCAN, hz)) << hz;
  }
  EXPECT_FALSE(single.isStreamFreqSupported(LidarStreamType::SCAN, 20.5));
  EXPECT_EQ(log.lines().size(), 0u);  // an unlisted frequency is refused silently

  // Unlike an unlisted frequency, an unsupported stream leaves an error line, which names the
  // stream by its number.
  EXPECT_FALSE(single.isStreamFreqSupported(LidarStreamType::POINT_CLOUD, 20.0));
  EXPECT_EQ(log.count(spdlog::level::err, "Stream type 1 is not supported"), 1u);

  const MultiLineCapabilities multi;
  // IMU is a supported stream of this family, yet asking for its frequency throws instead of
  // returning false, so a positive isStreamSupported does not make this call free of exceptions.
  EXPECT_THROW(multi.isStreamFreqSupported(LidarStreamType::IMU, 20.0), std::out_of_range);
}

TEST(LidarParameter, RegistryStartsEmpty) {
  const detail::SingleLineParameter single;
  const detail::MultiLineParameter multi;
  EXPECT_FALSE(single.hasParameter("scan_speed"));
  EXPECT_FALSE(multi.hasParameter(""));
}

}  // namespace
}  // namespace tavi_lidar
