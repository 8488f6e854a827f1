#pragma once

// Turns the discovery service's sightings into arrivals and departures.
//
// Every address sighted is tracked with the time of its latest sighting;
// while the arrival callback exists, a sighting of an address not present
// makes it present (an arrival). A present address not sighted for the
// departure age (kDepartureAge unless set) departs; an address sighted only
// while nobody asked for arrivals is forgotten after the same time.
//
// Sources are outside input (anyone on the link can answer, from any
// address), so at most kMaxSources addresses are tracked at once: a new
// address past that pushes out the least recently sighted one, which, if it
// was present, departs. Departures wait for the checker to report them
// (findDepartures, then forget once reported); while kMaxSources of them
// wait, sightings of new addresses are dropped and counted.
//
// Not synchronised: the device manager calls it under its mutex.

#include <chrono>
#include <cstddef>
#include <list>
#include <map>
#include <string>
#include <vector>

namespace tavi_lidar::detail {

class SightingTracker {
 public:
  using Clock = std::chrono::system_clock;

  // By default a lidar counts as gone once its latest sighting is this old.
  static constexpr std::chrono::nanoseconds kDepartureAge{3'000'000'000};
  // A lidar answers about once a second; no real network has anything near
  // this many of them answering one host.
  static constexpr size_t kMaxSources = 4096;

  struct Departure {
    std::string ip;
    unsigned short port;
  };

  struct Sighting {
    bool arrived = false;              // the address became present: report it
    bool bound_first_reached = false;  // the first time a source was pushed out
  };

  explicit SightingTracker(size_t max_sources = kMaxSources,
                           std::chrono::nanoseconds departure_age = kDepartureAge);

  // From the next findDepartures on, an address departs once its latest
  // sighting is `age` old.
  void setDepartureAge(std::chrono::nanoseconds age) { departure_age_ = age; }
  std::chrono::nanoseconds departureAge() const { return departure_age_; }

  // Records a sighting of `ip` at `now`. With `report_arrivals` (the arrival
  // callback is set) an address not present becomes present with `port`; a
  // present address keeps its first port. A sighting of an address whose
  // departure is waiting to be reported changes nothing.
  Sighting recordSighting(const std::string& ip, unsigned short port, Clock::time_point now,
                          bool report_arrivals);

  // The departures to report at `now`, in ascending address order: present
  // addresses whose latest sighting is the departure age old, and present
  // addresses pushed out to make room. Tracked addresses that are not present
  // and that old are forgotten here. Call forget() with the result once it
  // has been reported.
  std::vector<Departure> findDepartures(Clock::time_point now);
  // Forgets the addresses of reported departures: their next sighting is an
  // arrival again.
  void forget(const std::vector<Departure>& departures);

  size_t trackedSources() const { return last_seen_.size(); }
  size_t presentSources() const { return discovered_devices_.size(); }
  size_t waitingDepartures() const { return departing_.size(); }
  // Sightings of new addresses dropped while departures were waiting.
  size_t droppedSightings() const { return dropped_sightings_; }

 private:
  using AgeOrder = std::list<std::string>;
  struct Source {
    Clock::time_point seen;
    AgeOrder::iterator age;
  };

  // Makes room for one more source; false when none can be made.
  bool makeRoom(bool& first_time);
  void erase(std::map<std::string, Source>::iterator source);

  size_t max_sources_;
  std::chrono::nanoseconds departure_age_;
  // Every tracked address with its latest sighting, and the same addresses
  // from the least to the most recently sighted.
  std::map<std::string, Source> last_seen_;
  AgeOrder by_age_;
  // The tracked addresses currently present, with the port that made them so.
  std::map<std::string, unsigned short> discovered_devices_;
  // Departed addresses whose departure is waiting for the checker; no longer
  // tracked.
  std::map<std::string, unsigned short> departing_;
  bool bound_reached_ = false;
  size_t dropped_sightings_ = 0;
};

}  // namespace tavi_lidar::detail
