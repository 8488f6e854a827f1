/*
 * Runs the option helpers against a simulated lidar and checks both ends of the exchange: the
 * request code and payload the simulator recorded, and the value a helper decodes from a prepared
 * reply. The fixture's device and simulator are shared by the steps of a test, so recorded
 * requests have to be cleared before a step that counts its own. Failures take several forms here,
 * namely a status, a fixed value such as -1 or an empty string, or an exception. The last test
 * builds its own simulator and a multi-line device, because it checks options that family does not
 * support.
 */
#include <gtest/gtest.h>
#include <tavi_lidar/command_interface.h>
#include <tavi_lidar/option_utils.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/log_capture.h"
#include "support/sim_device.h"

namespace tavi_lidar {
namespace {

using Bytes = std::vector<uint8_t>;
using DevicePtr = std::shared_ptr<Device>;

class OptionHelpers : public tavi_test::SimulatedDeviceTest {
 protected:
  // Returned by value, so a test can keep the list while the simulator goes on recording.
  std::vector<tavi_lidar_sim::ReceivedRequest> requests() const { return simulator_->requests(); }
};

TEST_F(OptionHelpers, WritesSendTheirWireBytes) {
  struct Case {
    const char* name;
    std::function<Status(DevicePtr)> write;
    uint16_t code;
    Bytes payload;
  };
  const Case cases[] = {
      {"ip address, octets reversed",
       [](DevicePtr d) { return setIPAddress(d, "192.168.1.100"); },
       0x101,
       {0x64, 0x01, 0xA8, 0xC0}},
      {"subnet mask",
       [](DevicePtr d) { return setSubnetMask(d, "255.255.255.0"); },
       0x104,
       {0x00, 0xFF, 0xFF, 0xFF}},
      {"port", [](DevicePtr d) { return setPort(d, 2402); }, 0x102, {0x00, 0x00, 0x09, 0x62}},
      {"scan speed", [](DevicePtr d) { return setScanSpeed(d, 1200); }, 0x105, {0, 0, 0x04, 0xB0}},
      {"scan direction", [](DevicePtr d) { return setScanDirection(d, 1); }, 0x106, {0, 0, 0, 1}},
      {"transfer protocol",
       [](DevicePtr d) { return setTransferProtocol(d, 1); },
       0x107,
       {0, 0, 0, 1}},
      {"work mode", [](DevicePtr d) { return setWorkMode(d, 3); }, 0x108, {0, 0, 0, 3}},
      {"echo mode", [](DevicePtr d) { return setEchoMode(d, 2); }, 0x10D, {0, 0, 0, 2}},
      {"filter level", [](DevicePtr d) { return setFilterLevel(d, 4); }, 0x111, {0, 0, 0, 4}},
      {"special mode", [](DevicePtr d) { return setSpacialMode(d, 1); }, 0x110, {0, 0, 0, 1}},
      {"enable streaming",
       [](DevicePtr d) { return setEnableStreaming(d, 0); },
       0x10F,
       {0, 0, 0, 0}},
      {"reboot", [](DevicePtr d) { return reboot(d); }, 0x10B, {0, 0, 0, 1}},
      {"apply configs", [](DevicePtr d) { return applyConfigs(d); }, 0x10E, {0, 0, 0, 1}},
      {"set apply configs", [](DevicePtr d) { return setApplyConfigs(d, 7); }, 0x10E, {0, 0, 0, 7}},
      {"connection handshake",
       [](DevicePtr d) { return initiateConnection(d); },
       0x109,
       {0x54, 0x41, 0x56, 0x49}},
      {"serial number, raw bytes", [](DevicePtr d) { return setSerialNumber(d, "SN-42"); }, 0x10A,
       Bytes{'S', 'N', '-', '4', '2'}},
      {"empty serial number", [](DevicePtr d) { return setSerialNumber(d, ""); }, 0x10A, Bytes{}},
      {"mac address, raw bytes", [](DevicePtr d) { return setMACAddress(d, "aa:bb"); }, 0x103,
       Bytes{'a', 'a', ':', 'b', 'b'}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Drops what earlier rows left behind; without it the count of one below would fail from the
    // second row on.
    simulator_->clearObservations();
    EXPECT_EQ(c.write(device_), Status::OK);
    const auto sent = requests();
    // Fatal, because the next lines index the first element. It ends the whole test, so later rows
    // are not tried after such a failure.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].code, c.code);
    EXPECT_EQ(sent[0].payload, c.payload);
  }
}

TEST_F(OptionHelpers, HandshakeMatchesTheConstantTheDeviceConnectsWith) {
  // The lidar answers the handshake only for the exact four bytes.
  EXPECT_EQ(initiateConnection(device_), Status::OK);
  EXPECT_EQ(simulator_->counters().rejected_handshakes, 0u);
  Bytes expected(4);
  for (size_t i = 0; i < 4; ++i) {
    // The shifts are 24, 16, 8 and 0, so the highest byte of the constant comes first, as with
    // other integers on the wire.
    expected[i] = static_cast<uint8_t>(kConnectionInitiationValue >> (24 - 8 * i));
  }
  EXPECT_EQ(requests().at(0).payload, expected);
}

TEST_F(OptionHelpers, IntegerAndAddressReadsDecodeTheReply) {
  // Replies are prepared under the read code, which is not always the write code plus 0x100:
  // filter level is written with 0x111 and read with 0x218.
  simulator_->setIntValue(0x205, 1200);
  EXPECT_EQ(getScanSpeed(device_), 1200);
  simulator_->setIntValue(0x202, 2402);
  EXPECT_EQ(getPort(device_), 2402);
  simulator_->setIntValue(0x208, 3);
  EXPECT_EQ(getWorkMode(device_), 3);
  simulator_->setIntValue(0x218, 5);
  EXPECT_EQ(getFilterLevel(device_), 5);
  simulator_->setIntValue(0x217, 1);
  EXPECT_EQ(getSpacialMode(device_), 1);
  // No reply is prepared for the spin speed; the expected value is the simulator's own speed.
  EXPECT_EQ(getSpinSpeed(device_), static_cast<int>(simulator_->rpm()));

  // What setIPAddress wrote reads back as the same text.
  ASSERT_EQ(setIPAddress(device_, "10.1.2.3"), Status::OK);
  EXPECT_EQ(getIPAddress(device_), "10.1.2.3");
  ASSERT_EQ(setSubnetMask(device_, "255.255.0.0"), Status::OK);
  EXPECT_EQ(getSubnetMask(device_), "255.255.0.0");
}

TEST_F(OptionHelpers, TextReadsStopAtTheFirstZeroAndTheBufferEnd) {
  // The reading helper is stored as a function, so one loop can cover getters that differ in reply
  // code and in how much text they keep.
  struct Case {
    const char* name;
    uint16_t read_code;
    std::function<std::string(DevicePtr)> read;
    Bytes reply;
    std::string expected;
  };
  const Bytes serial20(20, 'S');
  const std::string mac_text = "02:54:51:00:24:01";
  // A getter copies up to the first zero byte or its own limit, whichever comes first. A serial
  // number of 20 characters is cut to 15, while all 17 characters of a MAC address survive. In the
  // firmware row the 'x' behind the zero is dropped, and the binary MAC 02 54 00 ... ends after
  // two bytes.
  const Case cases[] = {
      {"20-byte serial keeps 15", 0x209, getSerialNumber, serial20, std::string(15, 'S')},
      {"short serial", 0x209, getSerialNumber, Bytes{'A', 'B', 'C'}, "ABC"},
      {"mac with zero third byte", 0x203, getMACAddress, Bytes{0x02, 0x54, 0x00, 0x11, 0x22, 0x33},
       "\x02\x54"},
      {"mac text fits", 0x203, getMACAddress, Bytes(mac_text.begin(), mac_text.end()), mac_text},
      {"firmware", 0x20B, getFirmwareVersion, Bytes{'F', 'W', '1', 0, 'x'}, "FW1"},
      {"fpga", 0x20C, getFPGAVersion, Bytes{'F', 'P', 'G', 'A'}, "FPGA"},
      {"model", 0x20A, getProductModel, Bytes{'T', 'Q', '4', '1', '0'}, "TQ410"},
      {"empty reply", 0x20A, getProductModel, Bytes{}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    simulator_->setReadValue(c.read_code, c.reply);
    EXPECT_EQ(c.read(device_), c.expected);
  }
}

TEST_F(OptionHelpers, FailedTextReadGivesAnEmptyString) {
  // With this fault set the read fails, and the caller gets the same empty string as for an empty
  // reply, so the text alone does not tell the two apart.
  simulator_->updateFaults([](tavi_lidar_sim::FaultConfig& f) { f.silent = true; });
  EXPECT_EQ(getFirmwareVersion(device_), "");
}

// The conversion error reaches the caller as an exception instead of a Status, so callers of these
// two setters must be ready for both.
TEST_F(OptionHelpers, AddressTextThatIsNotIpv4ThrowsBeforeSending) {
  EXPECT_THROW(setIPAddress(device_, "lidar.local"), std::invalid_argument);
  EXPECT_THROW(setSubnetMask(device_, "255.255.255.256"), std::invalid_argument);
  // Nothing was cleared in this test, so it relies on the fixture handing over a device with no
  // requests recorded yet.
  EXPECT_TRUE(requests().empty());
}

// The option map has no entry for WARNING_INFO and no read code for ENABLE_STREAMING, so there is
// no command to send for either.
TEST_F(OptionHelpers, ReadsWithoutAReadCommandThrow) {
  EXPECT_THROW(getWarningInfo(device_), std::runtime_error);
  EXPECT_THROW(getEnableStreaming(device_), std::runtime_error);
}

// The multi-line family does not list SPECIAL_MODE nor WARNING_INFO.
TEST(OptionHelpersUnsupported, GiveTheFixedResultAndOneLineWithoutContactingTheDevice) {
  tavi_lidar_sim::SimulatorConfig config;
  config.pacing = tavi_lidar_sim::Pacing::kManual;
  auto simulator = tavi_test::startSimulator(config);
  auto device = DeviceFactory::create(
      tavi_test::simulatorDeviceConfig(*simulator, "multi", LidarType::MULTI_LINE));
  // Must follow the creation of the device, so that the final check for no requests covers the
  // three helper calls alone.
  simulator->clearObservations();

  // Starts after the device exists, because the loop at the end expects every captured line to
  // come from the helpers' source file.
  tavi_test::LogCapture log;
  EXPECT_EQ(getSpacialMode(device), -1);
  EXPECT_EQ(setSpacialMode(device, 1), Status::ERROR);
  // The same call throws on the fixture's device; here the unsupported option is answered with -1
  // before any command is looked up.
  EXPECT_EQ(getWarningInfo(device), -1);
  EXPECT_EQ(log.count(spdlog::level::err, "get special mode is not supported"), 1u);
  EXPECT_EQ(log.count(spdlog::level::err, "set special mode is not supported"), 1u);
  EXPECT_EQ(log.count(spdlog::level::err, "get warning info is not supported"), 1u);
  EXPECT_TRUE(simulator->requests().empty());
  for (const auto& line : log.lines()) {
    EXPECT_NE(line.file.find("option_helpers.cpp"), std::string::npos) << line.message;
  }
}

}  // namespace
}  // namespace tavi_lidar
