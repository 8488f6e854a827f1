// Received packets on the command path: a sequence of packets, each
// dispatched as the device dispatches it (command marker: response
// acceptance and the command exchange; scan magic: scan assembly).
//
// Input: repeated [length BE16][packet bytes]; the last packet takes what is
// left when the input ends early.

#include <tavi_lidar/lidar_packet.h>

#include <cstdlib>
#include <exception>
#include <vector>

#include "detail/device/command_exchange.h"
#include "detail/device/scan_assembler.h"
#include "detail/protocol/command_packet.h"
#include "detail/protocol/scan_packet.h"
#include "fuzz_input.h"

using namespace tavi_lidar::detail;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tavi_fuzz::silenceLogging();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static CommandExchange exchange([](const std::vector<uint8_t>&) {});
  ScanAssembler assembler;
  assembler.setBlockCount(18);

  tavi_fuzz::FuzzInput input(data, size);
  while (!input.empty()) {
    size_t got = 0;
    const uint8_t* packet = input.take(input.be16(), got);
    // A copy of exactly the received bytes, so that any read past them is an
    // out-of-bounds read the sanitizer sees.
    const std::vector<uint8_t> bytes(packet, packet + got);
    const uint8_t* p = bytes.empty() ? nullptr : bytes.data();
    try {
      if (isCommandPacket(p, got)) {
        if (const auto payload = acceptCommandResponse(p, got)) {
          if (payload->size() > kMaxResponsePayloadSize ||
              payload->data() < p + kCommandPayloadOffset ||
              payload->data() + payload->size() > p + got) {
            std::abort();  // an accepted payload outside the received bytes
          }
        }
        exchange.onResponse(p, got);
      } else if (isScanPacket(p, got)) {
        try {
          assembler.add(p, got);
        } catch (const std::exception&) {
          // The device logs and drops a scan packet that fails.
        }
      }
    } catch (const tavi_lidar::LidarPacketParserError&) {
      // A malformed response: the device drops it. Anything else thrown here
      // would escape the device's receive path and is a finding.
    }
  }
  return 0;
}
