// Configuration records, their JSON and TOML loaders, and the builder.

#include <pybind11/stl.h>
#include <tavi_lidar/device_config.h>
#include <tavi_lidar/device_config_builder.h>
#include <tavi_lidar/logger_config.h>
#include <tavi_lidar/network_config.h>
#include <tavi_lidar/stream_config.h>

#include <chrono>
#include <cstdint>

#include "bindings.h"
#include "config/config_keys.h"
#include "device_probe.h"
#include "py_duration.h"

namespace tavi_lidar::python {

// Registers the configuration classes from the inside out: network and logger first, then
// DeviceConfig, which takes both, and last the builder that assembles one. pybind11 writes a
// signature into the docstring when a method is bound, and it shows Python names only for classes
// registered by then, so moving DeviceConfig up would put C++ type names into its help text.
void bindConfig(py::module_& m) {
  // Held by shared_ptr because DeviceConfig takes and returns its network settings as shared_ptr.
  // Python and the C++ side then share ownership, and either may drop its reference first. The
  // class object stays in a variable since the tuning properties are added to it further down.
  py::class_<NetworkConfig, std::shared_ptr<NetworkConfig>> network(
      m, "NetworkConfig",
      "How a device is reached: protocol, address and one shared port or one port per "
      "channel.");
  // getPort has two C++ overloads, and overload_cast picks one for each Python name: the one
  // without arguments becomes the property `port`, the one taking a channel becomes the method
  // get_port. py::const_ is needed because both are const member functions; without it the cast
  // would not match them.
  network.def(py::init<>(), "Defaults: 192.168.1.100, port 2401, single port, protocol UNKNOWN.")
      .def(py::init<LidarType, LidarProtocolType, const std::string&, uint16_t>(), py::arg("type"),
           py::arg("protocol"), py::arg("ip"), py::arg("port"), "Single-port mode on `port`.")
      .def_static(
          "from_json",
          [](const std::string& json) {
            auto config = std::make_shared<NetworkConfig>();
            // Loads into an object that is already default-constructed. If the text is bad, the
            // exception leaves the lambda before the return, the shared_ptr frees the half-filled
            // object, and Python never sees it.
            config->loadFromJsonString(json);
            return config;
          },
          py::arg("json"), "A configuration read from JSON text; RuntimeError when it is bad.")
      .def("load_from_json_string", &NetworkConfig::loadFromJsonString, py::arg("json"),
           "Reads settings from JSON text; RuntimeError on a parse or type error.")
      .def_property_readonly("protocol_type", &NetworkConfig::getProtocolType)
      .def_property_readonly("ip", &NetworkConfig::getIp)
      .def_property_readonly("port", py::overload_cast<>(&NetworkConfig::getPort, py::const_),
                             "The single port.")
      .def("get_port", py::overload_cast<LidarChannelType>(&NetworkConfig::getPort, py::const_),
           py::arg("channel"), "Port of one channel; RuntimeError when it has none.")
      .def("has_channel", &NetworkConfig::hasChannel, py::arg("channel"))
      .def("is_single_port", &NetworkConfig::isSinglePort)
      .def("set_port", &NetworkConfig::setPort, py::arg("channel"), py::arg("port"))
      .def("set_single_port_mode", &NetworkConfig::setSinglePortMode, py::arg("single_port"));
  // The tuning settings, read-only under their keys' names.
#define TAVI_PY_NETWORK_TUNING(key, min, max, getter, setter, scope, description) \
  network.def_property_readonly(#key, &NetworkConfig::getter, description);
  // The header's list expands the macro once for each key, and #key turns the key into the Python
  // property name: an entry with key `abc` and getter `getAbc` would give a property "abc" that
  // calls getAbc. A key added to the list shows up in Python without an edit here. The macro has
  // to accept all seven fields of an entry, though it uses only key, getter and description; as
  // the setter is left out, Python cannot assign these properties.
  TAVI_LIDAR_NETWORK_TUNING_KEYS(TAVI_PY_NETWORK_TUNING)
#undef TAVI_PY_NETWORK_TUNING

  py::class_<LoggerConfig, std::shared_ptr<LoggerConfig>> logger(m, "LoggerConfig",
                                                                 "How the library logs.");
  // Two constructors under one name: pybind11 tries them in the order of their definition and
  // takes the first whose arguments fit. The variable `logger` is kept for the same reason as
  // `network`, as the logging keys are added to it below.
  logger.def(py::init<>(), "Defaults; log files in the working directory + \"/logs\".")
      .def(py::init<unsigned int, unsigned int, const std::string&>(), py::arg("max_file_size"),
           py::arg("max_file_num"), py::arg("log_file_dir"))
      .def_static(
          "from_json",
          [](const std::string& json) {
            auto config = std::make_shared<LoggerConfig>();
            // The same pattern as NetworkConfig.from_json: either a fully loaded object comes back
            // or the exception does. To load into an object that exists already, Python calls
            // load_from_json_string on it.
            config->loadFromJsonString(json);
            return config;
          },
          py::arg("json"), "A configuration read from JSON text; RuntimeError when it is bad.")
      .def_static(
          "from_file", [](const std::string& path) { return std::make_shared<LoggerConfig>(path); },
          py::arg("path"), "The [logging] section of a TOML file.")
      .def("load_from_json_string", &LoggerConfig::loadFromJsonString, py::arg("json"))
      .def_property_readonly("log_to_callback", &LoggerConfig::shouldLogToCallback)
      .def_property("device_name", &LoggerConfig::getDeviceName, &LoggerConfig::setDeviceName)
      .def_property_readonly("enable_async", &LoggerConfig::enableAsync);
  // The settings of the logging keys, read-only under the keys' names.
#define TAVI_PY_LOGGING(key, kind, getter, description) \
  logger.def_property_readonly(#key, &LoggerConfig::getter, description);
  // Works like the network tuning list, with four fields to an entry, of which `kind` is not used
  // here. Both macros are undefined right after their expansion, so they do not leak into the code
  // that follows.
  TAVI_LIDAR_LOGGING_KEYS(TAVI_PY_LOGGING)
#undef TAVI_PY_LOGGING

  py::class_<DeviceConfig, std::shared_ptr<DeviceConfig>>(
      m, "DeviceConfig", "How one device is set up: name, parameters, network and logging.")
      .def(py::init<std::string, std::shared_ptr<NetworkConfig>, std::shared_ptr<LoggerConfig>>(),
           py::arg("name"), py::arg("network"), py::arg("logger") = nullptr)
      .def(py::init<std::string, LidarType, LidarProtocolType>(), py::arg("name"), py::arg("type"),
           py::arg("protocol"))
      .def_static(
          "from_file", [](const std::string& path) { return std::make_shared<DeviceConfig>(path); },
          py::arg("path"),
          "The [device] and [logging] sections of a TOML file; RuntimeError when it is bad.")
      .def_property_readonly("name", &DeviceConfig::getDeviceName)
      .def_property("network", &DeviceConfig::getNetworkConfig, &DeviceConfig::setNetworkConfig)
      .def_property("logger", &DeviceConfig::getLoggerConfig, &DeviceConfig::setLoggerConfig)
      .def_property(
          "option_timeout",
          [](const DeviceConfig& c) {
            // The C++ side counts milliseconds and Python sees seconds: 1500 becomes 1.5. The
            // setter goes the other way through millisFromSeconds, without the extra limit
            // argument, so only the range of the duration itself bounds the value. A change of
            // unit has to be made in both lambdas.
            return static_cast<double>(c.getOptionTimeout().count()) / 1e3;
          },
          [](DeviceConfig& c, double seconds) { c.setOptionTimeout(millisFromSeconds(seconds)); },
          "Seconds; a value past what a duration holds saturates. ValueError for NaN,\n"
          "infinity and negative values.")
      .def_property_readonly("lidar_type", &DeviceConfig::getLidarType)
      .def_property(
          "params", [](const DeviceConfig& c) { return c.getParams(); }, &DeviceConfig::setParams,
          "A copy of the parameters; assign a changed copy to change them.")
      .def_property_readonly("protocol_type", &DeviceConfig::getProtocolType,
                             "ValueError when the configuration has no network settings.");

  // Held by shared_ptr because Device.start passes the object on as one. When Python gives start a
  // callback or a frequency but no StreamConfig, the binding of start builds one itself, so this
  // class is needed only for more than a plain scan stream.
  py::class_<StreamConfig, std::shared_ptr<StreamConfig>>(
      m, "StreamConfig", "The data streams a start request asks for, with frequencies in Hz.")
      .def(py::init<>())
      .def("enable_stream", &StreamConfig::enableStream, py::arg("type"), py::arg("frequency"),
           "Adds the stream unless present (the first frequency wins).")
      .def("enable_imu_stream", &StreamConfig::enableIMUStream, py::arg("frequency"))
      .def("enable_point_cloud_stream", &StreamConfig::enablePointCloudStream, py::arg("frequency"))
      .def("get_stream_frequency", &StreamConfig::getStreamFrequency, py::arg("type"),
           "0.0 when not enabled.")
      .def("is_stream_enabled", &StreamConfig::isStreamEnabled, py::arg("type"));

  // Setters return the builder itself, so calls chain as in C++.
  py::class_<DeviceConfigBuilder>(
      m, "DeviceConfigBuilder",
      "Assembles a DeviceConfig; build() fills in defaults and raises ValueError for a bad "
      "configuration.")
      .def(py::init<>())
      .def("set_device_name", &DeviceConfigBuilder::setDeviceName, py::arg("name"),
           py::return_value_policy::reference_internal)
      .def("set_type", &DeviceConfigBuilder::setType, py::arg("type"),
           py::return_value_policy::reference_internal,
           "\"single_line\" or \"multi_line\" in any case.")
      .def("set_protocol_type", &DeviceConfigBuilder::setProtocolType, py::arg("protocol"),
           py::return_value_policy::reference_internal, "\"udp\" or \"tcp\".")
      .def(
          "set_ip",
          [](DeviceConfigBuilder& self, const std::string& ip) -> DeviceConfigBuilder& {
            // The transport takes dotted IPv4 only; anything else would
            // surface much later as a lidar that does not answer.
            if (!isIpv4Address(ip)) {
              // Thrown before setIP is called, so the builder keeps the address it had, and the
              // caller may catch the error and go on with the same builder. py::value_error
              // reaches Python as ValueError, and the message quotes the rejected text.
              throw py::value_error("set_ip: '" + ip +
                                    "' is not an IPv4 address (dotted, as 192.168.1.100)");
            }
            // The lambda spells out its return type as a reference. Left to deduction it would
            // return a copy, and the calls chained after set_ip would then change that copy while
            // the caller's builder stayed as it was. With the reference, pybind11 finds the Python
            // object that already stands for this builder and returns it.
            return self.setIP(ip);
          },
          py::arg("ip"), py::return_value_policy::reference_internal,
          "Dotted IPv4 address; ValueError for anything else.")
      .def("set_port", &DeviceConfigBuilder::setPort, py::arg("port"),
           py::return_value_policy::reference_internal)
      .def("set_enable_heartbeat", &DeviceConfigBuilder::setEnableHeartbeat, py::arg("enable"),
           py::return_value_policy::reference_internal)
      .def("set_time_source", &DeviceConfigBuilder::setTimeSource, py::arg("source"),
           py::return_value_policy::reference_internal,
           "How each frame's acquisition time is made (a LidarTimeSource).")
      .def("set_network_config_json_string", &DeviceConfigBuilder::setNetworkConfigJsonString,
           py::arg("json"), py::return_value_policy::reference_internal)
      .def("set_logger_config_json_string", &DeviceConfigBuilder::setLoggerConfigJsonString,
           py::arg("json"), py::return_value_policy::reference_internal)
      .def("build", &DeviceConfigBuilder::build)
      .def("check_device_config", &DeviceConfigBuilder::checkDeviceConfig)
      .def_static("get_default_network_config", &DeviceConfigBuilder::getDefaultNetworkConfig,
                  py::arg("type"), py::arg("protocol"), py::arg("ip"), py::arg("port"))
      .def_static("get_default_logger_config", &DeviceConfigBuilder::getDefaultLoggerConfig);
}

}  // namespace tavi_lidar::python
