/*
 * Turns each parsed request into at most one answer on the client link. onRequest decides under
 * the state lock, then records, closes or sends once the lock is released. An answer with a delay
 * waits in pending_ until serviceResponses finds it due, and nextDue gives the earliest due time.
 * Both paths end in sendResponse, which corrects the counters when a send fails. Handshakes are
 * remembered by connection for TCP and by address and port for UDP.
 */
#include "request_service.h"

#include <tavi_lidar/command_interface.h>

#include "byte_order.h"

namespace tavi_lidar_sim::detail {
namespace {

// The one request code that is served before a handshake when the configuration requires one.
constexpr uint16_t kHandshakeCode =
    static_cast<uint16_t>(tavi_lidar::LidarCommandInterface::SET_INITIATE_DEVICE_CONNECTION);

// The order matters: the false length goes in before the checksum is redone, the checksum is
// spoiled after that, and truncation comes last because it removes the checksum byte the other
// steps write to.
std::vector<uint8_t> encodeFaultyResponse(uint16_t code, const std::vector<uint8_t>& payload,
                                          const FaultConfig& faults) {
  std::vector<uint8_t> bytes = encodeResponse(code, payload);
  if (faults.oversized_length_field != 0) {
    // The length field lies, the checksum stays right for what is sent.
    putBe16(bytes.data() + 3, faults.oversized_length_field);
    bytes.back() = packetCrc(bytes.data(), bytes.size() - 1);
  }
  if (faults.wrong_crc) {
    // Flipping every bit gives a value that differs from the right checksum whatever that was.
    bytes.back() ^= 0xFF;
  }
  if (faults.truncate_responses > 0) {
    // At least one byte stays: a 12-byte response cut by 5 leaves 7, cut by 12 or more leaves 1.
    bytes.resize(bytes.size() > faults.truncate_responses ? bytes.size() - faults.truncate_responses
                                                          : 1);
  }
  return bytes;
}

}  // namespace

RequestService::RequestService(const SimulatorConfig& config, LidarState& state,
                               Observations& observations, ClientLink& link)
    : config_(config), state_(state), observations_(observations), link_(link) {}

bool RequestService::handshaken(const Peer& peer) const {
  if (config_.transport == Transport::kTcp) {
    // handshaken_connection_ starts at 0, so without the first test a peer with connection 0 would
    // count as handshaken.
    return peer.connection != 0 && peer.connection == handshaken_connection_;
  }
  return handshaken_udp_.count({peer.address.sin_addr.s_addr, peer.address.sin_port}) != 0;
}

void RequestService::markHandshaken(const Peer& peer) {
  if (config_.transport == Transport::kTcp) {
    // Only the latest TCP connection is remembered; a handshake on another one replaces it.
    handshaken_connection_ = peer.connection;
  } else {
    handshaken_udp_.insert({peer.address.sin_addr.s_addr, peer.address.sin_port});
  }
}

void RequestService::onInvalid(RequestError error) {
  observations_.recordInvalid(error);
}

void RequestService::onRequest(const Request& request, const Peer& peer) {
  struct Decision {
    std::optional<std::vector<uint8_t>> response;
    std::chrono::milliseconds delay{0};
    bool close_before = false;
    bool close_after = false;
    bool rejected_handshake = false;
  };
  // One decision under the state lock: the budgets count down and the store
  // executes atomically with respect to the public methods.
  const Decision d = state_.locked([&](LidarState::Settings& s) {
    Decision out;
    FaultConfig& faults = s.faults;
    // Counts requests before the serve checks, so unanswered ones count too. With 1 this request
    // is still handled and the client dropped afterwards; with 0 the client is dropped first. The
    // reset makes the fault fire once.
    if (faults.close_after) {
      if (*faults.close_after == 0) {
        out.close_before = true;
        faults.close_after.reset();
      } else if (--*faults.close_after == 0) {
        out.close_after = true;
        faults.close_after.reset();
      }
    }
    bool serve = !faults.silent && !out.close_before;
    if (serve && config_.require_handshake && request.code != kHandshakeCode && !handshaken(peer)) {
      serve = false;
    }
    // Only requests that passed the checks above use up the limit. At 0 it stays 0, so the silence
    // lasts until the setting changes.
    if (serve && faults.answer_limit) {
      if (*faults.answer_limit == 0) {
        serve = false;
      } else {
        --*faults.answer_limit;
      }
    }
    if (!serve) {
      return out;  // not heard, so not executed
    }
    const auto outcome = s.store.execute(request);
    out.rejected_handshake = outcome.handshake_rejected;
    if (outcome.handshake) {
      markHandshaken(peer);
    }
    if (outcome.streaming) {
      s.streaming = *outcome.streaming;
      ++s.stream_generation;
    }
    if (outcome.answer) {
      // The faults go into the bytes now, so changing them later does not alter an answer already
      // waiting.
      out.response = encodeFaultyResponse(request.code, outcome.payload, faults);
      out.delay = faults.answer_delay;
    }
    return out;
  });
  observations_.recordRequest(request, d.response.has_value(), d.rejected_handshake);
  if (d.close_before) {
    link_.dropClient();
    return;
  }
  if (d.response) {
    if (d.delay.count() > 0) {
      // Keyed by due time, so an answer with a shorter delay can overtake an earlier one; equal
      // times keep their order of insertion.
      pending_.emplace(Clock::now() + d.delay, Pending{peer, *d.response});
    } else {
      sendResponse(peer, *d.response);
    }
  }
  if (d.close_after) {
    link_.dropClient();
  }
}

void RequestService::serviceResponses(Clock::time_point now) {
  while (!pending_.empty() && pending_.begin()->first <= now) {
    // p refers into the map, so the entry may be erased only after the send.
    const Pending& p = pending_.begin()->second;
    sendResponse(p.peer, p.bytes);
    pending_.erase(pending_.begin());
  }
}

std::optional<RequestService::Clock::time_point> RequestService::nextDue() const {
  if (pending_.empty()) {
    return std::nullopt;
  }
  return pending_.begin()->first;
}

bool RequestService::sendResponse(const Peer& peer, const std::vector<uint8_t>& bytes) {
  // Counted before the bytes leave; taken back when the send fails.
  observations_.count([](Counters& c) { ++c.responses; });
  if (link_.sendTo(peer, bytes, false)) {
    return true;
  }
  // A failed send is not tried again here; it moves from the response count to the overflow count.
  observations_.count([](Counters& c) {
    takeBack(c.responses);
    ++c.send_overflows;
  });
  return false;
}

}  // namespace tavi_lidar_sim::detail
