#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

#include "detail/device/command_exchange.h"
#include "detail/device/counter_block.h"
#include "detail/device/scan_assembler.h"
#include "detail/protocol/tcp_stream_framer.h"

namespace tavi_lidar::detail {

// What a device does with the bytes its sockets receive: cuts a TCP stream
// into packets (UDP: one datagram, one packet), classifies each packet by its
// marker, hands answers to the command exchange and scan data to the scan
// assembler, and counts all of it in one group of counters.
//
// Datagram accounting. A datagram (or TCP chunk) is counted in the same
// update as the effects of its first packet, so a frame callback or a waiting
// exchange never sees a packet's effects without its datagram; a datagram
// whose packets counted nothing is counted on its own when it has been
// handled.
//
// Threads: onReceived() and everything it calls run on the transport's loop
// thread, one call at a time, and take no lock: a datagram costs no more
// than its handling. A host's call that must know no scan packet is under
// way (stop) does not take a lock the datagrams would pay for; it makes a
// round trip through the loop thread instead (waitForScanPacket), which runs
// only between two datagrams. counters() may be read from any thread.
class ReceivePath {
 public:
  // Where scan data goes. Without an assembler, scan packets are ignored.
  struct ScanSink {
    ScanAssembler* assembler = nullptr;
    // Scan data is taken only while this says yes (streaming, not released).
    std::function<bool()> accepting;
    // A completed revolution, after its counters were updated; it may take
    // the revolution's points.
    std::function<void(ScanAssembler::Revolution&)> publish;
    // Returns once the loop thread has finished what it was handling when
    // called (a task through the loop and back); where the loop does not run,
    // at once.
    std::function<void()> drainLoop;
  };

  explicit ReceivePath(CommandExchange& exchange);
  ReceivePath(const ReceivePath&) = delete;
  ReceivePath& operator=(const ReceivePath&) = delete;

  // Scan data goes to `scans` from now on (single-line devices). Call before
  // the first bytes arrive.
  void setScanSink(ScanSink scans) { scans_ = std::move(scans); }
  // The channel delivers a byte stream (TCP): packets are cut from it from
  // now on. Call before the first bytes arrive.
  void useStreamFramer();
  // A new connection: drops a partial packet kept from the old stream.
  void resetStream();

  // One datagram or stream chunk received on the socket counted under
  // `slot`, at `receive_ns` (host time, ns since the Unix epoch; 0 when
  // unknown), which goes with its scan packets to the assembler. With
  // `handle` false its bytes are only counted.
  void onReceived(size_t slot, uint8_t const* data, size_t size, bool handle,
                  int64_t receive_ns = 0);

  // One packet, classified by its first two bytes.
  void onPacket(uint8_t const* data, size_t size);
  // A packet with the command marker: checked, counted, then delivered.
  void onCommandResponse(uint8_t const* data, size_t size);
  // A packet with the scan marker. Throws LidarPacketParserError for a packet
  // shorter than its header.
  void onScanData(uint8_t const* data, size_t size);

  // Returns once no scan packet is being handled: a packet that passed the
  // `accepting` test before this call has been published, and one handled
  // after it sees what `accepting` reads as it was when this was called.
  // Call off the loop thread (on it, no other packet can be under way, and
  // it returns at once).
  void waitForScanPacket();

  ReceiveCounters::Values counters() const { return counters_.snapshot(); }

 private:
  // The datagram being handled. Its size is at most a receive slot's
  // (64 KiB), its slot below kChannelSlots.
  struct PendingDatagram {
    int64_t receive_ns = 0;
    uint32_t size = 0;
    uint8_t slot = 0;
    bool waiting = false;
  };
  static_assert(sizeof(PendingDatagram) == 16);

  // Adds the datagram being handled, if not counted yet, to `update`.
  void takePendingDatagram(ReceiveCounters::Update& update);
  void countRefusal(ReceiveCounter counter);
  void countScanEvents(const ScanAssembler::Events& events);

  // Hot, one cache line: what every datagram reads or writes before the
  // counters (the scan sink's assembler and accepting test lead it; its
  // publish and drain functions, per revolution and per stop, spill into the
  // next line).
  alignas(kCacheLineSize) PendingDatagram pending_datagram_;
  std::unique_ptr<TcpStreamFramer> framer_;  // TCP only
  ScanSink scans_;
  CommandExchange& exchange_;
  ReceiveCounters counters_;  // a cache line of its own, then the rest
};

}  // namespace tavi_lidar::detail
