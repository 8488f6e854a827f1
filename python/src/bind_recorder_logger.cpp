// Recorder and Logger.

#include <pybind11/stl.h>
#include <tavi_lidar/logger.h>
#include <tavi_lidar/recorder.h>

#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "bindings.h"
#include "default_logging.h"
#include "py_threads.h"

namespace tavi_lidar::python {

// The definition is in bind_manager.cpp. This declaration has to stay outside the unnamed
// namespace, or it would name a different function and the link would fail.
std::function<void(const LogMessage&)> makeLogCallback(const py::object& callable);

namespace {

// A recorder that can be closed before Python releases it, so that
// `with Recorder(...)` finalises the file at the end of the block.
class PyRecorder {
 public:
  // Takes over the caller's device reference and passes it to the Recorder. If the Recorder's
  // constructor throws, no PyRecorder exists and Python gets the exception.
  PyRecorder(std::shared_ptr<Device> device, const std::string& path)
      : recorder_(std::make_unique<Recorder>(std::move(device), path)) {}
  PyRecorder(std::shared_ptr<Device> device, const std::string& path, RecorderStamps stamps)
      : recorder_(std::make_unique<Recorder>(std::move(device), path, stamps)) {}
  // A recorder dropped without close() is still finalised here. After an earlier close() there is
  // nothing left to do.
  ~PyRecorder() { close(); }
  PyRecorder(const PyRecorder&) = delete;
  PyRecorder& operator=(const PyRecorder&) = delete;

  // Methods go through this accessor, so using a closed recorder raises RuntimeError in Python
  // instead of dereferencing null. The bindings call it with the GIL released; unwinding takes the
  // GIL back before pybind11 translates the exception.
  const Recorder& get() const {
    if (!recorder_) {
      throw std::runtime_error("the recorder is closed");
    }
    return *recorder_;
  }
  // Destroying the Recorder is what finalises the file, and `release` is declared first so that it
  // covers that destructor. Resetting a null pointer does nothing, so close(), the end of a `with`
  // block and the destructor may follow one another.
  void close() {
    ReleaseGil release;
    recorder_.reset();
  }
  bool closed() const { return !recorder_; }

 private:
  // Null means closed. No method sets it again, so a closed recorder cannot be reopened; a new one
  // has to be made, which truncates the file if the path is the same.
  std::unique_ptr<Recorder> recorder_;
};

}  // namespace

void bindRecorder(py::module_& m) {
  py::class_<PyRecorder, std::shared_ptr<PyRecorder>>(
      m, "Recorder",
      "Records the scans of one device into an MCAP file (foxglove.PointCloud messages\n"
      "on channel \"pointcloud\"). The file is complete once the recorder is closed: by\n"
      "close(), at the end of a `with` block, or when it is released.")
      .def(py::init([](std::shared_ptr<Device> device, const std::string& path,
                       bool acquisition_stamps) {
             py::gil_scoped_release release;
             // The flag selects between two constructors. Without it no stamp mode is passed, so
             // the Recorder's own default applies.
             if (acquisition_stamps) {
               return releasingGil(
                   new PyRecorder(std::move(device), path, RecorderStamps::ACQUISITION_TIME));
             }
             return releasingGil(new PyRecorder(std::move(device), path));
           }),
           py::arg("device"), py::arg("path"), py::arg("acquisition_stamps") = false,
           "Creates (or truncates) the file; RuntimeError when it cannot be created.\n"
           "acquisition_stamps: each point cloud's timestamp and publish time are its\n"
           "frame's acquisition time (log time stays the time of the write).")
      .def(
          "start",
          [](const PyRecorder& self) {
            // Starting may wait on the library, whose threads may need the GIL for Python
            // callbacks, so it is released first. The same holds for stop and enable_record.
            py::gil_scoped_release release;
            self.get().start();
          },
          "Observes the device and writes its frames (the device must be streaming).")
      .def(
          "stop",
          [](const PyRecorder& self) {
            py::gil_scoped_release release;
            self.get().stop();
          },
          "Stops writing; the file stays open and a later start() appends.")
      .def(
          "enable_record",
          [](const PyRecorder& self, bool enable) {
            py::gil_scoped_release release;
            self.get().enableRecord(enable);
          },
          py::arg("enable"))
      .def("close", &PyRecorder::close, "Stops recording and finalises the file.")
      .def_property_readonly("closed", &PyRecorder::closed)
      .def("__enter__",
           [](const std::shared_ptr<PyRecorder>& self) {
             // Entering the block starts recording, so no separate start() is needed. If start()
             // throws, Python does not call __exit__, and the file stays open until close() or
             // until the object is released. __exit__ returns None, so an exception raised inside
             // the block goes on to the caller.
             py::gil_scoped_release release;
             self->get().start();
             // Returning the same shared_ptr makes the `as` target the very object that __exit__
             // closes.
             return self;
           })
      .def("__exit__", [](PyRecorder& self, const py::args&) { self.close(); });
}

void bindLogger(py::module_& m) {
  py::class_<Logger, std::shared_ptr<Logger>>(
      m, "Logger",
      "The process-wide logger: console, size-rotated files and a host callback. Creating\n"
      "one installs it in place of the earlier one, for the rest of the process: it\n"
      "stays installed whether or not a reference is kept (releasing a Logger would\n"
      "otherwise end all of the library's logging, a newer Logger's as well). To stop\n"
      "forwarding records, call set_log_callback(None).")
      .def(py::init([](std::shared_ptr<LoggerConfig> config) {
             // The new logger goes through adoptLogger instead of straight to Python, since it has
             // to stay installed when the Python reference goes away. A config of None arrives as
             // a null pointer and is passed on to Logger as such.
             py::gil_scoped_release release;
             return adoptLogger(std::make_shared<Logger>(std::move(config)));
           }),
           py::arg("config") = nullptr,
           "Without a configuration: console, files in ./logs and callback at info level.")
      .def(
          "set_log_callback",
          [](Logger& self, const py::object& callback) {
            // Wrapping comes first and needs the GIL. An argument that is not callable raises
            // TypeError here, before the logger is touched, so the callback already installed
            // stays in place.
            auto wrapped = makeLogCallback(callback);
            py::gil_scoped_release release;
            self.setLogCallback(wrapped);
          },
          py::arg("callback"),
          "callback(LogMessage) for records at or above the console level, on the thread\n"
          "that logs, with the GIL held (None stops forwarding). It must not log through\n"
          "the library; an exception raised in it goes to sys.unraisablehook.");
}

}  // namespace tavi_lidar::python
