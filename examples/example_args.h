#pragma once

// The lidar an example talks to: `example_x [ip] [port]`, by default the
// simulator on 127.0.0.1:2401 (start it with `tavi-lidar-sim`).

#include <cstdint>
#include <cstdlib>
#include <string>

struct ExampleTarget {
  std::string ip = "127.0.0.1";
  uint16_t port = 2401;
};

inline ExampleTarget exampleTarget(int argc, char** argv) {
  ExampleTarget target;
  if (argc > 1) {
    target.ip = argv[1];
  }
  if (argc > 2) {
    target.port = static_cast<uint16_t>(std::atoi(argv[2]));
  }
  return target;
}
