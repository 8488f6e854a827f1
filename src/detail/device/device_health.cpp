// Statistics, connection events and recovery of a device.
#include <tavi_lidar/device_statistics.h>

#include <utility>

#include "detail/device/device_impl.h"
#include "detail/log.h"
#include "detail/network_comm/network_comm.h"
#include "detail/network_comm/socket_statistics.h"

namespace tavi_lidar::detail {
namespace {

// Turns running counters into the statistics a host reads, and turns reachability changes into
// recovery and connection events. A raw snapshot is put together from the socket readers, the
// receive path, the command exchange and the device's own parts; a reset stores one as the
// baseline, and later reads subtract it. sockets_ has to be filled first, or the snapshot has no
// channel rows. When the lidar returns, recovery runs before the REACHABLE event, so a callback
// sees the device after the attempt.
uint64_t value(const ReceiveCounters::Values& values, ReceiveCounter counter) {
  return values[static_cast<size_t>(counter)];
}

uint64_t value(const CommandCounters::Values& values, CommandCounter counter) {
  return values[static_cast<size_t>(counter)];
}

}  // namespace

void DeviceImpl::openSocketStatistics() {
  // With one port there is one socket for all channels, so one row is made and it reads the counts
  // kept under kSingleChannelSlot.
  if (network_config_->isSinglePort()) {
    SocketSlot socket;
    socket.single_port = true;
    socket.slot = kSingleChannelSlot;
    socket.reader = network_comm_->singleSocketStatistics();
    sockets_.push_back(std::move(socket));
    return;
  }
  const auto readers = network_comm_->socketStatistics();
  for (LidarChannelType type : network_comm_->getChannelTypes()) {
    const auto slot = static_cast<size_t>(type);
    // Slots from kSingleChannelSlot upward do not belong to a single channel, so a channel type
    // with such a value gets no row.
    if (slot >= kSingleChannelSlot) {
      continue;
    }
    SocketSlot socket;
    socket.channel = type;
    socket.slot = slot;
    const auto found = readers.find(type);
    // A channel without a reader still gets a row; rawStatistics() then fills in its datagrams and
    // bytes but leaves the kernel fields at their defaults.
    if (found != readers.end()) {
      socket.reader = found->second;
    }
    sockets_.push_back(std::move(socket));
  }
}

// Reads the counts as they stand, without the baseline. No lock spans the reads, so values from
// different parts may be a moment apart.
DeviceStatistics DeviceImpl::rawStatistics() const {
  DeviceStatistics statistics;
  statistics.taken = std::chrono::system_clock::now();
  const auto received = receive_path_.counters();
  const auto commands = command_exchange_.counters();

  statistics.channels.reserve(sockets_.size());
  for (const SocketSlot& socket : sockets_) {
    ChannelStatistics channel;
    channel.channel = socket.channel;
    channel.single_port = socket.single_port;
    channel.datagrams_received = value(received, datagramsOf(socket.slot));
    channel.bytes_received = value(received, bytesOf(socket.slot));
    if (socket.reader) {
      const SocketStatistics kernel = socket.reader->read();
      channel.kernel_drops_available = kernel.drops_available;
      channel.kernel_drops = kernel.drops;
      channel.receive_buffer_bytes = kernel.receive_buffer_bytes;
    }
    statistics.channels.push_back(channel);
  }

  // The rows counted by the receive path and the command exchange.
#define TAVI_LIDAR_FROM_RECEIVE(name) statistics.name = value(received, ReceiveCounter::name);
#define TAVI_LIDAR_FROM_COMMAND(name) statistics.name = value(commands, CommandCounter::name);
// Expands to nothing, so a DEVICE row added to the table keeps its default until it is also
// assigned by hand below.
#define TAVI_LIDAR_FROM_DEVICE(name)
// The source column picks the macro by token pasting: a row with source RECEIVE becomes
// statistics.name = value(received, ReceiveCounter::name).
#define TAVI_LIDAR_COPY_COUNTER(name, source, group, label, unit, description) \
  TAVI_LIDAR_FROM_##source(name)
  TAVI_LIDAR_DEVICE_COUNTERS(TAVI_LIDAR_COPY_COUNTER)
#undef TAVI_LIDAR_COPY_COUNTER
#undef TAVI_LIDAR_FROM_RECEIVE
#undef TAVI_LIDAR_FROM_COMMAND
#undef TAVI_LIDAR_FROM_DEVICE

  // The DEVICE rows, each from its own part.
  statistics.commands_failed_fast = command_exchange_.failedFast();

  statistics.heartbeat_misses = heartbeat_.misses();
  statistics.frames_dropped_from_queue = frame_dispatcher_.droppedFrames();
  statistics.recoveries = recoveries_.load(std::memory_order_relaxed);
  statistics.stream_restarts = stream_restarts_.load(std::memory_order_relaxed);
  return statistics;
}

// Subtracts the baseline from a fresh snapshot in place. Receive buffer size and drop availability
// are states, not counts, so they stay as read.
DeviceStatistics DeviceImpl::getStatistics() const {
  DeviceStatistics now = rawStatistics();
  std::lock_guard<std::mutex> lock(baseline_mutex_);
  const DeviceStatistics& base = baseline_;
  // Rows are paired by index, which relies on sockets_ keeping its order. If the numbers of rows
  // differ, as with an empty baseline, the channel values stay raw.
  if (base.channels.size() == now.channels.size()) {
    for (size_t i = 0; i < now.channels.size(); ++i) {
      ChannelStatistics& channel = now.channels[i];
      const ChannelStatistics& before = base.channels[i];
      channel.datagrams_received -= before.datagrams_received;
      channel.bytes_received -= before.bytes_received;
      // The kernel's counter is 32 bits wide and wraps.
      channel.kernel_drops = static_cast<uint32_t>(channel.kernel_drops - before.kernel_drops);
    }
  }
#define TAVI_LIDAR_SUBTRACT_BASELINE(name, source, group, label, unit, description) \
  now.name -= base.name;
  TAVI_LIDAR_DEVICE_COUNTERS(TAVI_LIDAR_SUBTRACT_BASELINE)
#undef TAVI_LIDAR_SUBTRACT_BASELINE
  return now;
}

// The counters themselves keep running; only the point they are measured from moves.
void DeviceImpl::resetStatistics() {
  DeviceStatistics now = rawStatistics();
  std::lock_guard<std::mutex> lock(baseline_mutex_);
  baseline_ = std::move(now);
}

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
  // The try sits inside the lambda, so an exception from one callback is logged and goes no
  // further.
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
      // Taken now because recover() decides by this value whether to switch the stream on again or
      // to stop it.
      resume_streaming_ = streaming_.load();
      command_exchange_.setFailFast(true);
      TAVI_LOG_WARN(
          "Device {} is unreachable ({}); command exchanges fail at once until it "
          "answers again",
          name_, reason);
    }
    // Sent after fail-fast is on, so a command issued from a callback does not wait for a lidar
    // that is away.
    deliverConnectionEvent(
        {ConnectionState::UNREACHABLE, std::chrono::system_clock::now(), reason});
    return;
  }
  std::string why = reason;
  if (recover_connection_) {
    TAVI_LOG_INFO("Device {} answers again: recovering the connection", name_);
    // An incomplete recovery does not hold back the event; the added text in the reason is how the
    // host learns of it.
    if (!recover()) {
      why += "; recovery incomplete";
    }
  }
  deliverConnectionEvent({ConnectionState::REACHABLE, std::chrono::system_clock::now(), why});
}

bool DeviceImpl::recover() {
  // The heartbeat and a TCP reconnection may both ask for one.
  std::lock_guard<std::mutex> lock(recovery_mutex_);
  bool complete = true;
  // A failed handshake does not end the recovery: the later steps are still tried, and only the
  // result turns false.
  if (initiateConnection() != 0) {
    TAVI_LOG_WARN("Recovery of device {}: the connection handshake failed", name_);
    complete = false;
  }
  loadDeviceInfo();
  if (type_ == LidarType::SINGLE_LINE) {
    configureScanBlockSizeBasedOnWorkMode();
  }
  if (resume_streaming_) {
    // Read once so that the test, the write and the log agree. Zero means no speed is known, and
    // nothing is written.
    const uint32_t speed = scan_speed_rpm_.load();
    if (speed != 0) {
      if (writeScanSpeed(speed) == 0) {
        TAVI_LOG_INFO("Recovery of device {}: scan speed {} RPM restored", name_, speed);
      } else {
        TAVI_LOG_WARN("Recovery of device {}: the scan speed could not be restored", name_);
        complete = false;
      }
    }
    // Comes after the speed write, so the stream resumes at the restored speed.
    if (start() == 0) {
      TAVI_LOG_INFO("Recovery of device {}: streaming restored", name_);
    } else {
      TAVI_LOG_WARN("Recovery of device {}: streaming could not be restored", name_);
      complete = false;
    }
  } else if (streaming_) {
    // Stopped by the host while the lidar was away.
    stop();
  }
  // Lifted whether or not the recovery was complete, since the lidar answers again; otherwise
  // commands would go on being refused.
  command_exchange_.setFailFast(false);
  if (complete) {
    recoveries_.fetch_add(1, std::memory_order_relaxed);
    TAVI_LOG_INFO("Device {} recovered", name_);
  } else {
    TAVI_LOG_WARN("Device {} answers, but its recovery is incomplete", name_);
  }
  return complete;
}

}  // namespace tavi_lidar::detail
