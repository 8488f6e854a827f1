#include <arpa/inet.h>
#include <poll.h>
#include <sys/prctl.h>
#include <tavi_lidar/command_interface.h>
#include <tavi_lidar_sim/lidar_simulator.h>
#include <tavi_lidar_sim/mdns_wire.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "byte_order.h"
#include "client_link.h"
#include "lidar_state.h"
#include "mdns_responder.h"
#include "observations.h"
#include "request_service.h"
#include "revolution_builder.h"
#include "socket_util.h"
#include "stream_scheduler.h"

// The simulator's life and its loop: start() opens the sockets and builds the
// parts, the loop thread polls them and runs what other threads hand it, and
// the public methods forward to the parts. The parts: ClientLink (sockets),
// RequestService (answers), StreamScheduler (scan stream and blasts, built by
// RevolutionBuilder), LidarState (settings) and Observations (what tests see).

namespace tavi_lidar_sim {
namespace {

using Clock = std::chrono::steady_clock;

constexpr uint16_t kGetPortCode =
    static_cast<uint16_t>(tavi_lidar::LidarCommandInterface::GET_PORT);
// The loop wakes at least this often, whatever is scheduled.
constexpr auto kMaxPollWait = std::chrono::milliseconds(200);

}  // namespace

class LidarSimulator::Impl {
 public:
  // Members are initialised in the order they are declared, so config_ must stay declared ahead of
  // state_ and builder_, which read it here and not the moved-from parameter.
  explicit Impl(SimulatorConfig config)
      : config_(std::move(config)),
        state_(config_, config_.multi_port ? config_.command_port : config_.port),
        builder_(config_.transport) {}

  // Destroying a joinable std::thread ends the program, so the loop has to be stopped and joined
  // first.
  ~Impl() { stop(); }

  void start();
  void stop();
  // Stays true until stop() has taken the parts down, not just until the loop has ended.
  bool running() const {
    std::lock_guard lock(mutex_);
    return running_;
  }

  const SimulatorConfig& config() const { return config_; }
  // stop() does not reset the ports, so those of the last run can still be read after it.
  SimulatorPorts ports() const {
    std::lock_guard lock(mutex_);
    return ports_;
  }
  detail::LidarState& state() { return state_; }
  const detail::LidarState& state() const { return state_; }
  detail::Observations& observations() { return observations_; }
  const detail::Observations& observations() const { return observations_; }

  // Changes the state and wakes the loop, which then acts on it.
  template <typename F>
  void change(F&& fn) {
    // The change comes before the wake-up, so the round that follows already sees it.
    state_.locked(std::forward<F>(fn));
    wake();
  }

  // Runs `fn` on the loop thread and returns its result; inline when called
  // from the loop thread (a hook or observer), `fallback` when not running.
  template <typename R>
  R onLoop(std::function<R()> fn, R fallback);

  // link_ and stream_ are null before start() and after stop(), so these two accessors are for use
  // inside onLoop() tasks, which run while both exist.
  detail::ClientLink& link() { return *link_; }
  detail::StreamScheduler& stream() { return *stream_; }

 private:
  void wake() {
    // The lock keeps stop() from closing the descriptor between the test and the signal. onLoop()
    // repeats these lines instead of calling wake(), because it already holds mutex_, which is not
    // recursive.
    std::lock_guard lock(mutex_);
    if (wake_.valid()) {
      detail::signalWake(wake_.get());
    }
  }
  void loop();
  void runTasks();
  void pollOnce(std::vector<pollfd>& fds, int wake_fd);

  const SimulatorConfig config_;
  detail::LidarState state_;
  detail::Observations observations_;

  mutable std::mutex mutex_;
  // Guarded by mutex_.
  std::deque<std::function<void()>> tasks_;
  // True from start() until the loop has left its rounds; it is cleared before the last
  // runTasks(), so that an accepted task is sure to be run.
  bool accepting_tasks_ = false;
  bool stop_requested_ = false;
  bool running_ = false;
  SimulatorPorts ports_;
  detail::Fd wake_;  // written only by start/stop

  // Loop thread only (start/stop touch them while no loop thread runs).
  std::atomic<std::thread::id> loop_id_{};
  std::thread thread_;
  detail::RevolutionBuilder builder_;  // runs on across restarts
  std::unique_ptr<detail::ClientLink> link_;
  std::unique_ptr<detail::MdnsResponder> mdns_;
  std::unique_ptr<detail::RequestService> requests_;
  std::unique_ptr<detail::StreamScheduler> stream_;
};

template <typename R>
R LidarSimulator::Impl::onLoop(std::function<R()> fn, R fallback) {
  // A hook or observer that queued its task would wait forever for the very thread it runs on.
  if (loop_id_.load() == std::this_thread::get_id()) {
    return fn();
  }
  // Shared, because std::function needs a copyable callable and a std::promise can only be moved.
  auto promise = std::make_shared<std::promise<R>>();
  std::future<R> result = promise->get_future();
  {
    std::lock_guard lock(mutex_);
    // Tested under the same lock as the push. loop() clears the flag under that lock too, so a
    // task is either refused here or found by the last runTasks().
    if (!accepting_tasks_) {
      return fallback;
    }
    tasks_.push_back([promise, fn = std::move(fn)] { promise->set_value(fn()); });
    if (wake_.valid()) {
      detail::signalWake(wake_.get());
    }
  }
  // Waits without mutex_ and without a time limit, so the caller must not hold a lock that the
  // loop needs. Because of this wait, tasks may capture the caller's arguments by reference.
  return result.get();
}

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
  // The lambdas below are matched to the fields of ClientLink::Events by position. The third to
  // sixth share one signature, so swapping them would still compile and count the wrong thing.
  auto& seen = observations_;
  // The link's events fire during its poll handling and sends, on the loop
  // thread, once requests_ exists.
  detail::ClientLink::Events events{
      [this](const Request& r, const detail::Peer& p) { requests_->onRequest(r, p); },
      [this](RequestError e) { requests_->onInvalid(e); },
      [&seen] { seen.count([](Counters& c) { ++c.other_port_datagrams; }); },
      [&seen] { seen.count([](Counters& c) { ++c.tcp_connections; }); },
      [&seen] { seen.count([](Counters& c) { ++c.tcp_closes; }); },
      [&seen] { seen.count([](Counters& c) { ++c.send_overflows; }); },
      [&seen](int delta) {
        // The link reports a write before making it, so the count does not lag behind what a
        // client has received. A write that took nothing is reported with -1 and taken off again.
        seen.count([delta](Counters& c) {
          if (delta > 0) {
            ++c.tcp_scan_writes;
          } else {
            detail::takeBack(c.tcp_scan_writes);
          }
        });
      },
  };
  // Link and responder stay in locals until both exist: if the mDNS part throws, the link is
  // destroyed on the way out and the members are left as they were.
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
  requests_ = std::make_unique<detail::RequestService>(config_, state_, observations_, *link_);
  stream_ = std::make_unique<detail::StreamScheduler>(config_, state_, observations_, *link_,
                                                      builder_, Clock::now());
  // A configured port of 0 gets its real number only when the link has opened its sockets, so the
  // value a client reads as the port is stored here and not in the constructor.
  state_.locked([&](detail::LidarState::Settings& s) {
    s.store.setValue(kGetPortCode, detail::be32Bytes(ports.command));
  });
  {
    // Set together, before the thread exists: the loop copies wake_ on entry, and clearing
    // stop_requested_ lets a stopped simulator start again. A task queued before the thread is up
    // waits for the first round.
    std::lock_guard lock(mutex_);
    wake_ = detail::openWakeFd();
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
    if (wake_.valid()) {
      detail::signalWake(wake_.get());
    }
  }
  // Joined without mutex_, which the loop needs in order to see stop_requested_. A thread cannot
  // join itself, so stop() must not be called from a hook or observer.
  if (thread_.joinable()) {
    thread_.join();
  }
  // Taken down in the reverse order of start(), with link_ last because the services were built on
  // it. The loop has ended and onLoop() refuses new tasks by now.
  stream_.reset();
  requests_.reset();
  mdns_.reset();
  link_.reset();
  {
    std::lock_guard lock(mutex_);
    wake_.reset();
    running_ = false;
  }
  // No blast outlives the loop, so the flag is cleared whether or not one was under way.
  observations_.setBlastRunning(false);
}

void LidarSimulator::Impl::loop() {
  loop_id_.store(std::this_thread::get_id());
  // Packets leave when their block is measured, not up to the kernel's
  // default 50 us timer slack later.
  ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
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
    pollOnce(fds, wake_fd);
  }
  {
    std::lock_guard lock(mutex_);
    accepting_tasks_ = false;
  }
  runTasks();  // no caller is left waiting
  loop_id_.store(std::thread::id{});
}

void LidarSimulator::Impl::pollOnce(std::vector<pollfd>& fds, int wake_fd) {
  const auto now = Clock::now();
  requests_->serviceResponses(now);
  stream_->service(now);

  fds.clear();
  fds.push_back({wake_fd, POLLIN, 0});
  link_->addPollFds(fds);
  size_t mdns_index = SIZE_MAX;
  if (mdns_) {
    mdns_index = fds.size();
    fds.push_back({mdns_->fd(), POLLIN, 0});
  }
  auto deadline = stream_->nextDeadline(now, now + kMaxPollWait);
  if (const auto due = requests_->nextDue()) {
    deadline = std::min(deadline, *due);
  }
  // A scan packet due next: wake a little before it and spin the rest.
  const auto spin = std::chrono::microseconds(config_.send_spin_us);
  const auto packet_due = stream_->nextPacketDue();
  const bool spin_to_packet = spin.count() > 0 && packet_due && *packet_due <= deadline;
  const auto wake = spin_to_packet ? *packet_due - spin : deadline;
  const auto wait =
      std::clamp<Clock::duration>(wake - Clock::now(), Clock::duration::zero(), kMaxPollWait);
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(wait).count();
  timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
  const int ready = ::ppoll(fds.data(), fds.size(), &ts, nullptr);
  if (ready <= 0) {
    if (spin_to_packet) {
      // Never longer than `spin`, however early the wake.
      const auto until = std::min(*packet_due, Clock::now() + spin);
      while (Clock::now() < until) {
      }
    }
    return;
  }
  if ((fds[0].revents & POLLIN) != 0) {
    detail::drainWake(wake_fd);
  }
  link_->handlePoll(fds);
  if (mdns_index < fds.size() && (fds[mdns_index].revents & POLLIN) != 0) {
    const auto result = mdns_->onReadable(ports().command);
    observations_.count([&](Counters& c) {
      c.mdns_queries += result.queries;
      c.mdns_answers += result.answers;
    });
  }
}

void LidarSimulator::Impl::runTasks() {
  while (true) {
    std::function<void()> task;
    {
      std::lock_guard lock(mutex_);
      if (tasks_.empty()) {
        return;
      }
      // Moved out so that it runs with mutex_ released; a task may itself call something that
      // takes the lock. Tasks added meanwhile run in the same pass.
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    task();
  }
}

// ---------------------------------------------------------------------------

LidarSimulator::LidarSimulator(SimulatorConfig config)
    : impl_(std::make_unique<Impl>(std::move(config))) {}
// Defined here, where Impl is a complete type, as deleting it through the std::unique_ptr
// requires.
LidarSimulator::~LidarSimulator() = default;

using Settings = detail::LidarState::Settings;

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
  return impl_->state().locked([&](const Settings& s) { return s.store.value(read_code); });
}
void LidarSimulator::setReadValue(uint16_t read_code, std::vector<uint8_t> bytes) {
  // Unlike change(), this does not wake the loop; the value simply waits until it is next read.
  impl_->state().locked([&](Settings& s) { s.store.setValue(read_code, std::move(bytes)); });
}
void LidarSimulator::setIntValue(uint16_t read_code, uint32_t value) {
  setReadValue(read_code, detail::be32Bytes(value));
}
uint32_t LidarSimulator::rpm() const {
  return impl_->state().locked([](const Settings& s) { return s.store.rpm(); });
}
uint32_t LidarSimulator::workMode() const {
  return impl_->state().locked([](const Settings& s) { return s.store.workMode(); });
}
uint32_t LidarSimulator::blockCount() const {
  return detail::blockCountForWorkMode(workMode());
}
bool LidarSimulator::streaming() const {
  return impl_->state().locked([](const Settings& s) { return s.streaming; });
}
void LidarSimulator::setStreaming(bool on) {
  impl_->change([on](Settings& s) {
    s.streaming = on;
    // Goes up on each call, even when `on` equals the current setting, so a repeated switch still
    // leaves a trace.
    ++s.stream_generation;
  });
}

std::vector<ReceivedRequest> LidarSimulator::requests() const {
  return impl_->observations().requests();
}
Counters LidarSimulator::counters() const {
  return impl_->observations().counters();
}
void LidarSimulator::clearObservations() {
  impl_->observations().clear();
}
bool LidarSimulator::waitForRequests(size_t count, std::chrono::milliseconds timeout) const {
  // `count` is a total and not counted from this call: with 3 requests already counted, waiting
  // for two more means passing 5.
  return waitFor([count](const Counters& c) { return c.requests >= count; }, timeout);
}
bool LidarSimulator::waitForRequest(uint16_t code, std::chrono::milliseconds timeout,
                                    size_t count) const {
  return impl_->observations().waitForRequest(code, timeout, count);
}
bool LidarSimulator::waitForRevolutions(uint64_t count, std::chrono::milliseconds timeout) const {
  return waitFor([count](const Counters& c) { return c.revolutions >= count; }, timeout);
}
bool LidarSimulator::waitFor(const std::function<bool(const Counters&)>& predicate,
                             std::chrono::milliseconds timeout) const {
  return impl_->observations().waitFor(predicate, timeout);
}
std::string LidarSimulator::lastRejectReason() const {
  return impl_->observations().lastRejectReason();
}

FaultConfig LidarSimulator::faults() const {
  return impl_->state().locked([](const Settings& s) { return s.faults; });
}
void LidarSimulator::setFaults(const FaultConfig& faults) {
  // Replaces the whole set, including an answer limit or delay set earlier; updateFaults() alters
  // single fields.
  updateFaults([&](FaultConfig& f) { f = faults; });
}
void LidarSimulator::updateFaults(const std::function<void(FaultConfig&)>& change) {
  impl_->change([&](Settings& s) { change(s.faults); });
}
void LidarSimulator::stopAnsweringAfter(uint64_t requests) {
  updateFaults([&](FaultConfig& f) { f.answer_limit = requests; });
}
void LidarSimulator::resumeAnswering() {
  updateFaults([](FaultConfig& f) {
    // Lifts both ways of falling silent and leaves the other faults, such as an answer delay, in
    // place.
    f.silent = false;
    f.answer_limit.reset();
  });
}
bool LidarSimulator::closeConnection() {
  return impl_->onLoop<bool>([this] { return impl_->link().dropClient(); }, false);
}

void LidarSimulator::setRevolutionHook(RevolutionHook hook) {
  impl_->state().locked([&](Settings& s) { s.hook = std::move(hook); });
}
void LidarSimulator::setRevolutionObserver(RevolutionObserver observer) {
  impl_->state().locked([&](Settings& s) { s.observer = std::move(observer); });
}
void LidarSimulator::setNextFrameId(uint16_t frame_id) {
  impl_->state().locked([&](Settings& s) { s.next_frame_id = frame_id; });
}
void LidarSimulator::setStartBlock(uint32_t block_index) {
  impl_->state().locked([&](Settings& s) { s.start_block = block_index; });
}
bool LidarSimulator::emitRevolution() {
  return impl_->onLoop<bool>([this] { return impl_->stream().emitRevolution(); }, false);
}
bool LidarSimulator::sendRaw(const std::vector<uint8_t>& bytes) {
  return impl_->onLoop<bool>(
      [this, &bytes] {
        auto& seen = impl_->observations();
        // Counted ahead of the send, so that a client holding the bytes never finds the counter
        // behind, and taken back if the link refuses them.
        seen.count([](Counters& c) { ++c.raw_sends; });
        if (impl_->link().sendToClient(bytes, false)) {
          return true;
        }
        seen.count([](Counters& c) { detail::takeBack(c.raw_sends); });
        return false;
      },
      false);
}
std::optional<UdpAddress> LidarSimulator::scanClient() const {
  return impl_->onLoop<std::optional<UdpAddress>>(
      [this]() -> std::optional<UdpAddress> {
        // An empty result can mean TCP, no request so far, or a simulator that is not running.
        const auto client = impl_->link().udpClient();
        if (!client) {
          return std::nullopt;
        }
        return UdpAddress{ntohl(client->sin_addr.s_addr), ntohs(client->sin_port)};
      },
      std::nullopt);
}

bool LidarSimulator::startBlast(const BlastOptions& options) {
  return impl_->onLoop<bool>([this, options] { return impl_->stream().startBlast(options); },
                             false);
}
void LidarSimulator::stopBlast() {
  impl_->onLoop<bool>(
      [this] {
        // The `true` returned after this is there because onLoop() passes a value through a
        // promise; nobody reads it.
        impl_->stream().stopBlast();
        return true;
      },
      false);
}
bool LidarSimulator::blastRunning() const {
  return impl_->observations().blastRunning();
}
bool LidarSimulator::waitForBlast(std::chrono::milliseconds timeout) const {
  return impl_->observations().waitForBlastEnd(timeout);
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
  // Zero means no responder was started. mDNS is labelled udp even when the commands go over TCP.
  if (ports.mdns != 0) {
    text += ", mDNS " + config.bind_ip + " in 224.0.0.251:" + std::to_string(ports.mdns) + "/udp";
  }
  return text;
}

}  // namespace tavi_lidar_sim
