#include <poll.h>
#include <tavi_lidar/command_interface.h>
#include <tavi_lidar_sim/lidar_simulator.h>
#include <tavi_lidar_sim/mdns_wire.h>
#include <tavi_lidar_sim/sim_wire.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "byte_order.h"
#include "client_link.h"
#include "mdns_responder.h"
#include "option_store.h"
#include "scan_sequence.h"
#include "scene.h"
#include "socket_util.h"

namespace tavi_lidar_sim {
namespace {

using Clock = std::chrono::steady_clock;
using detail::OutgoingPacket;
using detail::Peer;

constexpr uint16_t kHandshakeCode =
    static_cast<uint16_t>(tavi_lidar::LidarCommandInterface::SET_INITIATE_DEVICE_CONNECTION);
constexpr uint16_t kGetPortCode =
    static_cast<uint16_t>(tavi_lidar::LidarCommandInterface::GET_PORT);
// Received requests kept for observation; older ones are forgotten.
constexpr size_t kMaxRecordedRequests = 100000;
// The loop wakes at least this often, whatever is scheduled.
constexpr auto kMaxPollWait = std::chrono::milliseconds(200);
constexpr auto kDefaultBlastDuration = std::chrono::seconds(10);

std::vector<uint8_t> encodeFaultyResponse(uint16_t code, const std::vector<uint8_t>& payload,
                                          const FaultConfig& faults) {
  std::vector<uint8_t> bytes = encodeResponse(code, payload);
  if (faults.oversized_length_field != 0) {
    // The length field lies, the checksum stays right for what is sent.
    detail::putBe16(bytes.data() + 3, faults.oversized_length_field);
    bytes.back() = packetCrc(bytes.data(), bytes.size() - 1);
  }
  if (faults.wrong_crc) {
    bytes.back() ^= 0xFF;
  }
  if (faults.truncate_responses > 0) {
    bytes.resize(bytes.size() > faults.truncate_responses ? bytes.size() - faults.truncate_responses
                                                          : 1);
  }
  return bytes;
}

}  // namespace

class LidarSimulator::Impl {
 public:
  explicit Impl(SimulatorConfig config)
      : config_(std::move(config)),
        store_(config_, config_.multi_port ? config_.command_port : config_.port),
        faults_(config_.faults),
        streaming_(config_.streaming),
        next_frame_id_(config_.first_frame_id),
        start_block_(config_.first_block) {}

  ~Impl() { stop(); }

  void start();
  void stop();
  bool running() const {
    std::lock_guard lock(mutex_);
    return running_;
  }

  const SimulatorConfig& config() const { return config_; }
  SimulatorPorts ports() const {
    std::lock_guard lock(mutex_);
    return ports_;
  }

  std::optional<std::vector<uint8_t>> readValue(uint16_t code) const {
    std::lock_guard lock(mutex_);
    return store_.value(code);
  }
  void setReadValue(uint16_t code, std::vector<uint8_t> bytes) {
    std::lock_guard lock(mutex_);
    store_.setValue(code, std::move(bytes));
  }
  uint32_t rpm() const {
    std::lock_guard lock(mutex_);
    return store_.rpm();
  }
  uint32_t workMode() const {
    std::lock_guard lock(mutex_);
    return store_.workMode();
  }
  bool streaming() const {
    std::lock_guard lock(mutex_);
    return streaming_;
  }
  void setStreaming(bool on) {
    std::lock_guard lock(mutex_);
    streaming_ = on;
    ++stream_generation_;
    wakeLocked();
  }

  std::vector<ReceivedRequest> requests() const {
    std::lock_guard lock(mutex_);
    return {requests_.begin(), requests_.end()};
  }
  Counters counters() const {
    std::lock_guard lock(mutex_);
    return counters_;
  }
  void clearObservations() {
    std::lock_guard lock(mutex_);
    requests_.clear();
    counters_ = {};
    last_reject_.clear();
  }
  bool waitFor(const std::function<bool(const Counters&)>& predicate,
               std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return predicate(counters_); });
  }
  bool waitForRequest(uint16_t code, std::chrono::milliseconds timeout, size_t count) const {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] {
      return static_cast<size_t>(std::count_if(requests_.begin(), requests_.end(),
                                               [&](auto& r) { return r.code == code; })) >= count;
    });
  }
  std::string lastRejectReason() const {
    std::lock_guard lock(mutex_);
    return last_reject_;
  }

  FaultConfig faults() const {
    std::lock_guard lock(mutex_);
    return faults_;
  }
  void updateFaults(const std::function<void(FaultConfig&)>& change) {
    std::lock_guard lock(mutex_);
    change(faults_);
    wakeLocked();
  }

  void setRevolutionHook(RevolutionHook hook) {
    std::lock_guard lock(mutex_);
    hook_ = std::move(hook);
  }
  void setRevolutionObserver(RevolutionObserver observer) {
    std::lock_guard lock(mutex_);
    observer_ = std::move(observer);
  }
  void setNextFrameId(uint16_t frame_id) {
    std::lock_guard lock(mutex_);
    next_frame_id_ = frame_id;
  }
  void setStartBlock(uint32_t block) {
    std::lock_guard lock(mutex_);
    start_block_ = block;
  }

  bool closeConnection() {
    return onLoop<bool>([this] { return link_->dropClient(); }, false);
  }
  bool emitRevolution() {
    return onLoop<bool>(
        [this] {
          if (!link_->hasClient()) {
            return false;
          }
          sendRevolutionNow(Clock::now());
          return true;
        },
        false);
  }
  bool sendRaw(const std::vector<uint8_t>& bytes) {
    return onLoop<bool>(
        [this, &bytes] {
          bump([this] { ++counters_.raw_sends; });
          if (link_->sendToClient(bytes, false)) {
            return true;
          }
          bump([this] { counters_.raw_sends -= counters_.raw_sends > 0 ? 1 : 0; });
          return false;
        },
        false);
  }
  bool startBlast(const BlastOptions& options) {
    return onLoop<bool>(
        [this, options] {
          if (!link_->hasClient()) {
            return false;
          }
          blast_ = options;
          blast_sent_ = 0;
          blast_start_ = Clock::now();
          auto duration = options.duration;
          if (duration.count() <= 0 && options.revolutions == 0) {
            duration = kDefaultBlastDuration;
          }
          blast_deadline_ =
              duration.count() > 0 ? blast_start_ + duration : Clock::time_point::max();
          bump([this] { blast_active_ = true; });
          return true;
        },
        false);
  }
  void stopBlast() {
    onLoop<bool>(
        [this] {
          finishBlast();
          return true;
        },
        false);
  }
  bool blastRunning() const {
    std::lock_guard lock(mutex_);
    return blast_active_;
  }
  bool waitForBlast(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return !blast_active_; });
  }

 private:
  // Runs `fn` on the loop thread and returns its result; inline when called
  // from the loop thread (a hook or observer), `fallback` when not running.
  template <typename R>
  R onLoop(std::function<R()> fn, R fallback) {
    if (loop_id_.load() == std::this_thread::get_id()) {
      return fn();
    }
    auto promise = std::make_shared<std::promise<R>>();
    std::future<R> result = promise->get_future();
    {
      std::lock_guard lock(mutex_);
      if (!accepting_tasks_) {
        return fallback;
      }
      tasks_.push_back([promise, fn = std::move(fn)] { promise->set_value(fn()); });
      wakeLocked();
    }
    return result.get();
  }

  void wakeLocked() {
    if (wake_.valid()) {
      detail::signalWake(wake_.get());
    }
  }

  template <typename F>
  void bump(F change) {
    {
      std::lock_guard lock(mutex_);
      change();
    }
    cv_.notify_all();
  }

  // Loop thread.
  void loop();
  void runTasks();
  void onRequest(const Request& request, const Peer& peer);
  void onInvalid(RequestError error);
  void serviceResponses(Clock::time_point now);
  void serviceStream(Clock::time_point now);
  void serviceBlast(Clock::time_point now);
  void finishBlast();
  Clock::time_point nextDeadline(Clock::time_point now) const;
  // The packets of one revolution, and how they go into a TCP stream.
  struct Batch {
    std::vector<OutgoingPacket> packets;
    size_t max_write = 0;  // concatenated writes: bytes per write (0: one write)
    bool concatenate = false;
  };
  Batch buildRevolution(Clock::time_point t0);
  void sendRevolutionNow(Clock::time_point t0);
  void sendPacket(const OutgoingPacket& packet, bool completes_revolution);
  void sendConcatenated(const Batch& batch);
  bool sendResponse(const Peer& peer, const std::vector<uint8_t>& bytes);
  bool handshaken(const Peer& peer) const;
  void markHandshaken(const Peer& peer);

  const SimulatorConfig config_;

  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  // Guarded by mutex_.
  detail::OptionStore store_;
  FaultConfig faults_;
  std::deque<ReceivedRequest> requests_;
  Counters counters_;
  std::string last_reject_;
  bool streaming_;
  uint64_t stream_generation_ = 0;
  RevolutionHook hook_;
  RevolutionObserver observer_;
  uint16_t next_frame_id_;
  uint32_t start_block_;
  std::deque<std::function<void()>> tasks_;
  bool accepting_tasks_ = false;
  bool stop_requested_ = false;
  bool running_ = false;
  bool blast_active_ = false;
  SimulatorPorts ports_;
  detail::Fd wake_;  // written under mutex_ only by start/stop

  // Loop thread only (start/stop touch them while no loop thread runs).
  std::atomic<std::thread::id> loop_id_{};
  std::thread thread_;
  std::unique_ptr<detail::ClientLink> link_;
  std::unique_ptr<detail::MdnsResponder> mdns_;
  Clock::time_point start_time_;
  detail::Scene scene_;
  detail::ScanFaultSequencer sequencer_;
  uint64_t sequence_ = 0;
  std::set<std::pair<uint32_t, uint16_t>> handshaken_udp_;
  uint64_t handshaken_connection_ = 0;
  struct Pending {
    Peer peer;
    std::vector<uint8_t> bytes;
  };
  std::multimap<Clock::time_point, Pending> pending_;
  uint64_t seen_generation_ = 0;
  std::vector<OutgoingPacket> flight_;  // the paced revolution being sent (per packet)
  size_t flight_next_ = 0;
  Clock::time_point flight_start_;
  Clock::duration flight_step_{};
  Clock::time_point next_revolution_;
  BlastOptions blast_;
  uint64_t blast_sent_ = 0;
  Clock::time_point blast_start_;
  Clock::time_point blast_deadline_;
};

void LidarSimulator::Impl::start() {
  if (running()) {
    return;
  }
  const in_addr ip = detail::parseIpv4(config_.bind_ip);
  if (!detail::isLoopback(ip) && !config_.allow_non_loopback) {
    throw std::invalid_argument("refusing to bind " + config_.bind_ip +
                                ": not a loopback address (127.0.0.0/8); set "
                                "allow_non_loopback (--allow-non-loopback) to permit it");
  }
  detail::ClientLink::Events events{
      [this](const Request& r, const Peer& p) { onRequest(r, p); },
      [this](RequestError e) { onInvalid(e); },
      [this] { bump([this] { ++counters_.other_port_datagrams; }); },
      [this] { bump([this] { ++counters_.tcp_connections; }); },
      [this] { bump([this] { ++counters_.tcp_closes; }); },
      [this] { bump([this] { ++counters_.send_overflows; }); },
      [this](int delta) {
        bump([this, delta] {
          if (delta > 0) {
            ++counters_.tcp_scan_writes;
          } else if (counters_.tcp_scan_writes > 0) {
            --counters_.tcp_scan_writes;
          }
        });
      },
  };
  auto link = std::make_unique<detail::ClientLink>(config_, ip, std::move(events));
  SimulatorPorts ports = link->ports();
  std::unique_ptr<detail::MdnsResponder> mdns;
  if (config_.mdns) {
    const std::string label = mdnsLabel(config_.serial_number);
    mdns = std::make_unique<detail::MdnsResponder>(ip, config_.mdns_port,
                                                   config_.allow_non_loopback, label, label);
    ports.mdns = mdns->port();
  }
  link_ = std::move(link);
  mdns_ = std::move(mdns);
  start_time_ = Clock::now();
  next_revolution_ = start_time_;
  {
    std::lock_guard lock(mutex_);
    wake_ = detail::openWakeFd();
    store_.setValue(kGetPortCode, detail::be32Bytes(ports.command));
    ports_ = ports;
    running_ = true;
    stop_requested_ = false;
    accepting_tasks_ = true;
  }
  thread_ = std::thread([this] { loop(); });
}

void LidarSimulator::Impl::stop() {
  {
    std::lock_guard lock(mutex_);
    if (!running_) {
      return;
    }
    stop_requested_ = true;
    wakeLocked();
  }
  if (thread_.joinable()) {
    thread_.join();
  }
  link_.reset();
  mdns_.reset();
  pending_.clear();
  flight_.clear();
  flight_next_ = 0;
  {
    std::lock_guard lock(mutex_);
    wake_.reset();
    running_ = false;
    blast_active_ = false;
  }
  cv_.notify_all();
}

void LidarSimulator::Impl::loop() {
  loop_id_.store(std::this_thread::get_id());
  std::vector<pollfd> fds;
  int wake_fd = -1;
  {
    std::lock_guard lock(mutex_);
    wake_fd = wake_.get();
  }
  while (true) {
    {
      std::lock_guard lock(mutex_);
      if (stop_requested_) {
        break;
      }
    }
    runTasks();
    const auto now = Clock::now();
    serviceResponses(now);
    serviceStream(now);

    fds.clear();
    fds.push_back({wake_fd, POLLIN, 0});
    link_->addPollFds(fds);
    size_t mdns_index = SIZE_MAX;
    if (mdns_) {
      mdns_index = fds.size();
      fds.push_back({mdns_->fd(), POLLIN, 0});
    }
    const auto wait = std::clamp<Clock::duration>(nextDeadline(now) - Clock::now(),
                                                  Clock::duration::zero(), kMaxPollWait);
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(wait).count();
    timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    const int ready = ::ppoll(fds.data(), fds.size(), &ts, nullptr);
    if (ready <= 0) {
      continue;
    }
    if ((fds[0].revents & POLLIN) != 0) {
      detail::drainWake(wake_fd);
    }
    link_->handlePoll(fds);
    if (mdns_index < fds.size() && (fds[mdns_index].revents & POLLIN) != 0) {
      const auto result = mdns_->onReadable(ports().command);
      bump([&] {
        counters_.mdns_queries += result.queries;
        counters_.mdns_answers += result.answers;
      });
    }
  }
  {
    std::lock_guard lock(mutex_);
    accepting_tasks_ = false;
  }
  runTasks();  // no caller is left waiting
  loop_id_.store(std::thread::id{});
}

void LidarSimulator::Impl::runTasks() {
  while (true) {
    std::function<void()> task;
    {
      std::lock_guard lock(mutex_);
      if (tasks_.empty()) {
        return;
      }
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    task();
  }
}

bool LidarSimulator::Impl::handshaken(const Peer& peer) const {
  if (config_.transport == Transport::kTcp) {
    return peer.connection != 0 && peer.connection == handshaken_connection_;
  }
  return handshaken_udp_.count({peer.address.sin_addr.s_addr, peer.address.sin_port}) != 0;
}

void LidarSimulator::Impl::markHandshaken(const Peer& peer) {
  if (config_.transport == Transport::kTcp) {
    handshaken_connection_ = peer.connection;
  } else {
    handshaken_udp_.insert({peer.address.sin_addr.s_addr, peer.address.sin_port});
  }
}

void LidarSimulator::Impl::onInvalid(RequestError error) {
  bump([&] {
    ++counters_.invalid_requests;
    last_reject_ = toString(error);
  });
}

void LidarSimulator::Impl::onRequest(const Request& request, const Peer& peer) {
  std::optional<std::vector<uint8_t>> response;
  std::chrono::milliseconds delay{0};
  bool close_before = false;
  bool close_after = false;
  {
    std::lock_guard lock(mutex_);
    ++counters_.requests;
    requests_.push_back({request.code, request.payload});
    if (requests_.size() > kMaxRecordedRequests) {
      requests_.pop_front();
    }
    if (faults_.close_after) {
      if (*faults_.close_after == 0) {
        close_before = true;
        faults_.close_after.reset();
      } else if (--*faults_.close_after == 0) {
        close_after = true;
        faults_.close_after.reset();
      }
    }
    bool serve = !faults_.silent && !close_before;
    if (serve && config_.require_handshake && request.code != kHandshakeCode && !handshaken(peer)) {
      serve = false;
    }
    if (serve && faults_.answer_limit) {
      if (*faults_.answer_limit == 0) {
        serve = false;
      } else {
        --*faults_.answer_limit;
      }
    }
    if (serve) {
      const auto outcome = store_.execute(request);
      if (outcome.handshake_rejected) {
        ++counters_.rejected_handshakes;
      }
      if (outcome.handshake) {
        markHandshaken(peer);
      }
      if (outcome.streaming) {
        streaming_ = *outcome.streaming;
        ++stream_generation_;
      }
      serve = outcome.answer;
      if (serve) {
        response = encodeFaultyResponse(request.code, outcome.payload, faults_);
        delay = faults_.answer_delay;
      }
    }
    if (!serve) {
      ++counters_.unanswered;
    }
  }
  cv_.notify_all();
  if (close_before) {
    link_->dropClient();
    return;
  }
  if (response) {
    if (delay.count() > 0) {
      pending_.emplace(Clock::now() + delay, Pending{peer, std::move(*response)});
    } else {
      sendResponse(peer, *response);
    }
  }
  if (close_after) {
    link_->dropClient();
  }
}

void LidarSimulator::Impl::serviceResponses(Clock::time_point now) {
  while (!pending_.empty() && pending_.begin()->first <= now) {
    const Pending& p = pending_.begin()->second;
    sendResponse(p.peer, p.bytes);
    pending_.erase(pending_.begin());
  }
}

LidarSimulator::Impl::Batch LidarSimulator::Impl::buildRevolution(Clock::time_point t0) {
  Revolution revolution;
  RevolutionHook hook;
  RevolutionObserver observer;
  FaultConfig faults;
  {
    std::lock_guard lock(mutex_);
    revolution.frame_id = next_frame_id_++;
    revolution.first_block = start_block_;
    start_block_ = 1;
    revolution.block_count = detail::blockCountForWorkMode(store_.workMode());
    revolution.rpm = static_cast<uint16_t>(std::min<uint32_t>(store_.rpm(), 0xFFFF));
    hook = hook_;
    observer = observer_;
    faults = faults_;
  }
  const auto since_start = t0 - start_time_;
  revolution.sequence = sequence_++;
  revolution.timestamp = static_cast<uint32_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(since_start).count());
  // A slowly wandering smudge on the window.
  revolution.contaminated_angle = static_cast<uint16_t>((revolution.frame_id * 100u) % 36000u);
  revolution.contaminated_level = static_cast<uint8_t>(revolution.frame_id % 8u);
  scene_.render(std::chrono::duration<double>(since_start).count(), revolution.sequence,
                revolution.raw_ranges, revolution.intensities);
  if (hook) {
    hook(revolution);
  }
  detail::normalizeRevolution(revolution);
  if (observer) {
    observer(revolution);
  }
  uint64_t dropped = 0;
  Batch batch;
  batch.packets = sequencer_.apply(detail::encodeRevolution(revolution), revolution.first_block,
                                   faults, dropped);
  if (dropped > 0) {
    bump([&] { counters_.scan_packets_dropped += dropped; });
  }
  if (config_.transport == Transport::kTcp && faults.tcp_scan_writes != TcpScanWrites::kPerPacket) {
    batch.concatenate = true;
    if (faults.tcp_scan_writes == TcpScanWrites::kSplit) {
      batch.max_write = std::max<size_t>(faults.tcp_split_bytes, 1);
    }
  }
  return batch;
}

void LidarSimulator::Impl::sendPacket(const OutgoingPacket& packet, bool completes_revolution) {
  // Counted before the bytes leave, so whatever a client has received is
  // already in the counters; corrected when the send fails.
  uint64_t Counters::*counter = packet.junk ? &Counters::junk_datagrams : &Counters::scan_packets;
  bump([&] {
    ++(counters_.*counter);
    if (completes_revolution) {
      ++counters_.revolutions;
    }
  });
  if (!link_->sendScanToClient(packet.bytes, 0)) {
    bump([&] {
      counters_.*counter -= counters_.*counter > 0 ? 1 : 0;
      ++counters_.send_overflows;
    });
  }
}

void LidarSimulator::Impl::sendConcatenated(const Batch& batch) {
  std::vector<uint8_t> bytes;
  uint64_t packets = 0;
  uint64_t junk = 0;
  for (const auto& packet : batch.packets) {
    bytes.insert(bytes.end(), packet.bytes.begin(), packet.bytes.end());
    ++(packet.junk ? junk : packets);
  }
  // Counted before the bytes leave, as sendPacket does; one write goes out
  // or is refused whole.
  bump([&] {
    counters_.scan_packets += packets;
    counters_.junk_datagrams += junk;
    ++counters_.revolutions;
  });
  if (!link_->sendScanToClient(bytes, batch.max_write)) {
    bump([&] {
      counters_.scan_packets -= std::min(counters_.scan_packets, packets);
      counters_.junk_datagrams -= std::min(counters_.junk_datagrams, junk);
      counters_.send_overflows += packets + junk;
    });
  }
}

bool LidarSimulator::Impl::sendResponse(const Peer& peer, const std::vector<uint8_t>& bytes) {
  bump([this] { ++counters_.responses; });
  if (link_->sendTo(peer, bytes, false)) {
    return true;
  }
  bump([this] {
    counters_.responses -= counters_.responses > 0 ? 1 : 0;
    ++counters_.send_overflows;
  });
  return false;
}

void LidarSimulator::Impl::sendRevolutionNow(Clock::time_point t0) {
  const Batch batch = buildRevolution(t0);
  const auto& packets = batch.packets;
  if (packets.empty()) {
    bump([this] { ++counters_.revolutions; });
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

void LidarSimulator::Impl::serviceStream(Clock::time_point now) {
  bool streaming = false;
  uint64_t generation = 0;
  uint32_t rpm = 0;
  bool blasting = false;
  {
    std::lock_guard lock(mutex_);
    streaming = streaming_;
    generation = stream_generation_;
    rpm = store_.rpm();
    blasting = blast_active_;
  }
  if (generation != seen_generation_) {
    // Switched on or off: abandon the revolution in flight, start afresh.
    seen_generation_ = generation;
    flight_.clear();
    flight_next_ = 0;
    next_revolution_ = now;
  }
  if (blasting) {
    serviceBlast(now);
    return;
  }
  if (!streaming || config_.pacing == Pacing::kManual || rpm == 0 || !link_->hasClient()) {
    if (!streaming) {
      flight_.clear();
      flight_next_ = 0;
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
    Batch batch = buildRevolution(start);
    next_revolution_ = start + period;
    if (batch.concatenate) {
      // The whole revolution at its scheduled start.
      if (batch.packets.empty()) {
        bump([this] { ++counters_.revolutions; });
      } else {
        sendConcatenated(batch);
      }
      return;
    }
    flight_ = std::move(batch.packets);
    flight_next_ = 0;
    flight_start_ = start;
    flight_step_ = flight_.empty() ? period : period / static_cast<int64_t>(flight_.size());
  }
  if (flight_.empty()) {
    bump([this] { ++counters_.revolutions; });  // every packet dropped
    return;
  }
  while (flight_next_ < flight_.size() &&
         flight_start_ + flight_step_ * static_cast<int64_t>(flight_next_) <= now) {
    const size_t i = flight_next_++;
    sendPacket(flight_[i], flight_next_ == flight_.size());
  }
  if (flight_next_ >= flight_.size()) {
    flight_.clear();
    flight_next_ = 0;
  }
}

void LidarSimulator::Impl::serviceBlast(Clock::time_point now) {
  const bool done = (blast_.revolutions != 0 && blast_sent_ >= blast_.revolutions) ||
                    now >= blast_deadline_ || !link_->hasClient();
  if (done) {
    finishBlast();
    return;
  }
  if (blast_.rate_hz > 0.0) {
    const auto due =
        blast_start_ + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                           static_cast<double>(blast_sent_) / blast_.rate_hz));
    if (now < due) {
      return;
    }
  } else if (!link_->outputIdle()) {
    return;  // as fast as the socket takes them
  }
  sendRevolutionNow(now);
  ++blast_sent_;
}

void LidarSimulator::Impl::finishBlast() {
  bump([this] { blast_active_ = false; });
  next_revolution_ = Clock::now();
}

Clock::time_point LidarSimulator::Impl::nextDeadline(Clock::time_point now) const {
  Clock::time_point deadline = now + kMaxPollWait;
  if (!pending_.empty()) {
    deadline = std::min(deadline, pending_.begin()->first);
  }
  bool streaming = false;
  bool blasting = false;
  {
    std::lock_guard lock(mutex_);
    streaming = streaming_;
    blasting = blast_active_;
  }
  if (blasting) {
    if (blast_.rate_hz > 0.0) {
      deadline = std::min(
          deadline,
          blast_start_ + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                             static_cast<double>(blast_sent_) / blast_.rate_hz)));
    } else if (link_->outputIdle()) {
      deadline = now;
    }
    deadline = std::min(deadline, blast_deadline_);
  } else if (streaming && config_.pacing == Pacing::kRealTime && link_->hasClient()) {
    if (flight_next_ < flight_.size()) {
      deadline =
          std::min(deadline, flight_start_ + flight_step_ * static_cast<int64_t>(flight_next_));
    } else {
      deadline = std::min(deadline, next_revolution_);
    }
  }
  return deadline;
}

// ---------------------------------------------------------------------------

LidarSimulator::LidarSimulator(SimulatorConfig config)
    : impl_(std::make_unique<Impl>(std::move(config))) {}
LidarSimulator::~LidarSimulator() = default;

void LidarSimulator::start() {
  impl_->start();
}
void LidarSimulator::stop() {
  impl_->stop();
}
bool LidarSimulator::running() const {
  return impl_->running();
}
const SimulatorConfig& LidarSimulator::config() const {
  return impl_->config();
}
SimulatorPorts LidarSimulator::ports() const {
  return impl_->ports();
}
uint16_t LidarSimulator::port() const {
  return impl_->ports().command;
}

std::optional<std::vector<uint8_t>> LidarSimulator::readValue(uint16_t read_code) const {
  return impl_->readValue(read_code);
}
void LidarSimulator::setReadValue(uint16_t read_code, std::vector<uint8_t> bytes) {
  impl_->setReadValue(read_code, std::move(bytes));
}
void LidarSimulator::setIntValue(uint16_t read_code, uint32_t value) {
  impl_->setReadValue(read_code, detail::be32Bytes(value));
}
uint32_t LidarSimulator::rpm() const {
  return impl_->rpm();
}
uint32_t LidarSimulator::workMode() const {
  return impl_->workMode();
}
uint32_t LidarSimulator::blockCount() const {
  return detail::blockCountForWorkMode(impl_->workMode());
}
bool LidarSimulator::streaming() const {
  return impl_->streaming();
}
void LidarSimulator::setStreaming(bool on) {
  impl_->setStreaming(on);
}

std::vector<ReceivedRequest> LidarSimulator::requests() const {
  return impl_->requests();
}
Counters LidarSimulator::counters() const {
  return impl_->counters();
}
void LidarSimulator::clearObservations() {
  impl_->clearObservations();
}
bool LidarSimulator::waitForRequests(size_t count, std::chrono::milliseconds timeout) const {
  return impl_->waitFor([count](const Counters& c) { return c.requests >= count; }, timeout);
}
bool LidarSimulator::waitForRequest(uint16_t code, std::chrono::milliseconds timeout,
                                    size_t count) const {
  return impl_->waitForRequest(code, timeout, count);
}
bool LidarSimulator::waitForRevolutions(uint64_t count, std::chrono::milliseconds timeout) const {
  return impl_->waitFor([count](const Counters& c) { return c.revolutions >= count; }, timeout);
}
bool LidarSimulator::waitFor(const std::function<bool(const Counters&)>& predicate,
                             std::chrono::milliseconds timeout) const {
  return impl_->waitFor(predicate, timeout);
}
std::string LidarSimulator::lastRejectReason() const {
  return impl_->lastRejectReason();
}

FaultConfig LidarSimulator::faults() const {
  return impl_->faults();
}
void LidarSimulator::setFaults(const FaultConfig& faults) {
  impl_->updateFaults([&](FaultConfig& f) { f = faults; });
}
void LidarSimulator::updateFaults(const std::function<void(FaultConfig&)>& change) {
  impl_->updateFaults(change);
}
void LidarSimulator::stopAnsweringAfter(uint64_t requests) {
  impl_->updateFaults([&](FaultConfig& f) { f.answer_limit = requests; });
}
void LidarSimulator::resumeAnswering() {
  impl_->updateFaults([](FaultConfig& f) {
    f.silent = false;
    f.answer_limit.reset();
  });
}
bool LidarSimulator::closeConnection() {
  return impl_->closeConnection();
}

void LidarSimulator::setRevolutionHook(RevolutionHook hook) {
  impl_->setRevolutionHook(std::move(hook));
}
void LidarSimulator::setRevolutionObserver(RevolutionObserver observer) {
  impl_->setRevolutionObserver(std::move(observer));
}
void LidarSimulator::setNextFrameId(uint16_t frame_id) {
  impl_->setNextFrameId(frame_id);
}
void LidarSimulator::setStartBlock(uint32_t block_index) {
  impl_->setStartBlock(block_index);
}
bool LidarSimulator::emitRevolution() {
  return impl_->emitRevolution();
}
bool LidarSimulator::sendRaw(const std::vector<uint8_t>& bytes) {
  return impl_->sendRaw(bytes);
}

bool LidarSimulator::startBlast(const BlastOptions& options) {
  return impl_->startBlast(options);
}
void LidarSimulator::stopBlast() {
  impl_->stopBlast();
}
bool LidarSimulator::blastRunning() const {
  return impl_->blastRunning();
}
bool LidarSimulator::waitForBlast(std::chrono::milliseconds timeout) const {
  return impl_->waitForBlast(timeout);
}

std::string describeEndpoints(const SimulatorConfig& config, const SimulatorPorts& ports) {
  const std::string proto = config.transport == Transport::kTcp ? "tcp" : "udp";
  auto at = [&](uint16_t port) {
    return config.bind_ip + ":" + std::to_string(port) + "/" + proto;
  };
  std::string text;
  if (config.multi_port) {
    text = "command " + at(ports.command) + ", point cloud " + at(ports.point_cloud) + ", IMU " +
           at(ports.imu) + ", log " + at(ports.log);
  } else {
    text = "single port " + at(ports.command);
  }
  if (ports.mdns != 0) {
    text += ", mDNS " + config.bind_ip + " in 224.0.0.251:" + std::to_string(ports.mdns) + "/udp";
  }
  return text;
}

}  // namespace tavi_lidar_sim
