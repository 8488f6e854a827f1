// tavi_lidar_sim: the lidar simulator as a Python module, for the tests of
// the bindings. It listens on loopback only, as the simulator library
// enforces. Revolutions it sends are kept (the last 64) so that a test can
// compare what a device received with what was sent.

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <tavi_lidar_sim/lidar_simulator.h>

#include <chrono>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <vector>

#include "py_duration.h"

namespace py = pybind11;
using namespace tavi_lidar_sim;

namespace {

using GilFree = py::call_guard<py::gil_scoped_release>;

// Waits of the simulator stop at a day: a longer one is a test that hangs.
std::chrono::milliseconds millis(double seconds) {
  // Python hands over waits as float seconds. The second argument is the ceiling, 24 h or
  // 86,400,000 ms, and both waiting methods of the Simulator class pass their timeout through
  // here.
  return tavi_lidar::python::millisFromSeconds(seconds, std::chrono::hours(24));
}

// A bounded history shared by two sides: the simulator's observer adds to it, and sent_revolution
// searches it from a Python thread. The mutex covers both, so a search cannot see the deque while
// an entry is being pushed or dropped.
class SentRevolutions {
 public:
  void add(const Revolution& revolution) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The new entry goes in before the size test, so the deque holds 65 entries for a moment,
    // under the lock. With 64 kept, the next push makes 65 > 64 and the oldest at the front goes,
    // which leaves 64 in sending order.
    revolutions_.push_back(revolution);
    if (revolutions_.size() > kKept) {
      revolutions_.pop_front();
    }
  }
  // Returns a copy rather than a pointer or reference: once the lock is released, a later add()
  // may drop the entry that was found.
  std::optional<Revolution> find(uint16_t frame_id) const {
    std::lock_guard<std::mutex> lock(mutex_);
    // Searches from the newest entry backwards. A frame id has 16 bits and may occur more than
    // once among the kept revolutions; the latest one sent then wins.
    for (auto it = revolutions_.rbegin(); it != revolutions_.rend(); ++it) {
      if (it->frame_id == frame_id) {
        return *it;
      }
    }
    return std::nullopt;
  }

 private:
  static constexpr size_t kKept = 64;
  // Mutable because find() is const towards its callers but still has to lock.
  mutable std::mutex mutex_;
  std::deque<Revolution> revolutions_;
};

// The simulator and what it sent; the observer writes only into C++ state,
// so the simulator's thread never needs the GIL.
class PySimulator {
 public:
  // The observer is installed in the constructor, before Python can call start(), so recording is
  // in place by the time a test switches the simulator on.
  explicit PySimulator(SimulatorConfig config)
      : sent_(std::make_shared<SentRevolutions>()), simulator_(std::move(config)) {
    // The lambda takes its own shared_ptr instead of `this`, so the history stays valid for as
    // long as the simulator holds the observer, whatever happens to this wrapper.
    auto sent = sent_;
    simulator_.setRevolutionObserver([sent](const Revolution& r) { sent->add(r); });
  }
  LidarSimulator& sim() { return simulator_; }
  const SentRevolutions& sent() const { return *sent_; }

 private:
  // Declared before simulator_, hence built before it and destroyed after it. The initializer list
  // and the constructor body rely on this order.
  std::shared_ptr<SentRevolutions> sent_;
  LidarSimulator simulator_;
};

// Copies the values into a new numpy array that owns its memory, so the array stays usable after
// the Revolution is gone, and changing it does not change the Revolution. Three values, for
// example, copy 3 * 2 = 6 bytes.
py::array_t<uint16_t> toArray(const std::vector<uint16_t>& values) {
  py::array_t<uint16_t> array(static_cast<py::ssize_t>(values.size()));
  // data() of an empty vector may be null, which memcpy must not be given even for zero bytes. An
  // empty input gives an array of length 0.
  if (!values.empty()) {
    std::memcpy(array.mutable_data(), values.data(), values.size() * sizeof(uint16_t));
  }
  return array;
}

}  // namespace

// The name here has to equal the name of the built extension, because Python's import looks for an
// init function made from it.
PYBIND11_MODULE(tavi_lidar_sim, m) {
  m.doc() = "A simulated single-line lidar on loopback, for tests.";

  // No constructor is bound, so Python gets these objects only from sent_revolution. The two array
  // properties build a new array at each access; a test that reads one in a loop should keep it in
  // a variable.
  py::class_<Revolution>(m, "Revolution", "One revolution as the simulator sent it.")
      .def_readonly("frame_id", &Revolution::frame_id)
      .def_readonly("block_count", &Revolution::block_count)
      .def_readonly("angle_resolution", &Revolution::angle_resolution)
      .def_property_readonly(
          "raw_ranges", [](const Revolution& r) { return toArray(r.raw_ranges); },
          "Wire values: millimetres / 2.")
      .def_property_readonly("intensities",
                             [](const Revolution& r) { return toArray(r.intensities); });

  py::class_<PySimulator>(m, "Simulator")
      .def(py::init([](const std::string& bind_ip, bool tcp, uint32_t rpm, bool manual,
                       bool streaming, const std::string& serial_number, bool mdns) {
             // Starts from the library's defaults and overwrites only the fields the constructor
             // offers.
             SimulatorConfig config;
             config.bind_ip = bind_ip;
             config.transport = tcp ? Transport::kTcp : Transport::kUdp;
             config.rpm = rpm;
             config.pacing = manual ? Pacing::kManual : Pacing::kRealTime;
             config.streaming = streaming;
             // An empty serial number, the default argument, means "not given" and leaves the one
             // SimulatorConfig comes with.
             if (!serial_number.empty()) {
               config.serial_number = serial_number;
             }
             config.mdns = mdns;  // only ever inside a network namespace
             return std::make_unique<PySimulator>(config);
           }),
           py::arg("bind_ip") = "127.0.0.1", py::arg("tcp") = false, py::arg("rpm") = 900,
           py::arg("manual") = false, py::arg("streaming") = false, py::arg("serial_number") = "",
           py::arg("mdns") = false)
      .def(
          "start", [](PySimulator& s) { s.sim().start(); }, GilFree())
      .def(
          "stop", [](PySimulator& s) { s.sim().stop(); }, GilFree())
      .def_property_readonly("port", [](PySimulator& s) { return s.sim().port(); })
      .def_property_readonly("rpm", [](PySimulator& s) { return s.sim().rpm(); })
      .def_property_readonly("work_mode", [](PySimulator& s) { return s.sim().workMode(); })
      .def_property_readonly("streaming", [](PySimulator& s) { return s.sim().streaming(); })
      .def_property_readonly("serial_number",
                             [](PySimulator& s) { return s.sim().config().serial_number; })
      .def_property_readonly("firmware_version",
                             [](PySimulator& s) { return s.sim().config().firmware_version; })
      .def_property_readonly("product_model",
                             [](PySimulator& s) { return s.sim().config().product_model; })
      .def(
          "read_value",
          [](PySimulator& s, uint16_t code) -> py::object {
            // Three outcomes stay distinct for the caller: no value for the code gives None, a
            // stored value of length zero gives b"", anything else gives its bytes.
            auto value = s.sim().readValue(code);
            if (!value) {
              return py::none();
            }
            // The length is passed explicitly, so zero bytes inside the value do not cut it short.
            // py::bytes makes its own copy, and `value` can go out of scope.
            return py::bytes(reinterpret_cast<const char*>(value->data()), value->size());
          },
          py::arg("code"), "Stored bytes answered to a read command code.")
      .def(
          "set_int_value",
          [](PySimulator& s, uint16_t code, uint32_t v) { s.sim().setIntValue(code, v); },
          py::arg("code"), py::arg("value"))
      .def(
          "emit_revolution", [](PySimulator& s) { return s.sim().emitRevolution(); }, GilFree())
      .def(
          "wait_for_request",
          [](PySimulator& s, uint16_t code, double timeout, size_t count) {
            // Runs without the GIL, through the call guard of this binding, so other Python
            // threads go on while this one waits. The body must therefore not touch Python
            // objects; pybind11 converts the arguments before and the result after the guard.
            return s.sim().waitForRequest(code, millis(timeout), count);
          },
          py::arg("code"), py::arg("timeout") = 2.0, py::arg("count") = 1, GilFree())
      .def(
          "wait_for_revolutions",
          [](PySimulator& s, uint64_t count, double timeout) {
            return s.sim().waitForRevolutions(count, millis(timeout));
          },
          py::arg("count"), py::arg("timeout") = 2.0, GilFree())
      .def(
          "stop_answering_after", [](PySimulator& s, uint64_t n) { s.sim().stopAnsweringAfter(n); },
          py::arg("requests"), "Answers this many more requests, then stays silent.")
      .def("resume_answering", [](PySimulator& s) { s.sim().resumeAnswering(); })
      .def("clear_observations", [](PySimulator& s) { s.sim().clearObservations(); })
      .def_property_readonly("revolutions_sent",
                             [](PySimulator& s) { return s.sim().counters().revolutions; })
      .def(
          "sent_revolution",
          [](const PySimulator& s, uint16_t frame_id) -> py::object {
            // find() has already copied the entry, and py::cast copies it again into a Python
            // object. A test can therefore hold the result while further revolutions push the
            // original out of the history.
            auto revolution = s.sent().find(frame_id);
            if (!revolution) {
              return py::none();
            }
            return py::cast(*revolution);
          },
          py::arg("frame_id"), "The kept revolution with this frame id, or None.");
}
