// Packet dispatch, the synchronous command exchange and option access.
#include <tavi_lidar/check.h>
#include <tavi_lidar/command_interface.h>

#include <algorithm>
#include <optional>
#include <stdexcept>

#include "detail/byte_order.h"
#include "detail/device/device_impl.h"
#include "detail/device/lidar_option_mapper.h"
#include "detail/log.h"
#include "detail/network_comm/network_comm.h"
#include "detail/protocol/command_packet.h"
#include "detail/protocol/scan_block_count.h"
#include "detail/protocol/scan_packet.h"

namespace tavi_lidar::detail {
namespace {

enum class Direction { kSet, kGet };

// The option's command in one direction; logs "Unknown option: {}" when the
// map has none.
std::optional<uint16_t> commandFor(LidarOption option, Direction direction) {
  // Each entry pairs a set code with a get code. An option that has only one of them holds
  // kNoCommand in the other place and is reported as unknown in that direction.
  const auto& map = LidarOptionMapper::getCommandMap();
  const auto it = map.find(option);
  if (it != map.end()) {
    const auto code =
        static_cast<uint16_t>(direction == Direction::kSet ? it->second.first : it->second.second);
    if (code != kNoCommand) {
      return code;
    }
  }
  TAVI_LOG_ERROR("Unknown option: {}", static_cast<uint32_t>(option));
  return std::nullopt;
}

}  // namespace

namespace device_detail {

// Returns the exception instead of throwing it, leaving the throw to the caller. The result is
// read as a Status value.
std::runtime_error getOptionFailure(LidarOption const& option, int result) {
  return std::runtime_error(fmt::format("Failed to get option: {} with error: {}",
                                        asStringLiteral(option),
                                        asStringLiteral(static_cast<Status>(result))));
}

std::runtime_error notSupported(LidarOption const& option) {
  return std::runtime_error(fmt::format("Option {} is not supported", asStringLiteral(option)));
}

void logGettingOption(LidarOption const& option) {
  TAVI_LOG_INFO("Getting option: {}", asStringLiteral(option));
}

}  // namespace device_detail

// Explicit instantiation emits the template's code for these four value types here.
template int DeviceImpl::getOption<int>(LidarOption const&);
template bool DeviceImpl::getOption<bool>(LidarOption const&);
template unsigned short DeviceImpl::getOption<unsigned short>(LidarOption const&);
template float DeviceImpl::getOption<float>(LidarOption const&);

// Needs network_comm_ and network_config_ to be set. The framer and the scan sink are put in place
// before any callback is installed, so the first received bytes already find a configured path.
// The callbacks capture this, so the device must outlive their use.
void DeviceImpl::registerDataCallbacks() {
  TAVI_CHECK_NOTNULL(network_config_);
  if (network_comm_->getProtocolType() == LidarProtocolType::TCP) {
    // A TCP channel delivers a byte stream: cut it into packets first.
    receive_path_.useStreamFramer();
  }
  if (type_ == LidarType::SINGLE_LINE) {
    ReceivePath::ScanSink scans;
    // The path borrows the device's own assembler, the same one whose block count setOption()
    // changes.
    scans.assembler = &scan_assembler_;
    // Reads both flags at each call, so stopping the stream takes effect without wiring the path
    // again.
    scans.accepting = [this] { return streaming_ && !orphaned_; };
    scans.publish = [this](const ScanAssembler::Revolution& revolution) {
      publishScanFrame(revolution.frame_id, revolution.timestamp, revolution.meta,
                       *revolution.ranges, *revolution.intensities);
    };
    receive_path_.setScanSink(std::move(scans));
  }
  // The inner lambda outlives this call, so slot and handle are captured by value. With handle
  // false the data is only counted.
  auto counted = [this](size_t slot, bool handle) {
    return [this, slot, handle](uint8_t const* data, size_t size) {
      receive_path_.onReceived(slot, data, size, handle);
    };
  };
  if (network_config_->isSinglePort()) {
    TAVI_LOG_INFO("Registering data callback for single port");
    network_comm_->setOnDataCallback(counted(kSingleChannelSlot, true));
  } else {
    // Responses and scan data both arrive on the command channel; the other
    // channels are only counted.
    TAVI_LOG_INFO("Registering data callback for command channel");
    for (LidarChannelType type : network_comm_->getChannelTypes()) {
      const auto slot = static_cast<size_t>(type);
      // Slot 5 belongs to the single port, so channel types must stay within 0 to 4. A slot of 6
      // would even run into the next counter group: datagramsOf(6) is the same index as kBytes0.
      if (slot >= kSingleChannelSlot) {
        continue;
      }
      network_comm_->setOnDataCallback(type, counted(slot, type == LidarChannelType::COMMAND));
    }
  }
}

// Enters the receive path at its packet step, whereas the transport's callbacks go in through
// onReceived().
void DeviceImpl::genericDataCallback(uint8_t const* data, size_t size) {
  receive_path_.onPacket(data, size);
}

void DeviceImpl::onCommandResponseReceived(uint8_t const* data, size_t size) {
  receive_path_.onCommandResponse(data, size);
}

// Picks the same channel whose data registerDataCallbacks() handles rather than only counts, so a
// request and its response share one channel.
void DeviceImpl::sendRequest(const std::vector<uint8_t>& request) {
  TAVI_CHECK_NOTNULL(network_comm_);
  TAVI_CHECK_NOTNULL(network_config_);
  if (network_config_->isSinglePort()) {
    network_comm_->sendData(request);
  } else {
    network_comm_->sendData(LidarChannelType::COMMAND, request);
  }
}

// Throws on a timeout or a fail-fast refusal; the LidarOption overloads below catch this and
// return 1.
void DeviceImpl::sendCommandAndWaitForResponse(uint16_t code, void const* data, size_t length,
                                               void* out, size_t* outLength) {
  command_exchange_.exchange(code, data, length, out, outLength);
}

// Takes the command code as given, without the option map. Unlike the LidarOption overload, it
// leaves scan_speed_rpm_ and the assembler's block count as they are.
int DeviceImpl::setOption(uint16_t const& code, void const* data, size_t length) {
  return command_exchange_.setOption(code, data, length);
}

int DeviceImpl::getOption(uint16_t const& code, void* data, size_t length, size_t* outLength) {
  return command_exchange_.getOption(code, data, length, outLength);
}

int DeviceImpl::setOption(LidarOption const& option, void const* data, size_t size) {
  TAVI_LOG_INFO("Setting option: {}", asStringLiteral(option));
  const auto code = commandFor(option, Direction::kSet);
  // Nothing has been sent at this point; commandFor() has already logged the reason.
  if (!code) {
    return 1;
  }
  try {
    sendCommandAndWaitForResponse(*code, data, size, nullptr, nullptr);
  } catch (const std::exception& e) {
    TAVI_LOG_ERROR("Failed to set option: {} with error: {}", asStringLiteral(option), e.what());
    return 1;
  }
  // Local state follows the device only after the exchange was answered, so a timeout keeps the
  // old speed. The value is read as four big-endian bytes: 00 00 02 58 gives 600. A shorter write
  // is still sent but leaves the stored speed alone.
  if (option == LidarOption::SCAN_SPEED && size >= 4) {
    scan_speed_rpm_ = readBe32(static_cast<uint8_t const*>(data));
  }
  // A write of fewer than four bytes carries no work mode.
  if (option == LidarOption::WORK_MODE && type_ == LidarType::SINGLE_LINE && size >= 4) {
    // The assembler must expect the block count of the new mode. Other device types skip this
    // because registerDataCallbacks() connects the assembler for SINGLE_LINE only.
    scan_assembler_.setBlockCount(
        scanBlockCountForWorkMode(readBe32(static_cast<uint8_t const*>(data))));
  }
  return 0;
}

int DeviceImpl::getOption(LidarOption const& option, void* data, size_t size, size_t* outLength) {
  const auto code = commandFor(option, Direction::kGet);
  if (!code) {
    return 1;
  }
  try {
    // The buffer serves twice: its size bytes go out as the request payload, then the answer
    // overwrites them. On failure the exchange throws before copying, so data and *outLength keep
    // their values. Pass a non-null outLength, or the call returns 0 without filling data.
    sendCommandAndWaitForResponse(*code, data, size, data, outLength);
  } catch (const std::exception& e) {
    TAVI_LOG_ERROR("Failed to get option: {} with error: {}", asStringLiteral(option), e.what());
    return 1;
  }
  return 0;
}

}  // namespace tavi_lidar::detail
