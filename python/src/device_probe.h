#pragma once

// A quick check that something answers the command protocol at an address,
// made before DeviceFactory.create builds a device: building one against a
// silent address waits out a full exchange time-out per identity read (some
// 18 s) and then returns a device with an empty identity, while this check
// waits one time-out at most. The probe itself is the command-line tool's
// (tools/cli/reachability_probe.cpp, compiled into the module).

#include <tavi_lidar/device_config.h>

#include <chrono>
#include <cstdint>
#include <string>

namespace tavi_lidar::python {

// How long the probe waits for an answer: as long as one of the device's own
// exchanges would.
inline constexpr std::chrono::milliseconds kProbeTimeout{3000};

// Dotted IPv4 text, as the transport takes it ("192.168.1.100").
bool isIpv4Address(const std::string& text);

// Probes the command port of a configured device over its protocol, up to
// kProbeTimeout. Throws std::runtime_error naming the address when nothing
// answers, std::invalid_argument for an address that is not IPv4. Does
// nothing for a configuration without network settings or with a protocol
// other than UDP and TCP: the factory reports those itself. Blocks: call it
// without the GIL.
void requireAnswer(const DeviceConfig& config);

}  // namespace tavi_lidar::python
