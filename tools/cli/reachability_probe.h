#pragma once

// A quick check that something answers the command protocol at an address,
// made before the device is built: building a device against a silent address
// waits out one full exchange time-out per identity read, while this check
// waits one at most.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace tavi_cli {

struct ProbeResult {
  bool answered = false;
  std::string reason;  // why not, in words, when !answered
};

// Sends the connection handshake once (over UDP, or over a fresh TCP
// connection) and waits up to `timeout` for a reply that starts with the
// response marker. A refused connection or port ends the wait at once.
// `give_up`, when given, is asked every 50 ms at most: true ends the wait
// (reason "interrupted").
ProbeResult probeLidar(const std::string& ip, uint16_t port, bool tcp,
                       std::chrono::milliseconds timeout,
                       const std::function<bool()>& give_up = {});

}  // namespace tavi_cli
