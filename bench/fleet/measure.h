#pragma once

// What a trial measures of the receiving process, and the figures it
// reports.

#include <cstdint>
#include <vector>

namespace fleet {

// CPU (user + system) and context switches (voluntary + involuntary) of
// this process so far.
struct Usage {
  double cpu_s = 0;
  double user_s = 0;  // of cpu_s
  uint64_t switches = 0;
};
Usage usageNow();

uint64_t residentBytes();    // VmRSS
uint64_t openDescriptors();  // entries of /proc/self/fd
uint64_t processThreads();   // entries of /proc/self/task

// Datagrams the kernel dropped on this process's UDP sockets: the "drops"
// column of /proc/net/udp for the socket inodes among our descriptors.
uint64_t kernelDrops();

// p50, p99 and p999 of a set of values (0 when empty).
struct Percentiles {
  double p50 = 0;
  double p99 = 0;
  double p999 = 0;
};
Percentiles percentilesOf(std::vector<double> values);

// One trial of one mode at one N. Latencies in microseconds.
struct Trial {
  uint64_t sent = 0;      // revolutions the sender sent whole
  uint64_t complete = 0;  // delivered with all blocks
  uint64_t lost = 0;
  uint64_t packets = 0;            // datagrams sent
  uint64_t scheduled_packets = 0;  // datagrams of 30 Hz per lidar over the stream
  uint64_t skipped = 0;            // revolutions the sender did not send, behind
  uint64_t descriptors = 0;        // library: of the receiving process, streaming
  uint64_t threads = 0;            // library: of the receiving process, streaming
  // CPU from the stream's start until everything sent was read, per
  // datagram, and as a share of one core over the stream's duration (above
  // 1: more than one thread's worth, or a receiver that fell behind).
  double cpu_ns_per_datagram = 0;
  double user_ns_per_datagram = 0;  // the user-space part of it
  double cpu_share_total = 0;
  double switches_per_datagram = 0;
  double rss_mb_per_lidar = 0;       // at the end of the stream
  double rss_idle_mb_per_lidar = 0;  // library: built and connected, before the stream
  uint64_t kernel_drops = 0;
  uint64_t unstamped = 0;  // complete revolutions without a sender stamp
  Percentiles latency;     // sender stamp to callback / last block read
  // Bare receivers only: the same from the kernel's receive timestamp, and
  // kernel stamp minus sender stamp.
  Percentiles kernel_latency;
  Percentiles kernel_minus_sender;
  // The sender: how late packets left against their schedule.
  double sender_late_p99_us = 0;
  double sender_late_max_us = 0;
  double sender_busiest = 0;  // CPU share of the busiest sender thread
  double others_p99_us = 0;   // with --slow-ms: devices other than the slow one
  uint64_t others_lost = 0;
};

// Sent, complete and lost (per lidar: sent minus complete, never below 0).
void addRevolutions(Trial& trial, const std::vector<uint64_t>& sent,
                    const std::vector<uint64_t>& complete);

// Fills CPU, switches and the CPU share from the usage over `seconds`.
void addUsage(Trial& trial, const Usage& before, const Usage& after, double seconds);

}  // namespace fleet
