// The device: its parts wired together, initialisation and teardown.
#include "detail/device/device_impl.h"

#include <tavi_lidar/check.h>
#include <tavi_lidar/frame.h>

#include <optional>
#include <string>
#include <vector>

#include "detail/capability/multi_line_capabilities.h"
#include "detail/capability/single_line_capabilities.h"
#include "detail/device/channel_wiring.h"
#include "detail/frame/scan_frame_impl.h"
#include "detail/log.h"
#include "detail/network_comm/network_comm.h"
#include "detail/network_comm/network_comm_factory.h"
#include "detail/protocol/scan_packet.h"

namespace tavi_lidar::detail {
namespace {

constexpr size_t kProbeReadSize = 64;

}  // namespace

template int DeviceImpl::getOption<int>(LidarOption const&);
template bool DeviceImpl::getOption<bool>(LidarOption const&);
template unsigned short DeviceImpl::getOption<unsigned short>(LidarOption const&);
template float DeviceImpl::getOption<float>(LidarOption const&);

// A constructor that throws never gets its destructor run, so the handler does the teardown
// itself. It can run at any stage of init(), even before the transport exists when config is null,
// so its steps must cope with a half-built device.
DeviceImpl::DeviceImpl(std::shared_ptr<DeviceConfig> const& config) {
  try {
    TAVI_CHECK_NOTNULL(config);
    init(*config);
  } catch (...) {
    // Members are destroyed in reverse order; the transport must go first so
    // that its loop thread no longer calls into this object.
    recovery_.disarm();
    heartbeat_.stop();
    recovery_.joinReconnections();
    network_comm_.reset();
    throw;
  }
}

// Sets the parts up in the order of their dependencies: identity, transport, capabilities, receive
// path and sender, then the connection and the first reads, and the heartbeat last. Missing
// network settings and an unsupported type throw, while a failed connection is only logged and
// leaves a usable object.
void DeviceImpl::init(const DeviceConfig& config) {
  const std::string name = config.getDeviceName();
  TAVI_LOG_INFO("Initializing device: {}", name);
  const LidarType type = config.getLidarType();
  const std::shared_ptr<NetworkConfig> network = config.getNetworkConfig();
  if (!network) {
    throw std::invalid_argument("Device '" + name + "' has no network configuration");
  }
  // Comes before registerDataCallbacks(), which asks the handshake for the type to decide whether
  // scans are wired.
  handshake_.describe(name, type, network->getIp(), network->getPort());

  network_comm_ = NetworkCommFactory::create(network);
  TAVI_CHECK_NOTNULL(network_comm_);
  // Hands over plain pointers: the transport stays owned by this object, and the heartbeat is not
  // started yet.
  stream_switch_.attach(name, network_comm_.get(), &heartbeat_);

  switch (type) {
    case LidarType::SINGLE_LINE:
      capabilities_ = std::make_shared<SingleLineCapabilities>();
      break;
    case LidarType::MULTI_LINE:
      capabilities_ = std::make_shared<MultiLineCapabilities>();
      break;
    default:
      throw std::runtime_error("Unsupported lidar model");
  }
  scan_settings_.setSingleLine(type == LidarType::SINGLE_LINE);

  frame_stamper_.setSource(config.getParams().time_source);
  // Wired before connecting, so that the command exchange already has its sender and the receive
  // path its sink when the first requests go out.
  registerDataCallbacks(*network);
  statistics_.openSockets(*network_comm_, network->isSinglePort());

  const DeviceParams& params = config.getParams();
  scan_assembler_.setCompleteOnly(params.complete_revolutions_only);
  if (params.complete_revolutions_only) {
    TAVI_LOG_INFO("Device {} publishes complete revolutions only", name);
  }
  recovery_.configure(name, params, *network_comm_, network->isSinglePort());

  // The outcome is kept instead of thrown, because the heartbeat is told below whether it starts
  // from a connected device.
  const bool connected = handshake_.connect() == 0;
  if (!connected) {
    TAVI_LOG_ERROR("Failed to connect to device: {}", name);
  } else {
    TAVI_LOG_INFO("Connected to device: {}", name);
  }
  handshake_.loadDeviceInfo();
  scan_settings_.readWorkMode();
  // Armed before the heartbeat starts, since the heartbeat's reachability callback calls into
  // recovery_.
  recovery_.arm();

  TAVI_LOG_INFO("enable_heartbeat: {}", params.enable_heartbeat ? "true" : "false");
  if (params.enable_heartbeat) {
    recovery_.watchStream(params, type == LidarType::SINGLE_LINE);
    startHeartbeat(params, connected);
  }
  TAVI_LOG_INFO("Device {} initialized", name);
}

void DeviceImpl::registerDataCallbacks(const NetworkConfig& network) {
  const bool single_port = network.isSinglePort();
  std::optional<ReceivePath::ScanSink> scans;
  // For other types the optional stays empty, and wireReceivePath() then gets no destination for
  // scan packets.
  if (handshake_.type() == LidarType::SINGLE_LINE) {
    scans.emplace();
    scans->assembler = &scan_assembler_;
    // Evaluated at the time of the call, not at wiring: stopping the stream or orphaning the
    // device turns it false without rewiring anything.
    scans->accepting = [this] { return stream_switch_.streaming() && !orphaned_; };
    scans->publish = [this](ScanAssembler::Revolution& revolution) {
      // Wall-clock nanoseconds since the epoch, taken before stamping and building the frame so
      // that their cost does not shift the handover time.
      const auto handover = std::chrono::duration_cast<std::chrono::nanoseconds>(
          std::chrono::system_clock::now().time_since_epoch());
      // stamp() is evaluated as an argument, so it still sees the whole revolution;
      // buildScanFrame() moves the points out of it afterwards.
      frame_dispatcher_.publish(
          buildScanFrame(revolution, frame_stamper_.stamp(revolution, handover.count())));
    };
    scans->drainLoop = [this] { network_comm_->flush(); };
  }
  wireReceivePath(*network_comm_, single_port, receive_path_, std::move(scans));
  // Every exchange's outcome counts towards the reachable state.
  command_exchange_.setOutcomeObserver(
      [this](bool answered) { heartbeat_.noteExchange(answered); });
  // The lambda keeps a plain pointer to the transport, so no request may be sent once
  // network_comm_ is reset. The teardown ends the heartbeat and the reconnections before that
  // point.
  command_exchange_.setSender(
      [comm = network_comm_.get(), single_port](const std::vector<uint8_t>& request) {
        sendOnCommandChannel(*comm, single_port, request);
      });
}

void DeviceImpl::startHeartbeat(const DeviceParams& params, bool connected) {
  Heartbeat::Settings settings;
  settings.max_fail_allowed = params.max_heartbeat_fail_allowed;
  settings.interval_ms = params.heartbeat_interval_ms;
  settings.timeout = std::chrono::milliseconds(params.heartbeat_timeout_ms);
  // True only for a timeout shorter than the exchange's default wait of 3 seconds: 1000 ms gives
  // true, 3000 ms gives false.
  settings.start_to_start = settings.timeout < CommandExchange::kResponseTimeout;
  // The probe: a GET_SERIAL_NUMBER exchange with a 64-byte zero payload,
  // unless another exchange is under way (whose outcome then counts).
  heartbeat_.start(
      [this, timeout = settings.timeout] {
        // Probes and reconnections are never refused by fail-fast.
        command_exchange_.exemptThisThread();
        // Reporting busy keeps the probe from queueing on the command mutex behind an exchange
        // that may wait up to 3 seconds by default.
        if (command_exchange_.busy()) {
          return Heartbeat::Outcome::kBusy;
        }
        std::array<uint8_t, kProbeReadSize> buffer{};
        size_t length = 0;
        return option_access_.get(LidarOption::SERIAL_NUMBER, buffer.data(), buffer.size(), &length,
                                  timeout) == 0
                   ? Heartbeat::Outcome::kAnswered
                   : Heartbeat::Outcome::kMissed;
      },
      settings, connected,
      [this](bool reachable, const std::string& reason) {
        onReachabilityChanged(reachable, reason);
      });
}

DeviceImpl::~DeviceImpl() {
  const std::string& name = handshake_.name();
  TAVI_LOG_INFO("Destroying device: {}", name);
  // No recovery starts from here on, and none may switch the stream back on
  // behind the stop below; the heartbeat ends first, so that the stop never
  // waits behind a probe and knows what the last probe found.
  recovery_.disarm();
  heartbeat_.stop();
  recovery_.stopReconnections();
  // Done while the transport still exists, because switching the stream off needs it.
  if (stream_switch_.streaming()) {
    stream_switch_.stop(/*tearing_down=*/true);
  }
  stream_switch_.clear();
  TAVI_LOG_INFO("Device {} destroyed", name);
  // Stop the receive path before the members it uses disappear.
  network_comm_.reset();
}

// Throws on a null configuration, returns 1 when the call is refused on this thread, and otherwise
// returns the first nonzero result, or that of switching the stream on.
int DeviceImpl::start(std::shared_ptr<StreamConfig> const& streams, FrameCallback const& callback) {
  if (!streams) {
    throw std::invalid_argument("start: the stream configuration must not be null");
  }
  // Installed before the stream is switched on, so that the first revolution already finds its
  // callback.
  frame_dispatcher_.setStartCallback(callback);
  if (stream_switch_.refusedHere("start")) {
    return 1;
  }
  const int result = scan_settings_.applyStreams(*streams, *capabilities_);
  // Settings that could not be applied end the call here, and the stream is not switched on.
  return result != 0 ? result : stream_switch_.start();
}

// Each part is read in turn without a common lock. The receive and command counters are each
// consistent as a group, but the groups may be moments apart.
DeviceStatistics DeviceImpl::rawStatistics() const {
  DeviceStatistics statistics =
      statistics_.collect(receive_path_.counters(), command_exchange_.counters());
  // The DEVICE rows of the counter table, each from its own part.
  statistics.commands_failed_fast = command_exchange_.failedFast();
  statistics.heartbeat_misses = heartbeat_.misses();
  statistics.frames_dropped_from_queue = frame_dispatcher_.droppedFrames();
  statistics.recoveries = recovery_.recoveries();
  statistics.stream_restarts = recovery_.streamRestarts();
  // One status copy feeds the clock fields below, so that they describe the same reading.
  const FrameStamper::Status stamps = frame_stamper_.status();
  statistics.clock.time_source = stamps.configured;
  statistics.clock.source_in_use = stamps.in_use;
  // Any state other than locked or stopped is reported as LEARNING.
  statistics.clock.state =
      stamps.clock.state == LidarClock::State::kLocked    ? LidarClockState::LOCKED
      : stamps.clock.state == LidarClock::State::kStopped ? LidarClockState::STOPPED
                                                          : LidarClockState::LEARNING;
  statistics.clock.rate_hz = stamps.clock.rate_hz;
  statistics.clock.drift_ppm = stamps.clock.drift_ppm;
  statistics.clock.jitter_us = stamps.clock.jitter_us;
  statistics.clock.relearns = stamps.clock.restarts;
  return statistics;
}

// Scan assembly's decoding and frames (see ScanAssembler and FrameDispatcher).

void DeviceImpl::extractScanData(const std::vector<uint8_t>& payload, std::vector<uint16_t>& ranges,
                                 std::vector<uint16_t>& intensities) {
  decodeScanPoints(payload.data(), payload.size(), ranges, intensities);
}

// Consumes the revolution: its points are moved into the frame, not copied, so the caller must not
// use them afterwards. The frame id, timestamp and meta are only read.
std::shared_ptr<Frame> DeviceImpl::buildScanFrame(ScanAssembler::Revolution& revolution,
                                                  const FrameTimes& times) {
  auto impl =
      std::make_unique<ScanFrameImpl>(std::move(revolution.points), revolution.meta.scan_size);
  impl->setTimestamp(revolution.timestamp);
  impl->setFrameType(LidarFrameType::SCAN);
  impl->setFrameId(revolution.frame_id);
  impl->setMeta(revolution.meta);
  impl->setTimes(times);
  return std::make_shared<ScanFrame>(std::move(impl));
}

// Connection events (heartbeat thread; see CallbackRegistry and Recovery).

void DeviceImpl::deliverConnectionEvent(const ConnectionEvent& event) {
  if (orphaned_ || connection_callbacks_.empty()) {
    return;  // orphaned: released by the host; the teardown is on its way
  }
  // Exceptions are caught around each callback, so that one that throws neither keeps the others
  // from being told nor escapes into the heartbeat thread.
  connection_callbacks_.publish([&](const ConnectionCallback& callback) {
    try {
      callback(event);
    } catch (const std::exception& error) {
      TAVI_LOG_ERROR("Connection callback of device {} failed: {}", handshake_.name(),
                     error.what());
    } catch (...) {
      TAVI_LOG_ERROR("Connection callback of device {} failed", handshake_.name());
    }
  });
}

// Recovery is told first in both directions, so callbacks hear of a regained device only after
// regained() has returned. That event takes a fresh time: if recovery took 2 seconds, it is
// stamped 2 seconds after the change was noticed. An incomplete recovery still reports REACHABLE,
// with a note added to the reason.
void DeviceImpl::onReachabilityChanged(bool reachable, const std::string& reason) {
  const auto now = std::chrono::system_clock::now();
  if (!reachable) {
    recovery_.lost(reason);
    deliverConnectionEvent({ConnectionState::UNREACHABLE, now, reason});
    return;
  }
  const bool complete = recovery_.regained();
  deliverConnectionEvent({ConnectionState::REACHABLE, std::chrono::system_clock::now(),
                          complete ? reason : reason + "; recovery incomplete"});
}

// Released on one of its own threads: inside a frame callback or an observer
// (transport thread) or a connection callback (heartbeat thread).

bool DeviceImpl::isOwnThread() const {
  // The transport is tested for null because it does not exist before init() creates it or after
  // the teardown resets it.
  return (network_comm_ && network_comm_->isLoopThread()) || heartbeat_.isHeartbeatThread();
}

void DeviceImpl::orphan() {
  // From here on the scan sink stops accepting and connection events are dropped, so the host's
  // callbacks get nothing new while the teardown is pending.
  orphaned_ = true;
  TAVI_LOG_INFO(
      "Device {} released inside its own callback: its teardown continues on a library "
      "thread",
      handshake_.name());
}

}  // namespace tavi_lidar::detail
