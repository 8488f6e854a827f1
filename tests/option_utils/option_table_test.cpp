// The option table against a lidar: every option the single-line model lets
// a host write and read back round-trips through the simulator (so the
// commands, the access and the simulator's store agree for each row), and
// the irregular rows give the access the model families list.

#include <gtest/gtest.h>
#include <tavi_lidar/command_interface.h>
#include <tavi_lidar/option_table.h>

#include <array>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "detail/capability/multi_line_capabilities.h"
#include "detail/capability/single_line_capabilities.h"
#include "detail/device/lidar_option_mapper.h"
#include "support/sim_device.h"

namespace tavi_lidar {
namespace {

struct Row {
  LidarOption option;
  const char* name;
  bool has_set;
  bool has_get;
  bool text;
};

namespace commands {
using enum LidarCommandInterface;
constexpr auto NO_COMMAND = static_cast<LidarCommandInterface>(kNoCommand);
}  // namespace commands

std::vector<Row> rows() {
  std::vector<Row> all;
#define TAVI_TEST_ROW(name, value, set, get, kind, mapped, single, multi)                      \
  all.push_back({LidarOption::name, #name, static_cast<uint16_t>(commands::set) != kNoCommand, \
                 static_cast<uint16_t>(commands::get) != kNoCommand,                           \
                 std::string_view(#kind) == "TEXT"});
  TAVI_LIDAR_OPTION_TABLE(TAVI_TEST_ROW)
#undef TAVI_TEST_ROW
  return all;
}

using OptionTableAgainstTheSimulator = tavi_test::SimulatedDeviceTest;

TEST_F(OptionTableAgainstTheSimulator, EveryWritableReadableOptionRoundTrips) {
  size_t checked = 0;
  for (const Row& row : rows()) {
    if (!row.has_set || !row.has_get ||
        !device_->isOptionSupported(row.option, LidarOptionPermission::READ_WRITE)) {
      continue;
    }
    SCOPED_TRACE(row.name);
    ++checked;
    if (row.text) {
      const std::string written = std::string("v-") + row.name;
      ASSERT_EQ(device_->setOption(row.option, written.data(), written.size()), 0);
      std::array<char, 64> read{};
      size_t length = 0;
      ASSERT_EQ(device_->getOption(row.option, read.data(), read.size(), &length), 0);
      EXPECT_EQ(std::string(read.data(), ::strnlen(read.data(), length)), written);
    } else {
      const uint32_t written = 0x01020300u + static_cast<uint32_t>(row.option);
      ASSERT_EQ(device_->setUIntOption(row.option, written), 0);
      EXPECT_EQ(static_cast<uint32_t>(device_->getIntOption(row.option)), written);
    }
  }
  // IP, port, MAC, mask, speed, direction, protocol, work mode, serial, echo,
  // filter level and special mode.
  EXPECT_EQ(checked, 12u);
}

TEST_F(OptionTableAgainstTheSimulator, AnOptionOutsideTheMapIsReadByItsCommandCode) {
  // WARNING_INFO: readable on the single-line model, but not in the option
  // map and without a string form.
  EXPECT_EQ(detail::LidarOptionMapper::getCommandMap().count(LidarOption::WARNING_INFO), 0u);
  EXPECT_EQ(asStringLiteral(LidarOption::WARNING_INFO), "UNKNOWN");
  EXPECT_TRUE(device_->isOptionSupported(LidarOption::WARNING_INFO, LidarOptionPermission::READ));
  std::array<uint8_t, 4> bytes{0xFF, 0xFF, 0xFF, 0xFF};
  size_t length = 0;
  const auto code = static_cast<uint16_t>(LidarCommandInterface::GET_WARNING_INFO);
  ASSERT_EQ(device_->getOption(code, bytes.data(), bytes.size(), &length), 0);
  EXPECT_EQ(length, 4u);
  EXPECT_EQ(bytes, (std::array<uint8_t, 4>{0, 0, 0, 0}));
}

struct Access {
  bool listed;
  bool read;
  bool write;
};

Access accessOf(const LidarCapabilitiesInterface& model, LidarOption option) {
  return {model.isOptionSupported(option),
          model.isOptionSupported(option, LidarOptionPermission::READ),
          model.isOptionSupported(option, LidarOptionPermission::WRITE)};
}

TEST(OptionTableAccess, IrregularRowsGiveTheAccessTheModelsList) {
  struct Case {
    LidarOption option;
    Access single_line;
    Access multi_line;
  };
  const Case cases[] = {
      // Write-only on the single-line model, read/write on the multi-line.
      {LidarOption::APPLY_CONFIGS, {true, false, true}, {true, true, true}},
      // Multi-line only; the first upgrade step alone is readable.
      {LidarOption::START_MCU_UPGRADE, {false, false, false}, {true, true, true}},
      {LidarOption::END_MCU_UPGRADE, {false, false, false}, {true, false, true}},
      // Single-line only.
      {LidarOption::SPECIAL_MODE, {true, true, true}, {false, false, false}},
      {LidarOption::WARNING_INFO, {true, true, false}, {false, false, false}},
      // Granted both ways though one direction has no command.
      {LidarOption::FPGA_VERSION, {true, true, true}, {true, true, true}},
      {LidarOption::REBOOT, {true, true, true}, {true, true, true}},
      {LidarOption::ENABLE_STREAMING, {true, true, true}, {true, true, true}},
      // Regular rows beside them.
      {LidarOption::INITIATE_DEVICE_CONNECTION, {true, false, true}, {true, false, true}},
      {LidarOption::PRODUCT_MODEL, {true, true, false}, {true, true, false}},
  };
  const SingleLineCapabilities single_line;
  const MultiLineCapabilities multi_line;
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.option));
    const Access single = accessOf(single_line, c.option);
    const Access multi = accessOf(multi_line, c.option);
    EXPECT_EQ(single.listed, c.single_line.listed);
    EXPECT_EQ(single.read, c.single_line.read);
    EXPECT_EQ(single.write, c.single_line.write);
    EXPECT_EQ(multi.listed, c.multi_line.listed);
    EXPECT_EQ(multi.read, c.multi_line.read);
    EXPECT_EQ(multi.write, c.multi_line.write);
  }
  // 28 options on the single-line model, 42 on the multi-line.
  size_t single_count = 0;
  size_t multi_count = 0;
  for (const Row& row : rows()) {
    single_count += single_line.isOptionSupported(row.option) ? 1u : 0u;
    multi_count += multi_line.isOptionSupported(row.option) ? 1u : 0u;
  }
  EXPECT_EQ(single_count, 28u);
  EXPECT_EQ(multi_count, 42u);
}

}  // namespace
}  // namespace tavi_lidar
