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

void ReceivePath::onReceived(size_t slot, uint8_t const* data, size_t size, bool handle) {
  pending_datagram_ = {slot, size, true};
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
    countRefusal(ReceiveCounter::kRefusedMarker);
    return;
  }
  if (isCommandPacket(data, size)) {
    onCommandResponse(data, size);
  } else if (isScanPacket(data, size)) {
    if (scans_.assembler != nullptr) {
      std::lock_guard<std::mutex> lock(scan_mutex_);
      try {
        onScanData(data, size);
      } catch (const std::exception& e) {
        TAVI_LOG_ERROR("Failed to process scan data: {}", e.what());
      }
    }
  } else {
    countRefusal(ReceiveCounter::kRefusedMarker);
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
      update.add(ReceiveCounter::kRefusedCrc);
    } else if (refusal == CommandExchange::Refusal::kLength) {
      update.add(ReceiveCounter::kRefusedLength);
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
  const ScanAssembler::Revolution* revolution = nullptr;
  try {
    revolution = scans_.assembler->add(data, size, events);
  } catch (...) {
    countScanEvents(events, false);
    throw;
  }
  // Counted before any frame callback runs, so a callback sees its own
  // revolution in the statistics.
  countScanEvents(events, revolution != nullptr);
  if (revolution != nullptr) {
    scans_.publish(*revolution);
  }
}

void ReceivePath::waitForScanPacket() {
  std::lock_guard<std::mutex> wait(scan_mutex_);
}

void ReceivePath::takePendingDatagram(ReceiveCounters::Update& update) {
  if (!pending_datagram_.waiting) {
    return;
  }
  pending_datagram_.waiting = false;
  update.add(datagramsOf(pending_datagram_.slot));
  update.add(bytesOf(pending_datagram_.slot), pending_datagram_.size);
}

void ReceivePath::countRefusal(ReceiveCounter counter) {
  ReceiveCounters::Update update(counters_);
  takePendingDatagram(update);
  update.add(counter);
}

void ReceivePath::countScanEvents(const ScanAssembler::Events& events, bool published) {
  ReceiveCounters::Update update(counters_);
  takePendingDatagram(update);
  if (events.too_small) {
    update.add(ReceiveCounter::kScanTooSmall);
  }
  if (events.past_received) {
    update.add(ReceiveCounter::kScanPastReceived);
  }
  if (events.accepted) {
    update.add(ReceiveCounter::kScanAccepted);
  }
  if (events.overflow) {
    update.add(ReceiveCounter::kScanOverflow);
  }
  if (events.revolution_overflowed) {
    update.add(ReceiveCounter::kRevolutionsOverflowed);
  }
  if (events.missing_revolutions != 0) {
    update.add(ReceiveCounter::kRevolutionsMissing, events.missing_revolutions);
  }
  if (events.dropped_incomplete) {
    update.add(ReceiveCounter::kDroppedIncomplete);
  }
  if (events.dropped_duplicated) {
    update.add(ReceiveCounter::kDroppedDuplicated);
  }
  if (events.dropped_out_of_order) {
    update.add(ReceiveCounter::kDroppedOutOfOrder);
  }
  if (published) {
    update.add(ReceiveCounter::kRevolutionsPublished);
    if (events.incomplete) {
      update.add(ReceiveCounter::kRevolutionsIncomplete);
    }
  }
}

}  // namespace tavi_lidar::detail
