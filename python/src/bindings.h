#pragma once

// One function per area of the module, called in this order by module.cpp.

#include <pybind11/pybind11.h>
#include <tavi_lidar/device.h>

#include <memory>

namespace tavi_lidar::python {

namespace py = pybind11;

void bindTypes(py::module_& m);
void bindConfig(py::module_& m);
void bindFrames(py::module_& m);
void bindDevice(py::module_& m);
// Device statistics and connection events (nothing where the library has none).
void bindStatistics(py::module_& m, py::class_<Device, std::shared_ptr<Device>>& device);
void bindOptionHelpers(py::module_& m);
void bindDeviceManager(py::module_& m);
void bindRecorder(py::module_& m);
void bindLogger(py::module_& m);
// Reading and recovering recordings.
void bindRecording(py::module_& m);

}  // namespace tavi_lidar::python
