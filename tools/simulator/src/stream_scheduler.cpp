#include "stream_scheduler.h"

#include <algorithm>
#include <tuple>
#include <utility>

namespace tavi_lidar_sim::detail {
namespace {

constexpr auto kDefaultBlastDuration = std::chrono::seconds(10);

}  // namespace

StreamScheduler::StreamScheduler(const SimulatorConfig& config, LidarState& state,
                                 Observations& observations, ClientLink& link,
                                 RevolutionBuilder& builder, Clock::time_point start_time)
    : config_(config),
      state_(state),
      observations_(observations),
      link_(link),
      builder_(builder),
      start_time_(start_time),
      next_revolution_(start_time) {}

ScanBatch StreamScheduler::build(Clock::time_point t0) {
  // The host (system) time of t0, told from now on both clocks.
  const auto first_ray = std::chrono::system_clock::now().time_since_epoch() - (Clock::now() - t0);
  ScanBatch batch = builder_.build(
      state_, t0 - start_time_,
      std::chrono::duration_cast<std::chrono::nanoseconds>(first_ray).count(), config_.clock);
  if (batch.dropped > 0) {
    observations_.count([&](Counters& c) { c.scan_packets_dropped += batch.dropped; });
  }
  return batch;
}

void StreamScheduler::sendPacket(const OutgoingPacket& packet, bool completes_revolution) {
  // Counted before the bytes leave, so whatever a client has received is
  // already in the counters; corrected when the send fails.
  uint64_t Counters::*counter = packet.junk ? &Counters::junk_datagrams : &Counters::scan_packets;
  observations_.count([&](Counters& c) {
    ++(c.*counter);
    if (completes_revolution) {
      ++c.revolutions;
    }
  });
  // A refused packet moves from its own counter to send_overflows. A revolution counted with its
  // last packet stays counted.
  if (!link_.sendScanToClient(packet.bytes, 0)) {
    observations_.count([&](Counters& c) {
      takeBack(c.*counter);
      ++c.send_overflows;
    });
  }
}

void StreamScheduler::sendConcatenated(const ScanBatch& batch) {
  std::vector<uint8_t> bytes;
  uint64_t packets = 0;
  uint64_t junk = 0;
  for (const auto& packet : batch.packets) {
    bytes.insert(bytes.end(), packet.bytes.begin(), packet.bytes.end());
    ++(packet.junk ? junk : packets);
  }
  // Counted before the bytes leave, as sendPacket does; the concatenated
  // bytes are queued or refused whole.
  observations_.count([&](Counters& c) {
    c.scan_packets += packets;
    c.junk_datagrams += junk;
    ++c.revolutions;
  });
  if (!link_.sendScanToClient(bytes, batch.max_write)) {
    observations_.count([&](Counters& c) {
      takeBack(c.scan_packets, packets);
      takeBack(c.junk_datagrams, junk);
      // Each packet in the refused batch counts, so 10 scan packets and 2 junk ones add 12.
      c.send_overflows += packets + junk;
    });
  }
}

void StreamScheduler::sendRevolutionNow(Clock::time_point t0) {
  const ScanBatch batch = build(t0);
  const auto& packets = batch.packets;
  // With no packets there is no last one to count the revolution, so it is counted here.
  if (packets.empty()) {
    observations_.count([](Counters& c) { ++c.revolutions; });  // every packet dropped
    return;
  }
  if (batch.concatenate) {
    sendConcatenated(batch);
    return;
  }
  for (size_t i = 0; i < packets.size(); ++i) {
    sendPacket(packets[i], i + 1 == packets.size());
  }
}

bool StreamScheduler::emitRevolution() {
  if (!link_.hasClient()) {
    return false;
  }
  sendRevolutionNow(Clock::now());
  return true;
}

// Index 0 in an empty vector satisfies flight_next_ >= flight_.size(), the test for nothing in
// flight.
void StreamScheduler::abandonFlight() {
  flight_.clear();
  flight_next_ = 0;
}

void StreamScheduler::service(Clock::time_point now) {
  const auto [streaming, generation, rpm] = state_.locked([](const LidarState::Settings& s) {
    return std::tuple{s.streaming, s.stream_generation, s.store.rpm()};
  });
  if (generation != seen_generation_) {
    // Switched on or off: abandon the revolution in flight, start afresh.
    seen_generation_ = generation;
    abandonFlight();
    next_revolution_ = now;
  }
  if (blasting_) {
    serviceBlast(now);
    return;
  }
  if (!streaming || config_.pacing == Pacing::kManual || rpm == 0 || !link_.hasClient()) {
    if (!streaming || rpm == 0) {
      // A motor that stops ends the revolution it was measuring.
      abandonFlight();
    }
    return;
  }
  if (flight_next_ >= flight_.size()) {
    if (now < next_revolution_) {
      return;
    }
    const auto period = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(60.0 / static_cast<double>(rpm)));
    // Behind by more than a revolution (a stall): restart the schedule
    // rather than burst to catch up.
    const auto start = now - next_revolution_ > period ? now : next_revolution_;
    ScanBatch batch = build(start);
    next_revolution_ = start + period;
    if (batch.packets.empty()) {
      observations_.count([](Counters& c) { ++c.revolutions; });  // every packet dropped
      return;
    }
    if (batch.concatenate) {
      sendConcatenated(batch);  // the whole revolution at its start
      return;
    }
    flight_ = std::move(batch.packets);
    flight_next_ = 0;
    flight_start_ = start;
    flight_step_ = period / static_cast<int64_t>(flight_.size());
  }
  // Each packet leaves once its block is measured.
  while (flight_next_ < flight_.size() &&
         flight_start_ + flight_step_ * static_cast<int64_t>(flight_next_ + 1) <= now) {
    const size_t i = flight_next_++;
    sendPacket(flight_[i], flight_next_ == flight_.size());
  }
  if (flight_next_ >= flight_.size()) {
    abandonFlight();
  }
}

bool StreamScheduler::startBlast(const BlastOptions& options) {
  if (!link_.hasClient()) {
    return false;
  }
  blast_ = options;
  blast_sent_ = 0;
  blast_start_ = Clock::now();
  auto duration = options.duration;
  // A blast with neither limit would never end by itself, so it gets the default duration. With
  // only a revolution count, the deadline becomes max() and the count ends it.
  if (duration.count() <= 0 && options.revolutions == 0) {
    duration = kDefaultBlastDuration;
  }
  blast_deadline_ = duration.count() > 0 ? blast_start_ + duration : Clock::time_point::max();
  blasting_ = true;
  observations_.setBlastRunning(true);
  return true;
}

void StreamScheduler::stopBlast() {
  blasting_ = false;
  observations_.setBlastRunning(false);
  next_revolution_ = Clock::now();
}

StreamScheduler::Clock::time_point StreamScheduler::blastDue() const {
  // Worked out from the total sent, so rounding doesn't build up: at 20 Hz with 5 sent, the next
  // is due 250 ms after the start. Callers must check that rate_hz is positive first.
  return blast_start_ + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                            static_cast<double>(blast_sent_) / blast_.rate_hz));
}

void StreamScheduler::serviceBlast(Clock::time_point now) {
  // Checked before sending, so a limit of 3 sends on counts 0, 1 and 2, and the next call stops
  // the blast.
  const bool done = (blast_.revolutions != 0 && blast_sent_ >= blast_.revolutions) ||
                    now >= blast_deadline_ || !link_.hasClient();
  if (done) {
    stopBlast();
    return;
  }
  if (blast_.rate_hz > 0.0) {
    if (now < blastDue()) {
      return;
    }
  } else if (!link_.outputIdle()) {
    return;  // as fast as the socket takes them
  }
  sendRevolutionNow(now);
  // Counts attempts, so a revolution that was dropped or refused still uses up one of the blast's
  // revolutions.
  ++blast_sent_;
}

bool StreamScheduler::pacedStreamGoesOn() const {
  // At rpm 0 nothing is due: a deadline in the past would wake the loop at
  // once, again and again.
  const auto [streaming, rpm] = state_.locked([](const LidarState::Settings& s) {
    return std::pair{s.streaming, s.store.rpm()};
  });
  return streaming && rpm != 0 && config_.pacing == Pacing::kRealTime && link_.hasClient();
}

std::optional<StreamScheduler::Clock::time_point> StreamScheduler::nextPacketDue() const {
  // As nextDeadline() and service() see it: a packet they would send.
  if (blasting_ || flight_next_ >= flight_.size() || !pacedStreamGoesOn()) {
    return std::nullopt;
  }
  return flight_start_ + flight_step_ * static_cast<int64_t>(flight_next_ + 1);
}

StreamScheduler::Clock::time_point StreamScheduler::nextDeadline(Clock::time_point now,
                                                                 Clock::time_point deadline) const {
  if (blasting_) {
    if (blast_.rate_hz > 0.0) {
      deadline = std::min(deadline, blastDue());
    } else if (link_.outputIdle()) {
      deadline = now;
    }
    return std::min(deadline, blast_deadline_);
  }
  if (const auto due = nextPacketDue()) {
    return std::min(deadline, *due);
  }
  return pacedStreamGoesOn() ? std::min(deadline, next_revolution_) : deadline;
}

}  // namespace tavi_lidar_sim::detail
