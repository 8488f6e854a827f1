// IPv4 text conversion and, where the library has them, the helper functions
// for the common options.

#include <pybind11/stl.h>
#include <tavi_lidar/option_utils.h>

#include "bindings.h"

namespace tavi_lidar::python {

// Adds module-level functions: the two address conversions in every build, and the option helpers
// only when TAVI_LIDAR_PY_OPTION_HELPERS is defined at compile time. The helpers are bound
// straight to the library's C++ functions by two local macros, one for functions that take just a
// device and one for those that take a value as well. Python code meant to run on either kind of
// build has to check that a helper exists before calling it.
void bindOptionHelpers(py::module_& m) {
  m.def("ip_addr_to_int", &ipAddrToInt, py::arg("ip"),
        "Dotted IPv4 text to the value of the address options (the first octet in the\n"
        "lowest byte); ValueError (\"Invalid IP address\") for other text.");
  m.def("int_to_ip_addr", &intToIpAddr, py::arg("ip"), "The reverse of ip_addr_to_int.");

#ifdef TAVI_LIDAR_PY_OPTION_HELPERS
  // Each takes the device first, blocks for one option call with the GIL
  // released, and reports an unsupported option by one error log line and a
  // fixed result (Status.ERROR, -1 or "") as the library does.
  using GilFree = py::call_guard<py::gil_scoped_release>;
  using DevicePtr = std::shared_ptr<Device>;
// Taking &fn works only while the library function has a single overload; a second one would make
// the address ambiguous and need a cast. The guard releases the GIL for the C++ call alone, after
// the arguments have been converted. The expansion ends in its own semicolon, so the uses below
// have none.
#define TAVI_PY_HELPER(py_name, fn) m.def(py_name, &fn, py::arg("device"), GilFree());
// arg_name becomes the Python keyword, as in set_port(device, port=...), so changing it breaks
// callers that pass the value by name.
#define TAVI_PY_HELPER1(py_name, fn, arg_name) \
  m.def(py_name, &fn, py::arg("device"), py::arg(arg_name), GilFree());
  // The Python name and the C++ function are given separately and need not match:
  // set_special_mode, for one, is bound to setSpacialMode.
  TAVI_PY_HELPER1("set_ip_address", setIPAddress, "ip")
  TAVI_PY_HELPER("get_ip_address", getIPAddress)
  TAVI_PY_HELPER1("set_subnet_mask", setSubnetMask, "mask")
  TAVI_PY_HELPER("get_subnet_mask", getSubnetMask)
  TAVI_PY_HELPER1("set_port", setPort, "port")
  TAVI_PY_HELPER("get_port", getPort)
  TAVI_PY_HELPER1("set_transfer_protocol", setTransferProtocol, "protocol")
  TAVI_PY_HELPER("get_transfer_protocol", getTransferProtocol)
  TAVI_PY_HELPER("get_mac_address", getMACAddress)
  TAVI_PY_HELPER1("set_mac_address", setMACAddress, "mac")
  TAVI_PY_HELPER1("set_scan_speed", setScanSpeed, "rpm")
  TAVI_PY_HELPER("get_scan_speed", getScanSpeed)
  TAVI_PY_HELPER("get_spin_speed", getSpinSpeed)
  TAVI_PY_HELPER1("set_scan_direction", setScanDirection, "direction")
  TAVI_PY_HELPER("get_scan_direction", getScanDirection)
  TAVI_PY_HELPER1("set_work_mode", setWorkMode, "mode")
  TAVI_PY_HELPER("get_work_mode", getWorkMode)
  TAVI_PY_HELPER1("set_echo_mode", setEchoMode, "mode")
  TAVI_PY_HELPER("get_echo_mode", getEchoMode)
  TAVI_PY_HELPER1("set_filter_level", setFilterLevel, "level")
  TAVI_PY_HELPER("get_filter_level", getFilterLevel)
  TAVI_PY_HELPER1("set_special_mode", setSpacialMode, "mode")
  TAVI_PY_HELPER("get_special_mode", getSpacialMode)
  TAVI_PY_HELPER1("set_enable_streaming", setEnableStreaming, "enable")
  TAVI_PY_HELPER("get_enable_streaming", getEnableStreaming)
  TAVI_PY_HELPER("reboot", reboot)
  TAVI_PY_HELPER1("set_apply_configs", setApplyConfigs, "value")
  TAVI_PY_HELPER("apply_configs", applyConfigs)
  TAVI_PY_HELPER("initiate_connection", initiateConnection)
  TAVI_PY_HELPER("get_firmware_version", getFirmwareVersion)
  TAVI_PY_HELPER("get_fpga_version", getFPGAVersion)
  TAVI_PY_HELPER("get_product_model", getProductModel)
  TAVI_PY_HELPER("get_serial_number", getSerialNumber)
  TAVI_PY_HELPER1("set_serial_number", setSerialNumber, "serial")
  TAVI_PY_HELPER("get_warning_info", getWarningInfo)
#undef TAVI_PY_HELPER
#undef TAVI_PY_HELPER1
  (void)sizeof(DevicePtr);
#endif
}

}  // namespace tavi_lidar::python
