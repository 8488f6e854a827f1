#pragma once

// The paced sender: a few threads, each sending the scan stream of many
// lidars, packets encoded with the simulator's encoder (encodeScanPacket).
// Each lidar starts at its own phase within the revolution period; its
// packets leave at absolute deadlines (clock_nanosleep TIMER_ABSTIME), and
// a thread sends whatever is due with one sendmmsg. Only whole revolutions
// are sent: one is started only when its last packet is due before the end.
// A thread that cannot keep up skips the revolutions it is a whole
// revolution behind on (counted), so that its traffic stays evenly spread
// at the rate it reaches instead of coming in catch-up bursts. The packets
// are copies of the scene's, encoded once, with each lidar's frame id,
// timestamp and contamination written in.

#include <netinet/in.h>
#include <tavi_lidar_sim/lidar_simulator.h>

#include <cstdint>
#include <vector>

#include "fleet/send_stamps.h"

namespace fleet {

struct SenderLidar {
  uint32_t index = 0;  // in the stamp table
  sockaddr_in to{};
  int64_t phase_ns = 0;  // first packet at start + phase
  uint16_t first_frame_id = 0;
  uint32_t timestamp_origin_us = 0;  // the first revolution's packet timestamp
};

struct SenderPlan {
  int64_t start_ns = 0;  // CLOCK_MONOTONIC
  int64_t end_ns = 0;
  uint32_t threads = 1;
  std::vector<int> cpus;  // thread k on cpus[k % size]
  // Nice value of the threads (where permitted): ahead of whatever else
  // runs on the machine, so that the traffic stays on schedule.
  int nice = 0;
  std::vector<SenderLidar> lidars;
  // The ranges and intensities sent, revolution r of a lidar using
  // scene[r % size] (each kBlocks * kPointsPerBlock points).
  const std::vector<tavi_lidar_sim::Revolution>* scene = nullptr;
  SendStamps* stamps = nullptr;
};

struct SenderResult {
  uint64_t revolutions = 0;  // every packet sent
  uint64_t packets = 0;
  // Datagrams the schedule holds (whole revolutions at 30 Hz per lidar):
  // packets / scheduled_packets is the share of 30 Hz the sender reached.
  uint64_t scheduled_packets = 0;
  // Revolutions not sent because their thread was a revolution behind.
  uint64_t skipped_revolutions = 0;
  uint64_t failed = 0;  // packets sendmmsg refused
  // Packet send time minus its deadline, over every packet.
  double late_p50_us = 0;
  double late_p99_us = 0;
  double late_max_us = 0;
  // CPU (user + system) of the busiest sender thread, as a share of the
  // stream's duration; near 1 it cannot keep up.
  double busiest_thread_share = 0;
};

// Runs the plan's threads to the end and joins them. `per_lidar` receives
// the revolutions sent whole per lidar index.
SenderResult runPacedSender(const SenderPlan& plan, std::vector<uint64_t>& per_lidar);

}  // namespace fleet
