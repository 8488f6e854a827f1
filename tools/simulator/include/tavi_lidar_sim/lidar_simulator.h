#pragma once

// LidarSimulator: a protocol-faithful single-line lidar on the loopback
// interface, for in-process tests, benchmarks and the tavi-lidar-sim program.
//
// Threads. start() opens every socket on the calling thread (so bind errors
// throw there and the ports are known when it returns) and starts one loop
// thread that owns the sockets from then on: it receives and answers requests,
// paces the scan stream and answers mDNS queries. stop() and the destructor
// wake it and join it. Every public method is thread-safe. Hooks and
// observers run on the loop thread, one at a time; they may call the public
// methods (calls that need the loop run inline there).
//
// What the lidar does where the host's side of the protocol leaves it open:
//
// * Requests are validated strictly: marker 01 FE 01, reserved bytes 7-8 zero,
//   size == payload length + 10, CRC over the first (size - 1) mod 256 bytes.
//   Invalid requests are counted (Counters::invalid_requests) and dropped
//   without an answer. Over TCP the byte stream is split into requests by
//   their length field; a bad marker skips one byte and searches again.
// * Every answered request gets exactly one response: 01 FE, 01, M (BE16), the
//   code answered (BE16), 00 00, the payload, CRC (same mod-256 rule). The
//   bytes the host does not interpret (offset 2 and 5-8) are that 01, the code
//   and a zero status.
// * Reads (0x201-0x218) answer with the option's stored bytes. Numeric
//   options are 4 bytes, big-endian. Text options (serial number, MAC
//   address, product model, firmware and FPGA versions) are the text's bytes
//   without a terminating zero, at most 64 bytes. The read's own payload (the
//   host sends as many zero bytes as it expects back) is ignored.
//   IP address and subnet mask are stored as the host library writes them:
//   its address value sent big-endian, i.e. the octets in reverse order
//   (127.0.0.1 reads 01 00 00 7F).
// * Writes with a matching read (SET_IP_ADDR .. SET_FILTER_LEVEL, also
//   SET_SERIAL_NUMBER, SET_ECHO_MODE, SET_SPECIAL_MODE) store their payload
//   unchanged as the value the read then answers, and are acknowledged with
//   an empty payload. A 4-byte SET_SCAN_SPEED changes the rpm (and the spin
//   speed read), a 4-byte SET_WORK_MODE the block count; other sizes are
//   stored but change neither. Address, port and protocol writes do not
//   re-bind any socket.
// * ENABLE_STREAMING with 4 bytes: non-zero (00 00 00 01) switches the stream
//   on, starting a fresh revolution at once; zero switches it off at once,
//   abandoning the revolution in flight. Other sizes change nothing. Always
//   acknowledged with an empty payload.
// * SET_INITIATE_DEVICE_CONNECTION is acknowledged (empty payload) only when
//   its payload is the 4 bytes of kConnectionInitiationValue, big-endian
//   (54 41 56 49); any other payload gets no answer at all and is counted in
//   Counters::rejected_handshakes. With require_handshake, requests from a
//   client that has not completed the handshake get no answer either.
// * Actions (reboot, factory mode, apply configs, the upgrade commands) and
//   unknown codes are acknowledged with an empty payload and change nothing.
// * A request that is not answered (silence, answer limit, handshake) is
//   recorded but not executed: the lidar did not hear it.
// * Fixed identity (SimulatorConfig defaults): serial "TQ410SIM0001",
//   firmware "FW1.4.2", FPGA "FPGA2.1.0", model "TQ410", MAC
//   "02:54:51:00:24:01". Status and warning reads answer 0, MCU/FPGA/APD
//   temperatures 41/46/33 (degrees C), high voltage 135 and TX voltage 24
//   (volts), FPGA version date 20240115; echo mode, scan direction, filter
//   level and special mode 0.
// * Clients. UDP: each answer goes to the source of its request; scan data
//   goes to the source of the last valid request on the command port. TCP:
//   each listening port keeps one connection, a new one replaces (closes) the
//   old; answers and scan data go over the command port's connection. In
//   multi-port mode only the command port takes requests; what arrives on the
//   point-cloud, IMU and log ports is counted and discarded.
// * Scan stream: revolutions at rpm / 60 Hz, packets spread evenly over the
//   revolution, each sent once its block is measured, i.e. block k of B at
//   k / B of the revolution after its start (over TCP in the concatenating write modes a revolution
//   goes out whole at its start: see TcpScanWrites); 3600 points per revolution at 0.1 degree
//   (resolution field 100), block k of B covering points (k-1)*3600/B .. k*3600/B - 1 (a remainder
//   goes to the first blocks); start/end angle of a block are its first/last point's angle in 0.01
//   degree. Frame ids count revolutions (16 bits, wrapping); every block of
//   a revolution carries the same frame id, timestamp (the lidar's clock,
//   by default microseconds since start(), 32 bits, wrapping, at the
//   revolution's scheduled start: see ClockConfig) and contamination fields. Uninterpreted
//   header bytes: see encodeScanPacket in sim_wire.h. Trailer A5 5A A5 5A.
// * mDNS (off by default): answers a query for "_kivora_udp.local" PTR (or
//   ANY, or SRV of the instance) with a PTR record, an SRV record for
//   "<serial>._kivora_udp.local" carrying the command port, and an A record.
//   Replies go unicast to the asker when it asks for that (QU bit) or asks
//   from a port other than 5353, else to 224.0.0.251, always through the
//   bind address's interface. Without allow_non_loopback only loopback askers
//   are answered.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tavi_lidar_sim {

enum class Transport { kUdp, kTcp };

// kRealTime: while streaming is on, revolutions go out at rpm / 60 Hz.
// kManual: streaming on/off is tracked, but revolutions go out only through
// emitRevolution() or a blast; for tests that must not depend on timing.
enum class Pacing { kRealTime, kManual };

// How scan data goes into a TCP byte stream (UDP always sends one datagram
// per packet and ignores this). kPerPacket: one write per scan packet (and
// per junk chunk). kBackToBack: every packet (and junk) of a revolution
// concatenated into one write. kSplit: the same concatenated bytes written in
// chunks of FaultConfig::tcp_split_bytes, so writes cut across packet
// boundaries. In both concatenating modes a paced revolution goes out whole
// at its scheduled start instead of spread over the revolution. Connections
// have Nagle's delay off, so each write leaves as it is made (the reader's
// kernel may still merge what has arrived).
enum class TcpScanWrites { kPerPacket, kBackToBack, kSplit };

// Faults, each switchable at run time. The budgets (answer_limit,
// close_after) count down as requests arrive; faults() shows what is left.
struct FaultConfig {
  bool silent = false;                        // answer nothing
  std::chrono::milliseconds answer_delay{0};  // hold each answer this long
  bool wrong_crc = false;                     // CRC byte of responses inverted
  uint16_t oversized_length_field = 0;        // non-zero: responses claim this payload length
  size_t truncate_responses = 0;              // bytes cut from the end of every response
  size_t truncate_scan_packets = 0;           // bytes cut from the end of every scan packet
  double scan_drop_share = 0.0;               // share of scan packets not sent, 0..1, spread evenly
  uint32_t duplicate_block = 0;               // this block index is sent twice (0: off)
  uint32_t swap_block = 0;                    // this block is sent after its successor (0: off)
  uint32_t junk_every = 0;               // a junk datagram after every N-th scan packet (0: off)
  std::optional<uint64_t> answer_limit;  // answer this many more requests, then go silent
  std::optional<uint64_t> close_after;   // TCP: close the command connection after this many
                                         // more requests (answered first)
  // TCP only: one write per scan packet (as a lidar does), all packets of a
  // revolution concatenated in one write, or those bytes in writes of
  // tcp_split_bytes (0 is taken as 1). Truncation, drop, duplicate, swap and
  // junk apply per packet before concatenation; junk lands between packets.
  TcpScanWrites tcp_scan_writes = TcpScanWrites::kPerPacket;
  size_t tcp_split_bytes = 7;
};

// The lidar's own clock, which its packets' timestamp field counts: one tick
// of `tick_ns` of the lidar's time, starting from `start` at start() (so the
// counter restarts with the simulator), running fast against the host's
// clock by `drift_ppm`, wrapping at 2^32. The defaults count microseconds
// from 0.
struct ClockConfig {
  uint64_t tick_ns = 1000;
  uint32_t start = 0;
  double drift_ppm = 0.0;
};

struct SimulatorConfig {
  std::string bind_ip = "127.0.0.1";
  bool allow_non_loopback = false;  // start() refuses an address outside 127.0.0.0/8 without it
  Transport transport = Transport::kUdp;
  bool multi_port = false;
  uint16_t port = 0;  // single-port mode; 0 picks a free port
  // Multi-port mode; 0 picks a free port.
  uint16_t command_port = 0;
  uint16_t point_cloud_port = 0;
  uint16_t imu_port = 0;
  uint16_t log_port = 0;

  uint32_t rpm = 900;
  uint32_t work_mode = 1;
  std::string serial_number = "TQ410SIM0001";
  std::string firmware_version = "FW1.4.2";
  std::string fpga_version = "FPGA2.1.0";
  std::string product_model = "TQ410";
  std::string mac_address = "02:54:51:00:24:01";
  bool require_handshake = false;

  Pacing pacing = Pacing::kRealTime;
  // Paced scan packets: the loop sleeps until this long before a packet is
  // due and spins the rest, so the packet leaves when its block is measured
  // (a timer wakes a sleeping thread some 20 to 60 us late on a virtual
  // machine, with any timer slack); 0 sleeps to the due time. Costs up to
  // this much CPU per packet, about half of it on average.
  uint32_t send_spin_us = 50;
  bool streaming = false;       // stream from the start (to the first client)
  uint16_t first_frame_id = 0;  // frame id of the first revolution
  uint32_t first_block = 1;     // the first revolution sent begins at this block

  bool mdns = false;  // only ever inside a network namespace
  uint16_t mdns_port = 5353;

  FaultConfig faults;
  ClockConfig clock;
};

struct SimulatorPorts {
  uint16_t command = 0;  // the single port in single-port mode
  uint16_t point_cloud = 0;
  uint16_t imu = 0;
  uint16_t log = 0;
  uint16_t mdns = 0;  // 0 when mDNS is off
};

// A UDP address: IPv4 in host order (127.0.0.1 = 0x7F000001) and port.
struct UdpAddress {
  uint32_t ipv4 = 0;
  uint16_t port = 0;
};

struct ReceivedRequest {
  uint16_t code = 0;
  std::vector<uint8_t> payload;
};

// What was received and sent since start() or the last clearObservations().
// Sends are counted just before the bytes leave (and taken back when the send
// fails), so anything a client has received is already counted.
struct Counters {
  uint64_t requests = 0;              // valid requests received
  uint64_t invalid_requests = 0;      // dropped by validation
  uint64_t unanswered = 0;            // valid but not answered (faults, handshake)
  uint64_t rejected_handshakes = 0;   // initiation with the wrong value
  uint64_t responses = 0;             // responses sent
  uint64_t scan_packets = 0;          // scan packets sent (duplicates included)
  uint64_t scan_packets_dropped = 0;  // by the drop fault
  uint64_t send_overflows = 0;        // not sent: client's queue full or send error
  uint64_t revolutions = 0;           // revolutions whose last packet was sent
  uint64_t junk_datagrams = 0;
  uint64_t raw_sends = 0;
  uint64_t other_port_datagrams = 0;  // received on point-cloud, IMU or log port
  uint64_t tcp_connections = 0;       // accepted
  uint64_t tcp_closes = 0;            // connections closed by the simulator
  uint64_t tcp_scan_writes = 0;       // write calls that carried scan data or junk (TCP)
  uint64_t mdns_queries = 0;          // queries for our service
  uint64_t mdns_answers = 0;
};

// What one revolution carries, as built by the scene and changed by a hook.
struct Revolution {
  uint64_t sequence = 0;  // revolutions built since start(), from 0
  uint16_t frame_id = 0;
  uint32_t timestamp = 0;  // the lidar's clock (see ClockConfig) at the revolution's start
  // The host time of the revolution's first ray (its scheduled start), in
  // nanoseconds since the Unix epoch (the system clock).
  int64_t first_ray_ns = 0;
  uint32_t block_count = 18;
  uint32_t first_block = 1;         // blocks before it are not sent
  uint16_t angle_resolution = 100;  // 0.001 degree
  uint16_t rpm = 900;               // written to header bytes 22-23
  uint16_t contaminated_angle = 0;  // sent as is
  uint8_t contaminated_level = 0;
  std::vector<uint16_t> raw_ranges;   // wire values: millimetres / 2; 0 = no return
  std::vector<uint16_t> intensities;  // as many as raw_ranges (padded with 0 if short)
};

// Called on the loop thread after the scene filled a revolution and before it
// is encoded; may change any field.
using RevolutionHook = std::function<void(Revolution&)>;
// Called on the loop thread with the final revolution before its first packet
// is sent, so a test sees the record before the client can see the data.
using RevolutionObserver = std::function<void(const Revolution&)>;

// Revolutions as fast as the socket takes them (rate_hz 0) or at a rate.
// Bounded: by revolutions, by duration, or both; when neither is given the
// blast lasts 10 seconds.
struct BlastOptions {
  uint64_t revolutions = 0;
  std::chrono::milliseconds duration{0};
  double rate_hz = 0.0;
};

class LidarSimulator {
 public:
  explicit LidarSimulator(SimulatorConfig config = {});
  ~LidarSimulator();  // stops and joins
  LidarSimulator(const LidarSimulator&) = delete;
  LidarSimulator& operator=(const LidarSimulator&) = delete;

  // Opens the sockets and starts the loop thread. Throws std::invalid_argument
  // for a bad configuration (non-loopback address without permission) and
  // std::system_error when a socket cannot be opened. No-op when running.
  void start();
  void stop();
  bool running() const;

  const SimulatorConfig& config() const;
  SimulatorPorts ports() const;  // valid after start()
  uint16_t port() const;         // the command (or single) port

  // Option state. readValue/setReadValue address a read command code (e.g.
  // GET_SCAN_SPEED, 0x205); writing GET_SCAN_SPEED or GET_WORK_MODE with 4
  // bytes also changes the rpm or the block count.
  std::optional<std::vector<uint8_t>> readValue(uint16_t read_code) const;
  void setReadValue(uint16_t read_code, std::vector<uint8_t> bytes);
  void setIntValue(uint16_t read_code, uint32_t value);  // 4 bytes, big-endian
  uint32_t rpm() const;
  uint32_t workMode() const;
  uint32_t blockCount() const;  // 18, or 90 in work mode 3
  bool streaming() const;
  void setStreaming(bool on);  // as ENABLE_STREAMING would

  // Observation.
  std::vector<ReceivedRequest> requests() const;
  Counters counters() const;
  void clearObservations();  // requests and counters
  bool waitForRequests(size_t count, std::chrono::milliseconds timeout) const;
  // At least `count` requests with this code since the last clear.
  bool waitForRequest(uint16_t code, std::chrono::milliseconds timeout, size_t count = 1) const;
  bool waitForRevolutions(uint64_t count, std::chrono::milliseconds timeout) const;
  bool waitFor(const std::function<bool(const Counters&)>& predicate,
               std::chrono::milliseconds timeout) const;
  // The reason the last invalid request was dropped (empty when none).
  std::string lastRejectReason() const;

  // Faults.
  FaultConfig faults() const;
  void setFaults(const FaultConfig& faults);
  void updateFaults(const std::function<void(FaultConfig&)>& change);
  void stopAnsweringAfter(uint64_t requests);  // answer this many more, then silence
  void resumeAnswering();                      // lift silence and the answer limit
  // TCP: close the command connection now (the client may reconnect). Returns
  // false when there is none. UDP: forgets the client.
  bool closeConnection();

  // Scan data.
  void setRevolutionHook(RevolutionHook hook);
  void setRevolutionObserver(RevolutionObserver observer);
  void setNextFrameId(uint16_t frame_id);
  // The next revolution sent (paced, emitted or blasted) begins at this block.
  void setStartBlock(uint32_t block_index);
  // Sends one whole revolution now, independent of streaming and pacing, with
  // the faults applied. Returns false when no client is known yet.
  bool emitRevolution();
  // Sends bytes as one datagram (UDP) or one chunk (TCP) to the client.
  bool sendRaw(const std::vector<uint8_t>& bytes);
  // UDP: where scan data goes (the source of the last valid request on the
  // command port); empty before the first request, over TCP and when not
  // running. Lets a separate sender stream on the lidar's behalf (with
  // Pacing::kManual the simulator itself sends none).
  std::optional<UdpAddress> scanClient() const;

  // Blast: replaces the paced stream while it runs. Returns false when no
  // client is known.
  bool startBlast(const BlastOptions& options);
  void stopBlast();
  bool blastRunning() const;
  bool waitForBlast(std::chrono::milliseconds timeout) const;

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

// "127.0.0.1:2401/udp" style text of where the simulator listens.
std::string describeEndpoints(const SimulatorConfig& config, const SimulatorPorts& ports);

}  // namespace tavi_lidar_sim
