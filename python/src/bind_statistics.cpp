// Device statistics and connection events, where the library has them.

#include "bindings.h"

#ifdef TAVI_LIDAR_PY_STATISTICS

#include <pybind11/chrono.h>
#include <pybind11/stl.h>
#include <tavi_lidar/device.h>
#include <tavi_lidar/device_statistics.h>

#include "py_threads.h"

namespace tavi_lidar::python {

// Registers the snapshot types, the connection event types and three further Device methods with
// the Python module. Two tables supply the counters: a macro expands the socket table at compile
// time, while forEachCounter walks the device table when this function runs. Device must be
// registered beforehand, since its class object is passed in to be extended. Python then takes
// snapshots through get_statistics and receives events through the function given to
// set_connection_callback.
void bindStatistics(py::module_& m, py::class_<Device, std::shared_ptr<Device>>& device) {
  py::class_<ChannelStatistics> channel(m, "ChannelStatistics",
                                        "What one socket of a device received.");
  channel.def_readonly("channel", &ChannelStatistics::channel)
      .def_readonly("single_port", &ChannelStatistics::single_port)
      .def_readonly("kernel_drops_available", &ChannelStatistics::kernel_drops_available);
  // One read-only attribute per row of the socket counter table.
#define TAVI_PY_CHANNEL_COUNTER(name, kind, label, unit, description) \
  channel.def_readonly(#name, &ChannelStatistics::name, description " (" unit ")");
  // The help text is joined from adjacent string literals, so a description "Lost" with unit
  // "packets" would read "Lost (packets)".
  TAVI_LIDAR_CHANNEL_COUNTERS(TAVI_PY_CHANNEL_COUNTER)
#undef TAVI_PY_CHANNEL_COUNTER

  py::enum_<LidarClockState>(m, "LidarClockState",
                             "State of a device's model of its lidar's clock.")
      .value("LEARNING", LidarClockState::LEARNING)
      .value("LOCKED", LidarClockState::LOCKED)
      .value("STOPPED", LidarClockState::STOPPED);
  py::class_<ClockStatistics>(m, "ClockStatistics",
                              "How a device stamps its frames and what it learnt of the clock.")
      .def_readonly("time_source", &ClockStatistics::time_source)
      .def_readonly("source_in_use", &ClockStatistics::source_in_use)
      .def_readonly("state", &ClockStatistics::state)
      .def_readonly("rate_hz", &ClockStatistics::rate_hz)
      .def_readonly("drift_ppm", &ClockStatistics::drift_ppm)
      .def_readonly("jitter_us", &ClockStatistics::jitter_us)
      .def_readonly("relearns", &ClockStatistics::relearns);

  py::class_<DeviceStatistics> statistics(
      m, "DeviceStatistics", "A snapshot of a device's counters since it was built or reset.");
  statistics.def_readonly("taken", &DeviceStatistics::taken, "When the snapshot was taken.")
      .def_readonly("channels", &DeviceStatistics::channels)
      .def_readonly("clock", &DeviceStatistics::clock, "The frames' time stamps.");
  // One read-only attribute per row of the counter table, in table order.
  size_t index = 0;
  // The default-built snapshot serves only to list the rows; its values are not read.
  forEachCounter(DeviceStatistics{}, [&](const CounterValue& counter) {
    statistics.def_property_readonly(
        counter.name,
        [index](const DeviceStatistics& self) {
          uint64_t value = 0;
          size_t at = 0;
          forEachCounter(self, [&](const CounterValue& row) {
            // The lambda has no way to stop the walk, so the position picks the row: with index 2,
            // at runs 0, 1, 2 and the third row's value is kept. This relies on forEachCounter
            // visiting rows in the same order for every snapshot.
            if (at++ == index) {
              value = row.value;
            }
          });
          return value;
        },
        counter.description);
    // Each getter has captured index by value, so it keeps the number from before this step.
    ++index;
  });

  py::enum_<ConnectionState>(m, "ConnectionState", "Connection state as the heartbeat sees it.")
      .value("REACHABLE", ConnectionState::REACHABLE)
      .value("UNREACHABLE", ConnectionState::UNREACHABLE);

  py::class_<ConnectionEvent>(m, "ConnectionEvent", "A change of a device's connection state.")
      .def_readonly("state", &ConnectionEvent::state)
      .def_readonly("time", &ConnectionEvent::time)
      .def_readonly("reason", &ConnectionEvent::reason)
      .def("__repr__", [](const ConnectionEvent& e) {
        return std::string("ConnectionEvent(") +
               (e.state == ConnectionState::REACHABLE ? "REACHABLE" : "UNREACHABLE") + ", '" +
               e.reason + "')";
      });

  // The guard spans only the C++ call; pybind11 converts the result once the GIL is held again.
  device
      .def("get_statistics", &Device::getStatistics, py::call_guard<py::gil_scoped_release>(),
           "The device's counters since it was built or last reset.")
      .def("reset_statistics", &Device::resetStatistics, py::call_guard<py::gil_scoped_release>(),
           "Counts start again from zero.")
      .def(
          "set_connection_callback",
          [](Device& self, const py::object& callback) {
            auto wrapped =
                wrapCallback<const ConnectionEvent&>(callback, "Python connection callback");
            // Declared after wrapped, so the GIL is taken back before wrapped is destroyed.
            // Without the GIL here, a heartbeat thread waiting to run Python code can proceed
            // while the setter works.
            py::gil_scoped_release release;
            self.setConnectionCallback(wrapped);
          },
          py::arg("callback"),
          "callback(ConnectionEvent) on each change of the heartbeat's verdict (devices with\n"
          "heartbeat only), on the heartbeat thread with the GIL held; None clears it.");
}

}  // namespace tavi_lidar::python

#else

namespace tavi_lidar::python {

// Keeps the same signature, so a caller links in either build; here Device gains no methods.
void bindStatistics(py::module_&, py::class_<Device, std::shared_ptr<Device>>&) {}

}  // namespace tavi_lidar::python

#endif
