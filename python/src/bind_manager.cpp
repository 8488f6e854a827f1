// DeviceManager with its discovery callbacks.

#include <pybind11/stl.h>
#include <tavi_lidar/device_manager.h>

#include <vector>

#include "bindings.h"
#include "default_logging.h"
#include "py_threads.h"

namespace tavi_lidar::python {

namespace {

using ManagerPtr = std::shared_ptr<DeviceManager>;
using GilFree = py::call_guard<py::gil_scoped_release>;

// Turns a Python object into the function type the library's loggers take. None becomes an empty
// std::function, which is how forwarding is switched off. It handles Python objects, so call it
// with the GIL held.
std::function<void(const LogMessage&)> wrapLogCallback(const py::object& callable) {
  if (callable.is_none()) {
    return {};
  }
  // Checking here raises the TypeError in the code that installs the callback, not later on
  // whichever thread logs the first record.
  if (PyCallable_Check(callable.ptr()) == 0) {
    throw py::type_error("the log callback must be callable or None");
  }
  // The lambda keeps its own copy of the wrapper, so the Python callable stays referenced for as
  // long as a logger stores the function.
  PyCallback callback(callable);
  // The log callback must not log itself: a raising one is reported through
  // sys.unraisablehook instead of the library's logger.
  return [callback](const LogMessage& message) { callback.callReportingUnraisable(message); };
}

}  // namespace

// Shared with the Logger binding.
std::function<void(const LogMessage&)> makeLogCallback(const py::object& callable) {
  // Defined outside the unnamed namespace to give it external linkage: the Logger binding declares
  // the same signature and links to it. A change to the signature has to be made in both places.
  return wrapLogCallback(callable);
}

// Calls into the manager run with the GIL released. The library calls Python callbacks from its
// own threads, and those need the GIL; a call that held it while waiting for such a thread would
// deadlock. New bindings that can block should follow this.
void bindDeviceManager(py::module_& m) {
  py::class_<DeviceManager, ManagerPtr>(
      m, "DeviceManager",
      "Keeps several devices by name, builds them from one configuration file, starts\n"
      "and stops them together, and on request reports lidars appearing on and\n"
      "disappearing from the local networks (multicast DNS). The first manager of the\n"
      "process creates the process-wide logger. Releasing it stops every device.")
      .def(py::init([] {
             py::gil_scoped_release release;
             return releasingGil(new DeviceManager());
           }),
           "A manager without devices.")
      .def(py::init([](const std::string& path) {
             // Runs before the manager is constructed and while the GIL is still held. Keep this
             // order: constructing the first manager of the process creates the process-wide
             // logger.
             applyFileLogging(path);
             py::gil_scoped_release release;
             return releasingGil(new DeviceManager(path));
           }),
           py::arg("config_file"),
           "Builds a device for every entry of the file's \"device\" table; RuntimeError\n"
           "when an entry is bad or a device cannot be built.")
      .def("add_device", &DeviceManager::addDevice, py::arg("device"), GilFree(),
           "Registers the device under its name (a taken name keeps its device).")
      .def("remove_device", &DeviceManager::removeDevice, py::arg("name"), GilFree(),
           "Drops the entry; the device is not stopped.")
      .def(
          "get_device",
          [](DeviceManager& self, const std::string& name) {
            // Declared outside the inner scope so that the result survives it. The lookup runs
            // without the GIL, and a null pointer reaches Python as None.
            std::shared_ptr<Device> device;
            {
              py::gil_scoped_release release;
              device = self.getDevice(name);
            }
            return releasingGil(std::move(device));
          },
          py::arg("name"), "The registered device, or None.")
      .def(
          "get_devices",
          [](DeviceManager& self) {
            std::vector<std::shared_ptr<Device>> devices;
            {
              py::gil_scoped_release release;
              devices = self.getDevices();
            }
            // Each pointer is replaced in place, so the list keeps its length and order. Devices
            // pass through releasingGil here as they do in get_device.
            for (auto& device : devices) {
              device = releasingGil(std::move(device));
            }
            return devices;
          },
          "All registered devices in name order.")
      .def("start", &DeviceManager::start, GilFree(), "Starts every device in name order.")
      .def("stop", &DeviceManager::stop, GilFree(), "Stops every device in name order.")
      .def(
          "set_on_device_changed_callback",
          [](DeviceManager& self, const py::object& on_connected,
             const py::object& on_disconnected) {
            // Both callbacks are wrapped before the GIL is released, because wrapping handles
            // Python objects.
            auto connected = wrapCallback<const std::string&, const unsigned short&>(
                on_connected, "Python device-connected callback");
            auto disconnected = wrapCallback<const std::string&, const unsigned short&>(
                on_disconnected, "Python device-disconnected callback");
            // Declared after the two wrappers and so destroyed before them: the GIL is held again
            // when the local wrappers are dropped.
            py::gil_scoped_release release;
            self.setOnDeviceChangedCallback(connected, disconnected);
          },
          py::arg("on_connected"), py::arg("on_disconnected") = py::none(),
          "Starts watching the network: on_connected(ip, port) when a lidar first answers,\n"
          "on_disconnected(ip, port) once it has been silent for 3 seconds. They run on\n"
          "library threads with the GIL held and should return quickly. Discovery sends\n"
          "multicast queries on every IPv4 interface.")
      .def(
          "set_log_callback",
          [](DeviceManager& self, const py::object& callback) {
            auto wrapped = wrapLogCallback(callback);
            // The shared_ptr keeps this logger alive during the call, even if another one is
            // installed meanwhile. When there is no current logger, the manager's own setter is
            // used.
            const std::shared_ptr<Logger> logger = currentLogger();
            py::gil_scoped_release release;
            if (logger) {
              logger->setLogCallback(wrapped);  // the Logger in force is the host's
            } else {
              self.setLogCallback(wrapped);
            }
          },
          py::arg("callback"),
          "Installs callback(LogMessage) as the process logger's host callback (None stops it).");
}

}  // namespace tavi_lidar::python
