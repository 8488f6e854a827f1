// Enumerations, identity records and string forms.

#include <pybind11/stl.h>
#include <tavi_lidar/command_interface.h>
#include <tavi_lidar/log_message.h>
#include <tavi_lidar/types.h>

#include "bindings.h"
#include "config/config_keys.h"

namespace tavi_lidar::python {

// Registers the enumerations first, then the text helpers for them, and last the plain records for
// device identity, device parameters and log messages. Short enumerations are spelled out value by
// value, while status codes, options and most device parameters are expanded from the library's
// own tables, so a new table row reaches Python without an edit here. pybind11 writes signatures
// into help texts at registration, so types registered early show up under their Python names in
// later ones.
void bindTypes(py::module_& m) {
  py::enum_<LidarType>(m, "LidarType", "Model family of a device.")
      .value("SINGLE_LINE", LidarType::SINGLE_LINE)
      .value("MULTI_LINE", LidarType::MULTI_LINE)
      .value("UNKNOWN", LidarType::UNKNOWN);

  // The values are not exported into the module, so Python reaches them through the type, as in
  // LidarProtocolType.UNKNOWN. Exporting them would make names collide, because LidarType and
  // LidarFrameType have an UNKNOWN too.
  py::enum_<LidarProtocolType>(m, "LidarProtocolType", "Transport of a device.")
      .value("UDP", LidarProtocolType::UDP)
      .value("TCP", LidarProtocolType::TCP)
      .value("UNKNOWN", LidarProtocolType::UNKNOWN);

  py::enum_<LidarChannelType>(m, "LidarChannelType", "Logical channel of a device connection.")
      .value("COMMAND", LidarChannelType::COMMAND)
      .value("POINT_CLOUD", LidarChannelType::POINT_CLOUD)
      .value("RESERVED", LidarChannelType::RESERVED)
      .value("IMU", LidarChannelType::IMU)
      .value("LOG", LidarChannelType::LOG);

  // Shares the names IMU, POINT_CLOUD and RESERVED with LidarChannelType but is a separate Python
  // type: a function that takes one does not accept the other.
  py::enum_<LidarStreamType>(m, "LidarStreamType", "Data stream a StreamConfig can ask for.")
      .value("IMU", LidarStreamType::IMU)
      .value("POINT_CLOUD", LidarStreamType::POINT_CLOUD)
      .value("RESERVED", LidarStreamType::RESERVED)
      .value("SCAN", LidarStreamType::SCAN);

  py::enum_<LidarTimeSource>(m, "LidarTimeSource",
                             "How a frame's acquisition time (its first ray's host time) is made.")
      .value("LIDAR_CLOCK", LidarTimeSource::LIDAR_CLOCK)
      .value("RECEIVE_TIME", LidarTimeSource::RECEIVE_TIME)
      .value("HOST", LidarTimeSource::HOST);
  py::enum_<LidarFrameType>(m, "LidarFrameType", "Kind of a published frame.")
      .value("SCAN", LidarFrameType::SCAN)
      .value("UNKNOWN", LidarFrameType::UNKNOWN);

  py::enum_<LidarOptionPermission>(m, "LidarOptionPermission", "Access to an option.")
      .value("READ", LidarOptionPermission::READ)
      .value("WRITE", LidarOptionPermission::WRITE)
      .value("READ_WRITE", LidarOptionPermission::READ_WRITE);

  py::enum_<LogLevel>(m, "LogLevel", "Levels of the logger settings (not ordered by severity).")
      .value("INFO", LogLevel::INFO)
      .value("WARNING", LogLevel::WARNING)
      .value("ERROR", LogLevel::ERROR)
      .value("TRACE", LogLevel::TRACE)
      .value("DEBUG", LogLevel::DEBUG)
      .value("CRITICAL", LogLevel::CRITICAL)
      .value("OFF", LogLevel::OFF);

  py::enum_<ConsoleStream>(m, "ConsoleStream", "Where the logger's console lines go.")
      .value("STDOUT", ConsoleStream::STDOUT)
      .value("STDERR", ConsoleStream::STDERR);

  py::enum_<Status> status(m, "Status", "Result codes of device operations.");
#define TAVI_PY_STATUS(name, number) status.value(#name, Status::name);
  // Only the name column is used; the number comes from the enumerator itself. The enum object is
  // held in a variable so that each expanded row can be a statement of its own.
  TAVI_LIDAR_STATUS_MAP(TAVI_PY_STATUS)
#undef TAVI_PY_STATUS

  py::enum_<LidarOption> option(
      m, "LidarOption",
      "Options of a lidar. Device methods also accept the option's name as text, "
      "for example \"SCAN_SPEED\".");
#define TAVI_PY_OPTION(name, number, set, get, kind, mapped, single, multi) \
  option.value(#name, LidarOption::name);
  // Each row must name an enumerator of LidarOption, or the expansion does not compile. The same
  // spelling becomes the Python name: a SCAN_SPEED row gives LidarOption.SCAN_SPEED. The other
  // seven columns are ignored.
  TAVI_LIDAR_OPTION_TABLE(TAVI_PY_OPTION)
#undef TAVI_PY_OPTION

  m.def(
      "as_string_literal", [](LidarOption value) { return asStringLiteral(value); },
      py::arg("value"), "Canonical text of an option, status or model type (\"UNKNOWN\" if none).");
  // Second of three overloads under one Python name. pybind11 chooses by the argument's enum type;
  // a plain integer matches none of them and raises TypeError, because these enums have no
  // implicit conversion from int.
  m.def(
      "as_string_literal", [](Status value) { return asStringLiteral(value); }, py::arg("value"));
  m.def(
      "as_string_literal", [](LidarType value) { return asStringLiteral(value); },
      py::arg("value"));

  // Python can construct one, but the fields are read-only, so such an object keeps its default
  // values.
  py::class_<DeviceInfo>(m, "DeviceInfo", "Identity of a device as read when it was created.")
      .def(py::init<>())
      .def_readonly("name", &DeviceInfo::name, "Device name from the configuration.")
      .def_readonly("type", &DeviceInfo::type, "Model family as text.")
      .def_readonly("model", &DeviceInfo::model, "Product model reported by the device.")
      .def_readonly("serial_number", &DeviceInfo::serial_number)
      .def_readonly("firmware_version", &DeviceInfo::firmware_version)
      .def_readonly("fpga_version", &DeviceInfo::fpga_version)
      .def_readonly("ip", &DeviceInfo::ip, "Configured device address.")
      .def_readonly("port", &DeviceInfo::port, "Configured single port.")
      .def("__repr__", [](const DeviceInfo& info) {
        // The text leaves out type and fpga_version. The port must go through std::to_string, as a
        // number cannot be appended to a string with +; port 2000 ends the text with "port=2000)".
        return "DeviceInfo(name='" + info.name + "', model='" + info.model + "', serial_number='" +
               info.serial_number + "', firmware_version='" + info.firmware_version + "', ip='" +
               info.ip + "', port=" + std::to_string(info.port) + ")";
      });

  py::class_<DeviceParams> params(m, "DeviceParams",
                                  "Per-device operating parameters of a DeviceConfig.");
  params.def(py::init<>())
      .def_readwrite("description", &DeviceParams::description)
      .def_readwrite("type", &DeviceParams::type)
      .def_readwrite("protocol", &DeviceParams::protocol)
      .def_readwrite("ip", &DeviceParams::ip)
      .def_readwrite("port", &DeviceParams::port)
      .def_readwrite("reserved_flag", &DeviceParams::reserved_flag)
      .def_readwrite("reserved_value_0", &DeviceParams::reserved_value_0)
      .def_readwrite("reserved_value_1", &DeviceParams::reserved_value_1)
      .def_readwrite("reserved_value_2", &DeviceParams::reserved_value_2);
  // The fields a device entry's keys set, under the keys' names.
#define TAVI_PY_PARAM(field, kind, description) \
  params.def_readwrite(#field, &DeviceParams::field, description);
  // Each row binds the member under its own name, readable and writable, with the row's
  // description as help text. time_source is bound by hand after the table.
  TAVI_LIDAR_DEVICE_PARAM_KEYS(TAVI_PY_PARAM)
#undef TAVI_PY_PARAM
  params.def_readwrite("time_source", &DeviceParams::time_source,
                       "how each frame's acquisition time is made");

  // The level here is a plain number that rises with severity, unlike LogLevel, so the two should
  // not be compared or converted by value.
  py::class_<LogMessage>(m, "LogMessage", "One log record as given to a log callback.")
      .def(py::init<>())
      .def_readonly("level", &LogMessage::level,
                    "0 trace, 1 debug, 2 info, 3 warning, 4 error, 5 critical.")
      .def_readonly("message", &LogMessage::message, "The text without time, level or source.")
      .def("__repr__", [](const LogMessage& message) {
        // An error record prints as "LogMessage(level=3, ..." only if its number is 3, which is a
        // warning; an error shows 4.
        return "LogMessage(level=" + std::to_string(message.level) + ", message='" +
               message.message + "')";
      });
}

}  // namespace tavi_lidar::python
