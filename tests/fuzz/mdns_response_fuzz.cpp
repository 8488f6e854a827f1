// The mDNS response parser on datagrams of any content and size. The input
// is the datagram, in a buffer of exactly its size, so that any read past it
// is seen; a port can only come from a record the parser walked, and a name
// is never longer than DNS allows.

#include <cstdlib>
#include <string>
#include <vector>

#include "detail/protocol/mdns_name.h"
#include "detail/protocol/mdns_response.h"
#include "fuzz_input.h"

using namespace tavi_lidar::detail;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tavi_fuzz::silenceLogging();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<uint8_t> datagram(data, data + size);
  size_t ports = 0;
  const MdnsResponseStatus status = readMdnsServicePorts(
      datagram.empty() ? nullptr : datagram.data(), datagram.size(), [&](uint16_t) { ++ports; });
  // Each SRV record takes at least its 10 fixed bytes and 6 of data.
  if (ports > size / 16 + 1) {
    std::abort();
  }
  const char* message = mdnsResponseMessage(status);
  if ((status == MdnsResponseStatus::OK) != (message == nullptr)) {
    std::abort();
  }
  // A name read on its own, wherever it starts and however its pointers
  // lead, is no longer than DNS allows (254 bytes of text).
  std::string name;
  const MdnsDatagram view(datagram.empty() ? nullptr : datagram.data(), datagram.size());
  readMdnsName(view, kMdnsHeaderSize + size % 64, name);
  if (name.size() >= kMdnsMaxNameLength) {
    std::abort();
  }
  return 0;
}
