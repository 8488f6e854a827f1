// The device: its parts wired together, lifecycle, device information and
// teardown.
#include "detail/device/device_impl.h"

#include <tavi_lidar/check.h>
#include <tavi_lidar/command_interface.h>
#include <tavi_lidar/frame.h>
#include <tavi_lidar/lidar_packet.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "detail/byte_order.h"
#include "detail/capability/multi_line_capabilities.h"
#include "detail/capability/single_line_capabilities.h"
#include "detail/device/channel_wiring.h"
#include "detail/device/stream_silence.h"
#include "detail/frame/scan_frame_impl.h"
#include "detail/log.h"
#include "detail/network_comm/network_comm.h"
#include "detail/network_comm/network_comm_factory.h"
#include "detail/protocol/scan_block_count.h"
#include "detail/protocol/scan_packet.h"

namespace tavi_lidar::detail {
namespace {

constexpr size_t kIdentityReadSize = 64;

// "15, 20, 25, 30": the frequencies a warning offers instead.
std::string frequencyList(const std::vector<double>& frequencies) {
  std::string text;
  for (const double frequency : frequencies) {
    text += (text.empty() ? "" : ", ") + fmt::format("{}", frequency);
  }
  return text;
}

std::array<uint8_t, 4> be32(uint32_t value) {
  std::array<uint8_t, 4> bytes{};
  writeBe32(bytes.data(), value);
  return bytes;
}

}  // namespace

template int DeviceImpl::getOption<int>(LidarOption const&);
template bool DeviceImpl::getOption<bool>(LidarOption const&);
template unsigned short DeviceImpl::getOption<unsigned short>(LidarOption const&);
template float DeviceImpl::getOption<float>(LidarOption const&);

DeviceImpl::DeviceImpl(std::shared_ptr<DeviceConfig> const& config) : config_(config) {
  try {
    init();
  } catch (...) {
    // Members are destroyed in reverse order; the transport must go first so
    // that its loop thread no longer calls into this object.
    initialized_ = false;
    heartbeat_.stop();
    tcp_reconnection_.join();
    network_comm_.reset();
    throw;
  }
}

void DeviceImpl::init() {
  TAVI_CHECK_NOTNULL(config_);
  name_ = config_->getDeviceName();
  TAVI_LOG_INFO("Initializing device: {}", name_);
  type_ = config_->getLidarType();
  info_.name = name_;
  info_.type = asStringLiteral(type_);

  network_config_ = config_->getNetworkConfig();
  if (!network_config_) {
    throw std::invalid_argument("Device '" + name_ + "' has no network configuration");
  }
  info_.ip = network_config_->getIp();
  info_.port = network_config_->getPort();

  network_comm_ = NetworkCommFactory::create(network_config_);
  TAVI_CHECK_NOTNULL(network_comm_);

  switch (type_) {
    case LidarType::SINGLE_LINE:
      capabilities_ = std::make_shared<SingleLineCapabilities>();
      break;
    case LidarType::MULTI_LINE:
      capabilities_ = std::make_shared<MultiLineCapabilities>();
      break;
    default:
      throw std::runtime_error("Unsupported lidar model");
  }

  registerDataCallbacks();
  statistics_.openSockets(*network_comm_, network_config_->isSinglePort());

  const DeviceParams& settings = config_->getParams();
  scan_assembler_.setCompleteOnly(settings.complete_revolutions_only);
  if (settings.complete_revolutions_only) {
    TAVI_LOG_INFO("Device {} publishes complete revolutions only", name_);
  }
  if (settings.recover_connection) {
    recover_connection_ = settings.enable_heartbeat;
    recover_on_reconnect_ = network_comm_->getProtocolType() == LidarProtocolType::TCP;
    if (recover_connection_) {
      TAVI_LOG_INFO("Device {} recovers its connection when the lidar answers again", name_);
    } else if (recover_on_reconnect_) {
      TAVI_LOG_INFO(
          "Device {} recovers its connection when its TCP connection is re-established; "
          "without enable_heartbeat a lidar that stops answering is not detected",
          name_);
    } else {
      TAVI_LOG_WARN("Device {}: recover_connection needs enable_heartbeat; recovery is off", name_);
    }
  }

  recovery_ = std::make_unique<Recovery>(name_, recoverySteps());
  watchTcpReconnections();

  const bool connected = initiateConnection() == 0;
  if (!connected) {
    TAVI_LOG_ERROR("Failed to connect to device: {}", name_);
  } else {
    TAVI_LOG_INFO("Connected to device: {}", name_);
  }

  loadDeviceInfo();
  if (type_ == LidarType::SINGLE_LINE) {
    configureScanBlockSizeBasedOnWorkMode();
  }
  initialized_ = true;

  const DeviceParams& params = config_->getParams();
  TAVI_LOG_INFO("enable_heartbeat: {}", params.enable_heartbeat ? "true" : "false");
  if (params.enable_heartbeat) {
    configureStreamWatch();
    // The probe: a GET_SERIAL_NUMBER exchange with a 64-byte zero payload.
    heartbeat_.start(
        [this] {
          // Probes and reconnections are never refused by fail-fast.
          command_exchange_.exemptThisThread();
          std::array<uint8_t, kIdentityReadSize> buffer{};
          size_t length = 0;
          return getOption(LidarOption::SERIAL_NUMBER, buffer.data(), buffer.size(), &length) == 0;
        },
        params.max_heartbeat_fail_allowed, params.heartbeat_interval_ms, connected,
        [this](bool reachable, const std::string& reason) {
          onReachabilityChanged(reachable, reason);
        });
  }
  TAVI_LOG_INFO("Device {} initialized", name_);
}

DeviceImpl::~DeviceImpl() {
  TAVI_LOG_INFO("Destroying device: {}", name_);
  if (recover_connection_) {
    // No reconnection may switch the stream back on behind the stop below.
    heartbeat_.stop();
  }
  stopTcpReconnectionRecovery();
  if (streaming_) {
    stop();
  }
  streaming_ = false;
  initialized_ = false;
  heartbeat_.stop();
  TAVI_LOG_INFO("Device {} destroyed", name_);
  // Stop the receive path before the members it uses disappear.
  network_comm_.reset();
}

DeviceInfo DeviceImpl::getInfo() const {
  std::lock_guard<std::mutex> lock(info_mutex_);
  return info_;
}

bool DeviceImpl::isOptionSupported(LidarOption const& option) const {
  return capabilities_->isOptionSupported(option);
}

bool DeviceImpl::isOptionSupported(LidarOption const& option,
                                   LidarOptionPermission const& permission) const {
  return capabilities_->isOptionSupported(option, permission);
}

bool DeviceImpl::isStreamSupported(LidarStreamType const& stream) const {
  return capabilities_->isStreamSupported(stream);
}

int DeviceImpl::initiateConnection() {
  TAVI_LOG_INFO("Connecting to device: {}", name_);
  const auto payload = be32(kConnectionInitiationValue);
  return setOption(LidarOption::INITIATE_DEVICE_CONNECTION, payload.data(), payload.size());
}

void DeviceImpl::loadDeviceInfo() {
  struct Read {
    LidarOption option;
    std::string DeviceInfo::*field;
    const char* line;
  };
  static constexpr Read kReads[] = {
      {LidarOption::SERIAL_NUMBER, &DeviceInfo::serial_number, "Serial number: {}"},
      {LidarOption::FIRMWARE_VERSION, &DeviceInfo::firmware_version, "Firmware version: {}"},
      {LidarOption::FPGA_VERSION, &DeviceInfo::fpga_version, "FPGA version: {}"},
      {LidarOption::PRODUCT_MODEL, &DeviceInfo::model, "Product model: {}"},
  };
  DeviceInfo info = getInfo();
  for (const Read& read : kReads) {
    std::array<char, kIdentityReadSize> buffer{};
    size_t length = 0;
    if (getOption(read.option, buffer.data(), buffer.size(), &length) != 0) {
      length = 0;
    }
    length = std::min(length, buffer.size());
    const char* begin = buffer.data();
    const char* end = std::find(begin, begin + length, '\0');
    info.*read.field = std::string(begin, end);
    TAVI_LOG_INFO(fmt::runtime(read.line), info.*read.field);
  }
  std::lock_guard<std::mutex> lock(info_mutex_);
  info_ = std::move(info);
}

int DeviceImpl::start() {
  TAVI_LOG_INFO("Starting device: {}", name_);
  const auto off = be32(0);
  setOption(LidarOption::ENABLE_STREAMING, off.data(), off.size());
  // The lidar may send the first block right behind its answer, before this
  // thread runs again: accept scan data from the moment the request leaves.
  scan_assembler_.resyncFrameIds();
  const bool was_streaming = streaming_.exchange(true);
  const auto on = be32(1);
  const int result = setOption(LidarOption::ENABLE_STREAMING, on.data(), on.size());
  if (result != 0) {
    streaming_ = was_streaming;
    TAVI_LOG_ERROR("Failed to start device: {}", name_);
    return result;
  }
  stop_pending_ = false;
  TAVI_LOG_INFO("Device {} started", name_);
  return 0;
}

int DeviceImpl::start(std::shared_ptr<StreamConfig> const& streams, FrameCallback const& callback) {
  if (!streams) {
    throw std::invalid_argument("start: the stream configuration must not be null");
  }
  frame_dispatcher_.setStartCallback(callback);

  std::array<uint8_t, 4> speed_bytes{};
  size_t length = 0;
  getOption(LidarOption::SCAN_SPEED, speed_bytes.data(), speed_bytes.size(), &length);
  const uint32_t current_speed = readBe32(speed_bytes.data());
  TAVI_LOG_INFO("Scan speed: {} RPM", current_speed);
  if (current_speed != 0) {
    scan_speed_rpm_ = current_speed;
  }

  for (LidarStreamType stream :
       {LidarStreamType::SCAN, LidarStreamType::RESERVED, LidarStreamType::POINT_CLOUD}) {
    if (!streams->isStreamEnabled(stream)) {
      continue;
    }
    const double frequency = streams->getStreamFrequency(stream);
    if (!capabilities_->isStreamFreqSupported(stream, frequency)) {
      if (capabilities_->isStreamSupported(stream)) {
        // Streaming still starts, at the speed the lidar has.
        TAVI_LOG_WARN("Scan frequency {} Hz is not supported ({} Hz); the scan speed stays {} RPM",
                      frequency, frequencyList(capabilities_->supportedStreamFrequencies(stream)),
                      current_speed);
      }
      continue;
    }
    const double wanted = 60.0 * frequency;
    if (wanted != static_cast<double>(current_speed)) {
      const int result = writeScanSpeed(static_cast<uint32_t>(wanted));
      if (result != 0) {
        TAVI_LOG_ERROR("Failed to set scan speed: {}", frequency);
        return result;
      }
    }
    break;
  }
  return start();
}

int DeviceImpl::writeScanSpeed(uint32_t rpm) {
  const auto speed = be32(rpm);
  return setOption(LidarOption::SCAN_SPEED, speed.data(), speed.size());
}

int DeviceImpl::stop() {
  // A stream restart under way finishes first, so that it cannot switch the
  // stream back on behind this stop. Not on the transport thread, whose
  // packets that restart's exchanges wait for.
  std::unique_lock<std::mutex> switching(stream_switch_mutex_, std::defer_lock);
  if (!network_comm_->isLoopThread()) {
    switching.lock();
  }
  if (!streaming_) {
    TAVI_LOG_INFO("Device {} is not started", name_);
    return 0;
  }
  const auto off = be32(0);
  const int result = setOption(LidarOption::ENABLE_STREAMING, off.data(), off.size());
  if (result != 0) {
    TAVI_LOG_ERROR("Failed to stop device: {}", name_);
    if (recover_connection_ || recover_on_reconnect_) {
      // The lidar is away or its connection is down: do not switch its
      // stream back on when it returns.
      stop_pending_ = true;
      if (command_exchange_.failFast()) {
        resume_streaming_ = false;
      }
    }
    return result;
  }
  streaming_ = false;
  stop_pending_ = false;
  // A packet already past the streaming test finishes before stop() returns
  // (unless stop() runs inside a frame callback, on that very thread).
  if (!frame_dispatcher_.isPublishingThread()) {
    receive_path_.waitForScanPacket();
  }
  TAVI_LOG_INFO("Device {} stopped", name_);
  return 0;
}

void DeviceImpl::configureScanBlockSizeBasedOnWorkMode() {
  std::array<uint8_t, 4> bytes{};
  size_t length = 0;
  getOption(LidarOption::WORK_MODE, bytes.data(), bytes.size(), &length);
  const uint32_t work_mode = readBe32(bytes.data());
  scan_assembler_.setBlockCount(scanBlockCountForWorkMode(work_mode));
  if (work_mode == kFineWorkMode) {
    TAVI_LOG_INFO("Work mode: 3, max scan block size: 90");
  } else {
    TAVI_LOG_INFO("Work mode: {}, max scan block size: 18", work_mode);
  }
}

DeviceStatistics DeviceImpl::rawStatistics() const {
  DeviceStatistics statistics =
      statistics_.collect(receive_path_.counters(), command_exchange_.counters());
  // The DEVICE rows of the counter table, each from its own part.
  statistics.commands_failed_fast = command_exchange_.failedFast();
  statistics.heartbeat_misses = heartbeat_.misses();
  statistics.frames_dropped_from_queue = frame_dispatcher_.droppedFrames();
  statistics.recoveries = recovery_ ? recovery_->recoveries() : 0;
  statistics.stream_restarts = stream_watch_ ? stream_watch_->restarts() : 0;
  return statistics;
}

DeviceStatistics DeviceImpl::getStatistics() const {
  return statistics_.sinceBaseline(rawStatistics());
}

void DeviceImpl::resetStatistics() {
  statistics_.setBaseline(rawStatistics());
}

// Scan assembly and frame delivery (see ReceivePath, ScanAssembler and
// FrameDispatcher).

void DeviceImpl::onPointCloudDataReceived(uint8_t const* /*data*/, size_t /*length*/) {}

void DeviceImpl::onScanDataReceived(uint8_t const* data, size_t length) {
  if (type_ != LidarType::SINGLE_LINE) {
    if (streaming_ && !orphaned_) {
      TAVI_LOG_ERROR("Only model TQ410 is supported scan data");
    }
    return;
  }
  receive_path_.onScanData(data, length);
}

void DeviceImpl::mergeScanData(std::vector<uint16_t>& ranges, std::vector<uint16_t>& intensities) {
  scan_assembler_.mergeScanData(ranges, intensities);
}

void DeviceImpl::extractScanData(const std::vector<uint8_t>& payload, std::vector<uint16_t>& ranges,
                                 std::vector<uint16_t>& intensities) {
  decodeScanPoints(payload.data(), payload.size(), ranges, intensities);
}

void DeviceImpl::clearScanData() {
  scan_assembler_.clearScanData();
}

void DeviceImpl::publishScanFrame(int frameId, const std::chrono::nanoseconds& timestamp,
                                  const LaserScanMeta& meta, const std::vector<uint16_t>& ranges,
                                  const std::vector<uint16_t>& intensities) {
  auto impl = std::make_unique<ScanFrameImpl>(ranges.size() * 4);
  impl->setTimestamp(timestamp);
  impl->setFrameType(LidarFrameType::SCAN);
  impl->setFrameId(static_cast<uint16_t>(frameId));
  impl->setRanges(ranges);
  impl->setIntensities(intensities);
  impl->setMeta(meta);
  frame_dispatcher_.publish(std::make_shared<ScanFrame>(std::move(impl)));
}

std::shared_ptr<Frame> DeviceImpl::buildScanFrame(ScanAssembler::Revolution& revolution) {
  auto impl =
      std::make_unique<ScanFrameImpl>(std::move(revolution.points), revolution.meta.scan_size);
  impl->setTimestamp(revolution.timestamp);
  impl->setFrameType(LidarFrameType::SCAN);
  impl->setFrameId(revolution.frame_id);
  impl->setMeta(revolution.meta);
  return std::make_shared<ScanFrame>(std::move(impl));
}

void DeviceImpl::publishScanFrame(ScanAssembler::Revolution& revolution) {
  frame_dispatcher_.publish(buildScanFrame(revolution));
}

void DeviceImpl::registerFrameObserver(uint32_t id, FrameCallback const& callback) {
  frame_dispatcher_.registerObserver(id, callback);
}

void DeviceImpl::unregisterFrameObserver(uint32_t id) {
  frame_dispatcher_.unregisterObserver(id);
}

std::shared_ptr<Frame> DeviceImpl::waitForFrame(std::chrono::milliseconds const& timeout) {
  return frame_dispatcher_.waitForFrame(timeout);
}

// Connection events and recovery (see CallbackRegistry and Recovery).

void DeviceImpl::setConnectionCallback(ConnectionCallback const& callback) {
  connection_callbacks_.setMain(callback);
}

void DeviceImpl::registerConnectionObserver(uint32_t id, ConnectionCallback const& callback) {
  connection_callbacks_.registerObserver(id, callback);
}

void DeviceImpl::unregisterConnectionObserver(uint32_t id) {
  connection_callbacks_.unregisterObserver(id);
}

void DeviceImpl::deliverConnectionEvent(const ConnectionEvent& event) {
  if (orphaned_ || connection_callbacks_.empty()) {
    return;  // orphaned: released by the host; the teardown is on its way
  }
  connection_callbacks_.publish([&](const ConnectionCallback& callback) {
    try {
      callback(event);
    } catch (const std::exception& error) {
      TAVI_LOG_ERROR("Connection callback of device {} failed: {}", name_, error.what());
    } catch (...) {
      TAVI_LOG_ERROR("Connection callback of device {} failed", name_);
    }
  });
}

void DeviceImpl::onReachabilityChanged(bool reachable, const std::string& reason) {
  if (!reachable) {
    if (recover_connection_) {
      resume_streaming_ = streaming_.load();
      command_exchange_.setFailFast(true);
      TAVI_LOG_WARN(
          "Device {} is unreachable ({}); command exchanges fail at once until it "
          "answers again",
          name_, reason);
    }
    deliverConnectionEvent(
        {ConnectionState::UNREACHABLE, std::chrono::system_clock::now(), reason});
    return;
  }
  std::string why = reason;
  if (recover_connection_) {
    TAVI_LOG_INFO("Device {} answers again: recovering the connection", name_);
    if (!recover()) {
      why += "; recovery incomplete";
    }
  }
  deliverConnectionEvent({ConnectionState::REACHABLE, std::chrono::system_clock::now(), why});
}

Recovery::Steps DeviceImpl::recoverySteps() {
  Recovery::Steps steps;
  steps.handshake = [this] { return initiateConnection() == 0; };
  steps.reloadIdentity = [this] {
    loadDeviceInfo();
    if (type_ == LidarType::SINGLE_LINE) {
      configureScanBlockSizeBasedOnWorkMode();
    }
  };
  steps.writeScanSpeed = [this](uint32_t rpm) { return writeScanSpeed(rpm) == 0; };
  steps.start = [this] { return start() == 0; };
  steps.stop = [this] { stop(); };
  steps.streaming = [this] { return streaming_.load(); };
  steps.endFailFast = [this] { command_exchange_.setFailFast(false); };
  return steps;
}

bool DeviceImpl::recover() {
  return recovery_->recover(resume_streaming_, scan_speed_rpm_);
}

// The transport's channels (see channel_wiring.h).

void DeviceImpl::registerDataCallbacks() {
  TAVI_CHECK_NOTNULL(network_config_);
  std::optional<ReceivePath::ScanSink> scans;
  if (type_ == LidarType::SINGLE_LINE) {
    scans.emplace();
    scans->assembler = &scan_assembler_;
    scans->accepting = [this] { return streaming_ && !orphaned_; };
    scans->publish = [this](ScanAssembler::Revolution& revolution) {
      publishScanFrame(revolution);
    };
    scans->drainLoop = [this] { network_comm_->flush(); };
  }
  wireReceivePath(*network_comm_, network_config_->isSinglePort(), receive_path_, std::move(scans));
}

void DeviceImpl::genericDataCallback(uint8_t const* data, size_t size) {
  receive_path_.onPacket(data, size);
}

void DeviceImpl::onCommandResponseReceived(uint8_t const* data, size_t size) {
  receive_path_.onCommandResponse(data, size);
}

void DeviceImpl::sendRequest(const std::vector<uint8_t>& request) {
  TAVI_CHECK_NOTNULL(network_comm_);
  TAVI_CHECK_NOTNULL(network_config_);
  sendOnCommandChannel(*network_comm_, network_config_->isSinglePort(), request);
}

// Command exchange and option access (see CommandExchange and OptionAccess).

void DeviceImpl::sendCommandAndWaitForResponse(uint16_t code, void const* data, size_t length,
                                               void* out, size_t* outLength) {
  command_exchange_.exchange(code, data, length, out, outLength);
}

int DeviceImpl::setOption(uint16_t const& code, void const* data, size_t length) {
  return command_exchange_.setOption(code, data, length);
}

int DeviceImpl::getOption(uint16_t const& code, void* data, size_t length, size_t* outLength) {
  return command_exchange_.getOption(code, data, length, outLength);
}

int DeviceImpl::setOption(LidarOption const& option, void const* data, size_t size) {
  return option_access_.set(option, data, size);
}

int DeviceImpl::getOption(LidarOption const& option, void* data, size_t size, size_t* outLength) {
  return option_access_.get(option, data, size, outLength);
}

void DeviceImpl::onOptionWritten(LidarOption option, void const* data, size_t size) {
  if (option == LidarOption::SCAN_SPEED && size >= 4) {
    scan_speed_rpm_ = readBe32(static_cast<uint8_t const*>(data));
  }
  // A write of fewer than four bytes carries no work mode.
  if (option == LidarOption::WORK_MODE && type_ == LidarType::SINGLE_LINE && size >= 4) {
    scan_assembler_.setBlockCount(
        scanBlockCountForWorkMode(readBe32(static_cast<uint8_t const*>(data))));
  }
}

// Stream silence (see StreamWatch).

void DeviceImpl::configureStreamWatch() {
  if (!recover_connection_ || type_ != LidarType::SINGLE_LINE) {
    return;
  }
  const std::chrono::milliseconds look =
      StreamWatch::lookInterval(config_->getParams().stream_silence_ms);
  StreamWatch::Steps steps;
  steps.scanPackets = [this] { return scanPacketsReceived(); };
  steps.watched = [this] {
    return streaming_ && heartbeat_.reachable() && !command_exchange_.failFast();
  };
  steps.silence = [this] { return streamSilence(); };
  steps.holdRecovery = [this] { return recovery_->tryHold(); };
  steps.streamSwitch = &stream_switch_mutex_;
  steps.streamWanted = [this] { return streaming_ && !stop_pending_; };
  steps.speedRpm = [this] { return scan_speed_rpm_.load(); };
  steps.writeScanSpeed = [this](uint32_t rpm) { return writeScanSpeed(rpm) == 0; };
  steps.start = [this] { return start() == 0; };
  stream_watch_ = std::make_unique<StreamWatch>(name_, std::move(steps));
  heartbeat_.setPeriodicTask([this] { stream_watch_->look(); }, look);
}

std::chrono::milliseconds DeviceImpl::streamSilence() const {
  return streamSilenceInterval(config_->getParams().stream_silence_ms, scan_speed_rpm_.load());
}

uint64_t DeviceImpl::scanPacketsReceived() const {
  return scanPacketsIn(receive_path_.counters());
}

// TCP reconnection (see TcpReconnection).

TcpReconnection::Steps DeviceImpl::tcpReconnectionSteps() {
  TcpReconnection::Steps steps;
  steps.resetStream = [this] { receive_path_.resetStream(); };
  steps.initialized = [this] { return initialized_.load(); };
  steps.streamWanted = [this] { return streaming_.load() && !stop_pending_.load(); };
  steps.recover = [this](bool resume_streaming) {
    resume_streaming_ = resume_streaming;
    recover();
  };
  return steps;
}

void DeviceImpl::watchTcpReconnections() {
  tcp_reconnection_.watch(*network_comm_, network_config_->isSinglePort(), name_,
                          recover_on_reconnect_);
}

void DeviceImpl::stopTcpReconnectionRecovery() {
  tcp_reconnection_.stop();
}

// Released on one of its own threads: inside a frame callback or an observer
// (transport thread) or a connection callback (heartbeat thread).

bool DeviceImpl::isOwnThread() const {
  return (network_comm_ && network_comm_->isLoopThread()) || heartbeat_.isHeartbeatThread();
}

void DeviceImpl::orphan() {
  orphaned_ = true;
  TAVI_LOG_INFO(
      "Device {} released inside its own callback: its teardown continues on a library "
      "thread",
      name_);
}

}  // namespace tavi_lidar::detail
