// The extension module tavi_lidar._native (re-exported by the package tavi_lidar).

#include <pybind11/pybind11.h>
#include <tavi_lidar/version.h>

#include <stdexcept>

#include "bindings.h"
#include "default_logging.h"
#include "py_threads.h"

namespace py = pybind11;

PYBIND11_MODULE(_native, m) {
  using namespace tavi_lidar::python;
  m.doc() =
      "Control network-attached lidars and receive their scans.\n\n"
      "Build a configuration (DeviceConfigBuilder, JSON strings or a TOML file), create a\n"
      "Device with DeviceFactory.create, start it, and receive every revolution as a\n"
      "ScanFrame (callback, observers, wait_for_frame or iteration). Frame arrays are\n"
      "NumPy views of the frame's own memory. Blocking calls release the GIL; callbacks\n"
      "run on library threads with the GIL held.";

  // The library's exceptions: invalid arguments as ValueError, every other
  // failure as RuntimeError, with the library's own text.
  py::register_exception_translator([](std::exception_ptr error) {
    if (!error) {
      return;
    }
    try {
      std::rethrow_exception(error);
    } catch (const py::builtin_exception&) {
      throw;
    } catch (const py::error_already_set&) {
      throw;
    } catch (const std::invalid_argument& e) {
      PyErr_SetString(PyExc_ValueError, e.what());
    } catch (const std::exception& e) {
      PyErr_SetString(PyExc_RuntimeError, e.what());
    }
  });

  installDefaultLogging();
  bindTypes(m);
  bindConfig(m);
  bindFrames(m);
  bindDevice(m);
  bindOptionHelpers(m);
  bindDeviceManager(m);
  bindRecorder(m);
  bindLogger(m);
  bindRecording(m);
  // The loaded library's version, not the one the module was compiled with.
  m.attr("__version__") = tavi_lidar::libraryVersion().text;

  // Runs before the interpreter starts finalising: from then on library
  // threads no longer enter Python.
  py::module_::import("atexit").attr("register")(py::cpp_function([] { CallbackGate::close(); }));
}
