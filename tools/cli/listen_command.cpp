/*
 * Subscribes to a LaserScan topic on DDS and reports rate, points and gaps while it runs, then a
 * total. runListen checks the topic and domain, creates participant, topic and reader in that
 * order, and polls the reader. Waiting samples are drained first; a take that brings nothing leads
 * to a short sleep and, about once a second, to the status line. Topic and reader belong to the
 * Participant, so any return or exception deletes them with it.
 */
#include <dds/dds.h>
#include <tavi_lidar/dds_publisher.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>

#include "cli_error.h"
#include "dds_commands.h"
#include "interrupt.h"
#include "ros_messages.h"
#include "status_line.h"

namespace tavi_cli {
namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The entities of one reader, deleted with the participant.
class Participant {
 public:
  explicit Participant(uint32_t domain)
      : handle_(dds_create_participant(static_cast<dds_domainid_t>(domain), nullptr, nullptr)) {
    // A negative handle is an error code. Throwing from the constructor means the destructor does
    // not run, so dds_delete is not called on it.
    if (handle_ < 0) {
      throw CliError(std::string("cannot join DDS domain ") + std::to_string(domain) + ": " +
                     dds_strretcode(handle_));
    }
  }
  ~Participant() { dds_delete(handle_); }
  // Not copyable, because two owners would delete the same handle.
  Participant(const Participant&) = delete;
  Participant& operator=(const Participant&) = delete;
  dds_entity_t get() const { return handle_; }

 private:
  dds_entity_t handle_;
};

// Revolutions missing between two stamps: the stamps' step is learnt from
// the stream itself, and a step well past it counts the revolutions it
// skipped. Exact on the lidar's clock (publish --stamp lidar); on the host
// clock a revolution delivered half a period late or more also reads as one.
class GapCounter {
 public:
  void add(int64_t stamp_ns) {
    // The first stamp has nothing to be compared with, and a repeated or earlier one only becomes
    // the new starting point.
    if (last_ && stamp_ns > *last_) {
      const double step = static_cast<double>(stamp_ns - *last_);
      if (typical_ > 0 && step > 1.5 * typical_) {
        // With a typical step of 100 ms, a step of 300 ms rounds to 3 periods and counts 2
        // missing; 160 ms rounds to 2 and counts 1. Such a step stays out of the average, or gaps
        // would stretch the period they are measured against.
        gaps_ += static_cast<uint64_t>(step / typical_ + 0.5) - 1;
      } else {
        // The first step is taken whole; later ones move the average by a tenth, so it follows a
        // slow change of scan speed without jumping on jitter.
        typical_ = typical_ > 0 ? 0.9 * typical_ + 0.1 * step : step;
      }
    }
    last_ = stamp_ns;
  }
  uint64_t gaps() const { return gaps_; }

 private:
  std::optional<int64_t> last_;
  double typical_ = 0;
  uint64_t gaps_ = 0;
};

}  // namespace

int runListen(const ListenOptions& options) {
  // Accepts the DDS name as well as the ROS name: "rt/scan" is used as it stands, and the check
  // below sees "scan".
  const std::string dds_topic =
      options.topic.rfind("rt/", 0) == 0 ? options.topic : tavi_lidar::ddsTopicName(options.topic);
  if (!tavi_lidar::isValidRosTopic(dds_topic.substr(3))) {
    throw CliError("'" + options.topic + "' is not a ROS topic name (letters, digits, _ and /)");
  }
  const bool reliable = options.qos != "best-effort";
  const uint32_t domain = checkedDomain(options.domain);
  Participant participant(domain);
  const dds_entity_t topic =
      dds_create_topic(participant.get(), &sensor_msgs_msg_dds__LaserScan__desc, dds_topic.c_str(),
                       nullptr, nullptr);
  if (topic < 0) {
    throw CliError("cannot subscribe to " + dds_topic + ": " + dds_strretcode(topic));
  }
  dds_qos_t* qos = dds_create_qos();
  dds_qset_reliability(qos, reliable ? DDS_RELIABILITY_RELIABLE : DDS_RELIABILITY_BEST_EFFORT,
                       DDS_MSECS(100));
  // Up to ten unread revolutions are kept; if polling falls further behind, the oldest give way
  // and can show up as gaps.
  dds_qset_history(qos, DDS_HISTORY_KEEP_LAST, 10);
  const dds_entity_t reader = dds_create_reader(participant.get(), topic, qos, nullptr);
  // The reader has its own copy of the settings by now, and freeing them before the check covers
  // the failure path too.
  dds_delete_qos(qos);
  if (reader < 0) {
    throw CliError("cannot subscribe to " + dds_topic + ": " + dds_strretcode(reader));
  }
  std::printf("listening to %s (sensor_msgs/msg/LaserScan) on domain %u, %s\n", dds_topic.c_str(),
              domain, options.qos.c_str());
  std::fflush(stdout);

  StatusLine status(stdout);
  GapCounter gaps;
  uint64_t revolutions = 0;
  uint64_t last_revolutions = 0;
  uint32_t last_points = 0;
  bool explained = false;
  const Clock::time_point start = Clock::now();
  Clock::time_point last_update = start;
  while (!interrupted() && (options.duration_s <= 0 || secondsSince(start) < options.duration_s)) {
    // Null pointers ask the library to lend its own sample memory, so they are cleared again on
    // each pass and the loan is returned after use.
    void* samples[8] = {};
    dds_sample_info_t infos[8];
    const dds_return_t n = dds_take(reader, samples, infos, 8, 8);
    for (dds_return_t i = 0; i < n; ++i) {
      // A sample without valid data only announces a change of state, such as a writer going away,
      // and carries no scan.
      if (infos[i].valid_data) {
        const auto& scan = *static_cast<const sensor_msgs_msg_dds__LaserScan_*>(samples[i]);
        ++revolutions;
        last_points = scan.ranges._length;
        // Widened to 64 bits before multiplying, since seconds in nanoseconds do not fit in 32.
        gaps.add(int64_t{scan.header.stamp.sec} * 1000000000 + scan.header.stamp.nanosec);
      }
    }
    if (n > 0) {
      dds_return_loan(reader, samples, n);
      // Takes again at once, without sleeping, until the backlog is gone; the loop condition still
      // notices an interrupt or the end of the time.
      continue;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const double since_update = std::chrono::duration<double>(Clock::now() - last_update).count();
    if (since_update < 1.0) {
      continue;
    }
    dds_requested_incompatible_qos_status_t incompatible{};
    dds_get_requested_incompatible_qos_status(reader, &incompatible);
    dds_subscription_matched_status_t matched{};
    dds_get_subscription_matched_status(reader, &matched);
    // Explained once, and only while no publisher matches: with one matched, data can flow and the
    // mismatch of another is no reason for silence.
    if (!explained && incompatible.total_count > 0 && matched.current_count == 0) {
      status.finish();
      if (incompatible.last_policy_id == DDS_RELIABILITY_QOS_POLICY_ID) {
        std::printf(
            "a publisher of %s offers best-effort only, and a reliable reader never matches a "
            "best-effort writer (DDS rule): listen with --qos best-effort\n",
            dds_topic.c_str());
      } else {
        std::printf("a publisher of %s offers QoS this reader cannot match (policy %d)\n",
                    dds_topic.c_str(), static_cast<int>(incompatible.last_policy_id));
      }
      std::fflush(stdout);
      explained = true;
    }
    char text[200];
    std::snprintf(text, sizeof(text), "%.1f s  %s  %.1f rev/s  %u points  gaps %llu  publishers %u",
                  secondsSince(start), dds_topic.c_str(),
                  static_cast<double>(revolutions - last_revolutions) / since_update, last_points,
                  static_cast<unsigned long long>(gaps.gaps()), matched.current_count);
    status.update(text);
    last_revolutions = revolutions;
    last_update = Clock::now();
  }
  status.finish();
  std::printf("received %llu revolutions on %s, gaps %llu\n",
              static_cast<unsigned long long>(revolutions), dds_topic.c_str(),
              static_cast<unsigned long long>(gaps.gaps()));
  std::fflush(stdout);
  if (revolutions == 0) {
    // As `stream`: nothing received is a failure (no publisher, a QoS that
    // does not match, another domain).
    throw CliError("nothing arrived on " + dds_topic +
                   "; is a publisher running on this domain with a QoS this reader matches?");
  }
  return 0;
}

}  // namespace tavi_cli
