/*
 * Turns a list of lidar ports and a mode into a TOML file. The mode string sets three flags, which
 * decide whether the thread, pool and batch settings are written once at the top, per device, or
 * not at all; an unrecognised mode writes none of them, just as default does.
 */
#include "fleet/manager_file.h"

#include <unistd.h>

#include <cstdio>
#include <fstream>

namespace fleet {

std::string deviceName(size_t index) {
  char name[32];
  std::snprintf(name, sizeof(name), "lidar%03zu", index);
  return name;
}

std::string writeManagerFile(const std::string& prefix, const std::vector<uint16_t>& ports,
                             const std::string& mode, const LibrarySettings& settings) {
  const bool batched = mode == "batched";
  const bool shared = mode == "shared" || mode == "fleet";
  const bool small = mode == "small-pool" || mode == "fleet";
  const std::string path = "/tmp/" + prefix + "_" + std::to_string(::getpid()) + ".toml";
  std::ofstream file(path);
  if (batched) {
    // These keys must precede the first table header, since TOML assigns a key to the table opened
    // above it.
    file << "transport_threads = " << settings.threads
         << "\nreceive_pool_bytes = " << settings.pool_bytes
         << "\nreceive_batch_us = " << settings.batch_us << "\n\n";
  }
  file << "[logging]\nlog_to_console = false\nlog_to_file = false\n\n";
  for (size_t i = 0; i < ports.size(); ++i) {
    const std::string name = deviceName(i);
    file << "[device." << name << "]\nname = \"" << name << "\"\nmodel = \"single_line\"\n";
    file << "[device." << name << ".network]\nip = \"127.0.0.1\"\nport = " << ports[i]
         << "\nprotocol = \"udp\"\n";
    // The network table is still open here, so these keys land in it.
    if (shared) {
      file << "transport_threads = " << settings.threads << "\n";
    }
    if (small) {
      file << "receive_pool_bytes = " << settings.pool_bytes << "\n";
    }
    file << "\n";
  }
  return path;
}

}  // namespace fleet
