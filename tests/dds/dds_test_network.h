#pragma once

// Where the tests' DDS participants may talk. Cyclone DDS reads its
// configuration from CYCLONEDDS_URI when a process creates its first
// participant of a domain, so these are set before that.

#include <string>

namespace tavi_test {

// Loopback only: the interface lo, multicast off, discovery by unicast to
// 127.0.0.1 alone. No packet of any participant leaves the machine.
std::string loopbackDdsConfig();
// One interface (a veth inside a test's namespace), multicast on.
std::string interfaceDdsConfig(const std::string& interface);

// Sets CYCLONEDDS_URI to loopbackDdsConfig() for this process and the
// programs it starts.
void useLoopbackDds();

// A domain of its own for each test process, so that tests run in parallel
// do not see each other's topics.
int testDomain();

}  // namespace tavi_test
