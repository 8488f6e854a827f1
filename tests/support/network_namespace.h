#pragma once

#include <functional>
#include <string>

namespace tavi_test {

// Runs `body` on a new thread that first moves into a fresh network namespace
// of its own: only a loopback interface, up, with multicast and a route for
// 224.0.0.0/4, so multicast sent there never leaves the namespace (nor the
// machine). Threads started by `body` live in the namespace too. Returns an
// empty text when `body` ran, else why the namespace could not be made (the
// caller skips then).
std::string runInNetworkNamespace(const std::function<void()>& body);

// The same in a namespace whose loopback interface stays down: the host has
// no IPv4 address at all there.
std::string runInBareNetworkNamespace(const std::function<void()>& body);

}  // namespace tavi_test
