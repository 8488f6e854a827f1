// Arrivals, departures and the bound on tracked addresses, on a clock the
// test drives: the device manager's sighting tracker without sockets.

#include "detail/device_manager/sighting_tracker.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavi_lidar::detail {
namespace {

using namespace std::chrono_literals;
using Clock = SightingTracker::Clock;
using Departures = std::vector<SightingTracker::Departure>;

// Drives a SightingTracker through made-up times and checks what it reports and what it still
// holds. Sightings go in through recordSighting, which tells whether the address arrived;
// findDepartures then lists the addresses that are gone, and forget drops them once they have been
// handled. The tests cover one address over its life, tracking without arrivals, a small bound
// that pushes addresses out, and a flood of sources.
std::vector<std::string> addresses(const Departures& departures) {
  std::vector<std::string> ips;
  for (const auto& gone : departures) {
    ips.push_back(gone.ip);
  }
  return ips;
}

std::string source(size_t i) {
  return "10." + std::to_string(i >> 16) + "." + std::to_string((i >> 8) & 0xFF) + "." +
         std::to_string(i & 0xFF);
}

class TrackerTest : public ::testing::Test {
 protected:
  Clock::time_point at(Clock::duration offset) const { return start_ + offset; }
  const Clock::time_point start_ = Clock::now();
};

TEST_F(TrackerTest, ReportsAnArrivalOnceAndForgetsTheAddressOnceItDeparted) {
  SightingTracker tracker;
  EXPECT_TRUE(tracker.recordSighting("10.0.0.1", 2368, at(0s), true).arrived);
  EXPECT_FALSE(tracker.recordSighting("10.0.0.1", 2369, at(1s), true).arrived);
  // Age counts from the last sighting at 1s, not from the arrival: at 3999ms it is 2.999s, at 4s
  // it is exactly 3s and the address departs.
  EXPECT_TRUE(tracker.findDepartures(at(3999ms)).empty());

  const Departures gone = tracker.findDepartures(at(4s));
  ASSERT_EQ(gone.size(), 1u);
  EXPECT_EQ(gone[0].ip, "10.0.0.1");
  EXPECT_EQ(gone[0].port, 2368) << "the first port is kept";
  // Until the departure has been reported, a sighting is not an arrival.
  EXPECT_FALSE(tracker.recordSighting("10.0.0.1", 2368, at(4100ms), true).arrived);
  // Drops the address although it was sighted again at 4.1s, which is why the sighting at 5s is a
  // new arrival.
  tracker.forget(gone);
  EXPECT_EQ(tracker.trackedSources(), 0u);
  EXPECT_EQ(tracker.presentSources(), 0u);
  EXPECT_EQ(tracker.waitingDepartures(), 0u);
  EXPECT_TRUE(tracker.recordSighting("10.0.0.1", 2370, at(5s), true).arrived);
}

TEST_F(TrackerTest, WithoutArrivalsAddressesAreForgottenAfterTheDepartureAgeUnreported) {
  SightingTracker tracker;
  EXPECT_FALSE(tracker.recordSighting("10.0.0.1", 2368, at(0s), false).arrived);
  EXPECT_EQ(tracker.trackedSources(), 1u);
  // The address is dropped by this look itself; with no departure to report, forget is not needed.
  EXPECT_TRUE(tracker.findDepartures(at(3s)).empty());
  EXPECT_EQ(tracker.trackedSources(), 0u);
}

// A departure age of its own, given at construction or changed while
// addresses are tracked: the rule is the same, only the age differs.
TEST_F(TrackerTest, ADepartureAgeOfItsOwnMovesTheBoundary) {
  struct Case {
    std::chrono::milliseconds age;
    bool set_later;
  };
  for (const Case& c : {Case{1500ms, false}, Case{1500ms, true}, Case{10s, false}}) {
    SCOPED_TRACE(std::to_string(c.age.count()) + (c.set_later ? " set later" : ""));
    SightingTracker tracker(SightingTracker::kMaxSources,
                            c.set_later ? SightingTracker::kDepartureAge : c.age);
    EXPECT_TRUE(tracker.recordSighting("10.0.0.1", 2368, at(0s), true).arrived);
    tracker.recordSighting("10.0.0.2", 2368, at(0s), false);
    if (c.set_later) {
      tracker.setDepartureAge(c.age);
    }
    EXPECT_EQ(tracker.departureAge(), c.age);
    EXPECT_TRUE(tracker.findDepartures(at(c.age - 1ms)).empty());
    EXPECT_EQ(tracker.trackedSources(), 2u);
    EXPECT_EQ(addresses(tracker.findDepartures(at(c.age))), std::vector<std::string>{"10.0.0.1"});
    EXPECT_EQ(tracker.trackedSources(), 0u) << "the untracked address is forgotten with it";
  }
}

TEST_F(TrackerTest, PastTheBoundTheLeastRecentlySightedGoesAndDepartsOnce) {
  SightingTracker tracker(3);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_FALSE(tracker.recordSighting(source(i), 2368, at(std::chrono::milliseconds(i)), true)
                     .bound_first_reached);
  }
  // Sighted again: 10.0.0.1 is now the least recently sighted.
  tracker.recordSighting(source(0), 2368, at(10ms), true);

  // The order is now 1, 2, 0 from least to most recently sighted, so the fourth source pushes out
  // source 1 and the fifth pushes out source 2.
  const auto fourth = tracker.recordSighting(source(3), 2368, at(20ms), true);
  EXPECT_TRUE(fourth.arrived);
  EXPECT_TRUE(fourth.bound_first_reached);
  const auto fifth = tracker.recordSighting(source(4), 2368, at(30ms), true);
  EXPECT_TRUE(fifth.arrived);
  EXPECT_FALSE(fifth.bound_first_reached) << "the bound is announced once";
  EXPECT_EQ(tracker.trackedSources(), 3u);

  // The pushed-out ones depart at the next look, before their age is up.
  const Departures gone = tracker.findDepartures(at(1s));
  EXPECT_EQ(addresses(gone), (std::vector<std::string>{source(1), source(2)}));
  tracker.forget(gone);
  EXPECT_TRUE(tracker.findDepartures(at(2s)).empty());
  // Source 0 was last sighted at 10ms and is exactly 3s old here; sources 3 and 4, sighted at 20ms
  // and 30ms, are still too young.
  EXPECT_EQ(addresses(tracker.findDepartures(at(3010ms))), (std::vector<std::string>{source(0)}));
}

TEST_F(TrackerTest, AFloodOfSourcesLeavesNothingBehind) {
  SightingTracker tracker;
  size_t arrivals = 0;
  size_t departures = 0;
  // 200,000 addresses, 20,000 a second, each sighted once; the checker
  // looks once a second, as the manager's does.
  constexpr size_t kSources = 200000;
  constexpr size_t kPerSecond = 20000;
  for (size_t i = 0; i < kSources; ++i) {
    // One address every 50 microseconds: index 20000 falls at 1s and the last one, 199999, just
    // before 10s.
    const auto now = at(std::chrono::microseconds(static_cast<int64_t>(i * 1000000 / kPerSecond)));
    if (tracker.recordSighting(source(i), 2368, now, true).arrived) {
      ++arrivals;
    }
    ASSERT_LE(tracker.trackedSources(), SightingTracker::kMaxSources);
    ASSERT_LE(tracker.waitingDepartures(), 2 * SightingTracker::kMaxSources);
    if ((i + 1) % kPerSecond == 0) {
      const Departures gone = tracker.findDepartures(now);
      departures += gone.size();
      tracker.forget(gone);
    }
  }
  // This look is at 13s, more than 3s after the last sighting, so whatever is still tracked must
  // depart now.
  const Departures gone = tracker.findDepartures(
      at(std::chrono::seconds(static_cast<int64_t>(kSources / kPerSecond)) + 3s));
  departures += gone.size();
  tracker.forget(gone);
  EXPECT_EQ(tracker.trackedSources(), 0u);
  EXPECT_EQ(tracker.presentSources(), 0u);
  EXPECT_EQ(tracker.waitingDepartures(), 0u);
  // Every arrival reported departs; what could not be tracked was counted.
  EXPECT_EQ(departures, arrivals);
  // Each address is sighted once, so it counts either as an arrival or as a dropped sighting,
  // never as both or neither.
  EXPECT_EQ(arrivals + tracker.droppedSightings(), kSources);
}

}  // namespace
}  // namespace tavi_lidar::detail
