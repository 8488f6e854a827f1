#include "detail/device/receive_path.h"

#include <exception>
#include <span>
#include <utility>

#include "detail/log.h"
#include "detail/protocol/command_packet.h"
#include "detail/protocol/scan_packet.h"

namespace tavi_lidar::detail {

ReceivePath::ReceivePath(CommandExchange& exchange) : exchange_(exchange) {}

void ReceivePath::useStreamFramer() {
  framer_ = std::make_unique<TcpStreamFramer>();
}

void ReceivePath::resetStream() {
  if (framer_) {
    framer_->reset();
  }
}

void ReceivePath::onReceived(size_t slot, uint8_t const* data, size_t size, bool handle,
                             int64_t receive_ns) {
  pending_datagram_ = {receive_ns, static_cast<uint32_t>(size), static_cast<uint8_t>(slot), true};
  struct CountOnExit {
    ReceivePath& path;
    ~CountOnExit() {
      if (path.pending_datagram_.waiting) {
        ReceiveCounters::Update update(path.counters_);
        path.takePendingDatagram(update);
      }
    }
  } count{*this};
  if (!handle) {
    return;
  }
  if (framer_) {
    framer_->push(data, size,
                  [this](uint8_t const* packet, size_t length) { onPacket(packet, length); });
  } else {
    onPacket(data, size);
  }
}

void ReceivePath::onPacket(uint8_t const* data, size_t size) {
  if (data == nullptr || size < 2) {
    TAVI_LOG_ERROR("Data size is too small");
    countRefusal(ReceiveCounter::packets_refused_marker);
    return;
  }
  if (isCommandPacket(data, size)) {
    onCommandResponse(data, size);
  } else if (isScanPacket(data, size)) {
    if (scans_.assembler != nullptr) {
      try {
        onScanData(data, size);
      } catch (const std::exception& e) {
        TAVI_LOG_ERROR("Failed to process scan data: {}", e.what());
      }
    }
  } else {
    countRefusal(ReceiveCounter::packets_refused_marker);
  }
}

void ReceivePath::onCommandResponse(uint8_t const* data, size_t size) {
  std::span<const uint8_t> payload;
  const auto refusal = CommandExchange::check(data, size, payload);
  {
    // Counted before the waiting exchange can see its answer.
    ReceiveCounters::Update update(counters_);
    takePendingDatagram(update);
    if (refusal == CommandExchange::Refusal::kCrc) {
      update.add(ReceiveCounter::answers_refused_crc);
    } else if (refusal == CommandExchange::Refusal::kLength) {
      update.add(ReceiveCounter::answers_refused_length);
    }
  }
  // A refused response is dropped; its exchange ends by its timeout.
  if (refusal == CommandExchange::Refusal::kNone) {
    exchange_.deliver(payload);
  }
}

void ReceivePath::onScanData(uint8_t const* data, size_t size) {
  if (!scans_.accepting()) {
    return;
  }
  ScanAssembler::Events events;
  ScanAssembler::Revolution* revolution = nullptr;
  try {
    revolution = scans_.assembler->add(data, size, events, pending_datagram_.receive_ns);
  } catch (...) {
    countScanEvents(events);
    throw;
  }
  // Counted before any frame callback runs, so a callback sees its own
  // revolution in the statistics.
  countScanEvents(events);
  if (revolution != nullptr) {
    scans_.publish(*revolution);
  }
}

void ReceivePath::waitForScanPacket() {
  // The loop thread handles one datagram at a time and runs the task between
  // two of them; the task's queue orders the caller's earlier writes (the
  // stream switched off) before every packet handled after it.
  if (scans_.drainLoop) {
    scans_.drainLoop();
  }
}

void ReceivePath::takePendingDatagram(ReceiveCounters::Update& update) {
  if (!pending_datagram_.waiting) {
    return;
  }
  // Cleared first, so that later updates for the same datagram find nothing to take.
  pending_datagram_.waiting = false;
  update.add(datagramsOf(pending_datagram_.slot));
  update.add(bytesOf(pending_datagram_.slot), pending_datagram_.size);
}

void ReceivePath::countRefusal(ReceiveCounter counter) {
  ReceiveCounters::Update update(counters_);
  takePendingDatagram(update);
  update.add(counter);
}

void ReceivePath::countScanEvents(const ScanAssembler::Events& events) {
  ReceiveCounters::Update update(counters_);
  takePendingDatagram(update);
  events.addTo(update);
}

}  // namespace tavi_lidar::detail
